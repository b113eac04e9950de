"""iAP2 link packets and control messages as the iPhone side sees them.

Link packet: FF 5A, length (9 without payload, else 9 + n + 1), control, seq, ack, session,
header checksum, payload, payload checksum. Checksums: two's complement of the 8-bit sum.
"""
import struct

SYN, ACK, EAK, RST, SUS = 0x80, 0x40, 0x20, 0x10, 0x08
DETECT = bytes([0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10])


def checksum(data):
    return (-sum(data)) & 0xFF


def packet(control, seq, ack, session=0, payload=b""):
    length = 9 + len(payload) + 1 if payload else 9
    header = bytes([0xFF, 0x5A, length >> 8, length & 0xFF, control, seq & 0xFF, ack & 0xFF, session])
    out = header + bytes([checksum(header)])
    if payload:
        out += bytes(payload) + bytes([checksum(payload)])
    return out


class SynParams:
    FIELDS = ("version", "max_outstanding", "max_packet", "retransmit_ms", "cum_ack_ms",
              "max_retransmissions", "max_cum_ack")

    def __init__(self, version=1, max_outstanding=5, max_packet=2048, retransmit_ms=6000,
                 cum_ack_ms=3000, max_retransmissions=30, max_cum_ack=3, sessions=None):
        self.version = version
        self.max_outstanding = max_outstanding
        self.max_packet = max_packet
        self.retransmit_ms = retransmit_ms
        self.cum_ack_ms = cum_ack_ms
        self.max_retransmissions = max_retransmissions
        self.max_cum_ack = max_cum_ack
        self.sessions = sessions if sessions is not None else [(1, 0, 1), (3, 2, 1), (2, 1, 2)]

    def encode(self):
        out = struct.pack(">BBHHHBB", self.version, self.max_outstanding, self.max_packet,
                          self.retransmit_ms, self.cum_ack_ms, self.max_retransmissions, self.max_cum_ack)
        for session in self.sessions:
            out += bytes(session)
        return out

    @classmethod
    def decode(cls, payload):
        if len(payload) < 10:
            raise ValueError("SYN payload shorter than 10 bytes")
        fields = struct.unpack(">BBHHHBB", payload[:10])
        sessions = [tuple(payload[i:i + 3]) for i in range(10, len(payload) - 2, 3)][:10]
        return cls(*fields, sessions=sessions)


class Packet:
    def __init__(self, control, seq, ack, session, payload, kind="packet"):
        self.control, self.seq, self.ack, self.session, self.payload, self.kind = (
            control, seq, ack, session, payload, kind)


class Parser:
    """Cuts a byte stream into packets; bad checksums and garbage are skipped."""

    def __init__(self, max_len=2048):
        self.buffer = bytearray()
        self.max_len = max_len

    def feed(self, data):
        self.buffer += data
        out = []
        while True:
            start = self.buffer.find(0xFF)
            if start < 0:
                self.buffer.clear()
                return out
            del self.buffer[:start]
            if len(self.buffer) >= 6 and bytes(self.buffer[:6]) == DETECT:
                del self.buffer[:6]
                out.append(Packet(0, 0, 0, 0, b"", kind="detect"))
                continue
            if len(self.buffer) < 9:
                return out
            length = self.buffer[2] << 8 | self.buffer[3]
            if self.buffer[1] not in (0x5A, 0x55) or length < 9 or length == 10 or length > self.max_len \
                    or checksum(self.buffer[:8]) != self.buffer[8]:
                del self.buffer[:1]
                continue
            if len(self.buffer) < length:
                return out
            payload = bytes(self.buffer[9:length - 1]) if length > 9 else b""
            if payload and checksum(payload) != self.buffer[length - 1]:
                del self.buffer[:1]
                continue
            out.append(Packet(self.buffer[4], self.buffer[5], self.buffer[6], self.buffer[7], payload))
            del self.buffer[:length]


def control_message(message_id, params=()):
    """40 40, length (whole message), id, then (id, data) parameters."""
    body = b"".join(struct.pack(">HH", len(data) + 4, pid) + bytes(data) for pid, data in params)
    return struct.pack(">BBHH", 0x40, 0x40, 6 + len(body), message_id) + body


def parse_control_message(data):
    if len(data) < 6 or data[0] != 0x40 or data[1] != 0x40:
        raise ValueError("not a control message")
    length, message_id = struct.unpack(">HH", data[2:6])
    if length != len(data):
        raise ValueError("length field %d for %d bytes" % (length, len(data)))
    params, offset = [], 6
    while len(data) - offset >= 4:
        plen, pid = struct.unpack(">HH", data[offset:offset + 4])
        if plen < 4:
            raise ValueError("parameter length below 4")
        params.append((pid, bytes(data[offset + 4:offset + plen]) if offset + plen <= len(data) else b""))
        offset += plen
    return message_id, params
