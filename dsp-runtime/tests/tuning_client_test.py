#!/usr/bin/python3
"""A tuning client on loopback against the runtime's TCP tuning listener.

Starts the tuning host (the runtime with the voice-shaped test layout behind the listener),
checks with `ss -ltn` that the port listens on loopback only, then sends tuning packets in
pieces, several at once and damaged, and checks every reply.

usage: tuning_client_test.py <dsp_tuning_host> <layout file> <pass phrase>
"""
import socket
import struct
import subprocess
import sys
import time


def packet(opcode, *args):
    words = [opcode | (len(args) + 2) << 16, *args]
    checksum = 0
    for w in words:
        checksum ^= w
    return struct.pack("<%dI" % (len(words) + 1), *words, checksum)


def read_reply(sock):
    header = recv_exactly(sock, 4)
    length = struct.unpack("<I", header)[0] >> 16
    body = recv_exactly(sock, 4 * (length - 1))
    words = struct.unpack("<%dI" % length, header + body)
    checksum = 0
    for w in words:
        checksum ^= w
    check(checksum == 0, "reply checksum of %s" % [hex(w) for w in words])
    check(words[0] & 0xFFFF == 0, "reply header carries no opcode")
    return list(words)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            sys.exit("FAILED: the host closed the connection")
        data += chunk
    return data


def signed(word):
    return struct.unpack("<i", struct.pack("<I", word))[0]


def as_float(word):
    return struct.unpack("<f", struct.pack("<I", word))[0]


def float_word(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)


PLANTED_ID = 0xABCDE
WIRE_CLASS_HANDLE = 1


def wire_filling(free_words):
    """(block, channels) of a wire whose reservation, 17 + samples words, takes all but the
    last free word, within a channel's worth of samples."""
    samples = free_words - 18
    channels = samples // 0x1FFFF + 1
    return samples // channels, channels


def plant_wire_header(sock):
    """Heap report, a wire filling heap 1, a wire filling heap 3 (the end of the heap block),
    a header written into the last words of the second wire, the first wire's next link
    pointed at it, and WireInfo on its id. Answers WireInfo's status."""
    sock.sendall(packet(11))
    report = read_reply(sock)
    check(report[1] == 0, "heap report")
    ids = []
    for free in (report[2], report[3]):
        block, channels = wire_filling(free)
        sock.sendall(packet(6, float_word(48000.0), 4 << 28 | block << 10 | channels, block, 0))
        reply = read_reply(sock)
        check(reply[2] == 0, "a wire filling a heap: %s" % reply)
        ids.append((reply[1], block * channels))
    (first, _), (second, samples) = ids
    last = samples - 3
    sock.sendall(packet(30, second << 12 | 3, last, 3, 0, WIRE_CLASS_HANDLE, PLANTED_ID))
    check(read_reply(sock)[1] == 0, "the header is written")
    sock.sendall(packet(77, first << 12, second << 12 | 0x800 | 3, last))
    check(read_reply(sock)[1] == 0, "the header is linked")
    sock.sendall(packet(85, PLANTED_ID))
    return signed(read_reply(sock)[1])


def listening_addresses(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    return [line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % port)]


def start_host(*arguments):
    """Starts the tuning host with the arguments; answers the process and its listening port."""
    host = subprocess.Popen(list(arguments), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = host.stdout.readline()
    while line and not line.startswith("port "):  # log lines come first
        line = host.stdout.readline()
    if not line.startswith("port "):
        host.kill()
        sys.exit("FAILED: the host announces its port")
    return host, int(line.split()[1])


def stop_host(host):
    """Closes the host's standard input, which ends it, and checks that it ended cleanly."""
    host.stdin.close()
    try:
        host.wait(timeout=10)
    except subprocess.TimeoutExpired:
        host.kill()
        sys.exit("FAILED: the host did not end")
    check(host.returncode == 0, "the host ended cleanly, status %s" % host.returncode)


def main():
    host_binary, layout, phrase = sys.argv[1:4]
    host, port = start_host(host_binary, layout, phrase)
    try:

        addresses = listening_addresses(port)
        check(addresses == ["127.0.0.1:%d" % port], "the tuning port listens on loopback only: %s" % addresses)
        print("ok: ss -ltn shows", addresses)

        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        # One packet in three pieces with pauses: the host reassembles it.
        data = packet(10, 5)
        for piece in (data[:3], data[3:7], data[7:]):
            sock.sendall(piece)
            time.sleep(0.05)
        check(read_reply(sock) == [0x30000, 3, 0x30003], "opcode 10 sent in three pieces answers 3")
        print("ok: a packet in three pieces")

        # Three packets in one write: echo, target information and a read of the output wire.
        sock.sendall(packet(111, 0, 2, 0x00000000, 0xFFFF0000) + packet(41) + packet(29, 2 << 12 | 3, 0, 6))
        echo = read_reply(sock)
        check(echo[:5] == [0x60000, 0, 2, 0xFFFFFFFF, 0x0000FFFF], "echo answers the inverted words")
        info = read_reply(sock)
        check(len(info) == 14 and info[1] == 0, "target information is 14 words")
        check(info[6] == 0x06130314, "target information word 24")
        check(info[7] & 0x1FFF == 4104, "packet size 4105")
        check(info[12] >> 26 == 0x3F, "signature word with bits 26-31 set")
        output = read_reply(sock)
        check(len(output) == 9 and output[1] == 0, "six output words read")
        print("ok: three packets in one write")

        # A damaged packet is refused and answered; the connection stays usable.
        damaged = bytearray(packet(9, 30032 << 12 | 9, float_word(1.0), 0))
        damaged[6] ^= 0x10
        sock.sendall(bytes(damaged))
        check(signed(read_reply(sock)[1]) == -76, "a flipped bit answers -76")
        sock.sendall(packet(200))
        check(signed(read_reply(sock)[1]) == -39, "opcode 200 answers -39")
        print("ok: refused packets")

        # Tune a named value and read it back through its get function.
        sock.sendall(packet(60, 30032 << 12 | 9, float_word(100.0), 1 << 9, 0))
        check(read_reply(sock)[1] == 0, "SetValueMasked on 30032:9")
        sock.sendall(packet(62, 30032 << 12 | 9, 1 << 9, 0))
        reply = read_reply(sock)
        check(reply[1] == 0 and as_float(reply[2]) == 100.0, "GetValueMasked reads 100.0 back: %s" % reply)
        sock.sendall(packet(8, 30032 << 12 | 0x7FF, 0))
        check(signed(read_reply(sock)[1]) == -17, "a member past the object answers -17")
        print("ok: value access")

        # A wire header planted in the last words of the heap and linked into the object list
        # is no wire: the six packets are refused and the host keeps running.
        check(plant_wire_header(sock) == -9, "WireInfo on a planted header answers -9")
        sock.sendall(packet(7, PLANTED_ID, 1))
        check(signed(read_reply(sock)[1]) == -9, "BindWireToPin on a planted header answers -9")
        check(host.poll() is None, "the host keeps running")
        print("ok: a wire header planted at the heap end is refused")

        # The layout keeps running while it is tuned.
        sock.sendall(packet(43))
        check(read_reply(sock)[1] == 0, "layout load report")
        sock.close()
    finally:
        stop_host(host)


if __name__ == "__main__":
    main()
