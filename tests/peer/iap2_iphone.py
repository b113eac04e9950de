"""The iPhone simulator (iap2_phone.py) with the iAP2 control session on top: it reads the
accessory's control messages and checks identification and authentication on its own.

Extra event lines:
  ident <json>               IdentificationInformation decoded with our own table:
                             {"ids": [...], "params": [[id, value], ...], "errors": [...]}
  serial <hex>               AuthenticationSerialNumber
  cert <length> <hex>        AuthenticationCertificate
  response <ok|bad> <length> AuthenticationResponse checked against SHA-512(key + challenge)
  ea-status <session> <status>
  ea-stop <session>
  message <id hex> <json>    any other message: [[param id, data hex], ...]
  bad-control <hex>          bytes on the control session that are no message
Extra commands:
  msg <id hex> [<param id>:<hex> ...]   send a control message
  challenge <length>                    send a challenge of seeded random bytes
"""
import argparse
import hashlib
import json
import random
import struct
import sys

import iap2_phone
from iap2_wire import control_message

STRING, U8, U16, U16_LIST, NONE, MAC = "string", "u8", "u16", "u16list", "none", "mac"

# The identification parameters we expect, as the accessory interface defines them.
IDENT_TABLE = {
    0: STRING, 1: STRING, 2: STRING, 3: STRING, 4: STRING, 5: STRING,
    6: U16_LIST, 7: U16_LIST, 8: U8, 9: U16,
    10: {0: U8, 1: STRING, 2: U8},
    11: STRING, 12: STRING, 13: STRING,
    17: {0: U16, 1: STRING, 2: NONE, 3: MAC},
    18: {0: U16, 1: STRING, 2: U8},
    34: STRING,
}


def split_params(data):
    params, offset = [], 0
    while len(data) - offset >= 4:
        length, pid = struct.unpack(">HH", data[offset:offset + 4])
        if length < 4 or offset + length > len(data):
            raise ValueError("parameter %d runs past its message" % pid)
        params.append((pid, bytes(data[offset + 4:offset + length])))
        offset += length
    if offset != len(data):
        raise ValueError("%d stray bytes after the parameters" % (len(data) - offset))
    return params


def decode_value(kind, data, errors, where):
    if isinstance(kind, dict):
        out = []
        for pid, sub in split_params(data):
            if pid not in kind:
                errors.append("%s.%d unknown" % (where, pid))
                continue
            out.append([pid, decode_value(kind[pid], sub, errors, "%s.%d" % (where, pid))])
        return out
    if kind == STRING:
        if not data or data[-1] != 0 or 0 in data[:-1]:
            errors.append("%s not one NUL-terminated string" % where)
        return data.rstrip(b"\0").decode("utf-8", "replace")
    if kind == U8:
        if len(data) != 1:
            errors.append("%s not 1 byte" % where)
        return data[0] if data else None
    if kind == U16:
        if len(data) != 2:
            errors.append("%s not 2 bytes" % where)
        return struct.unpack(">H", data)[0] if len(data) == 2 else None
    if kind == U16_LIST:
        if len(data) % 2:
            errors.append("%s odd length" % where)
        return ["%04X" % v for (v,) in struct.iter_unpack(">H", data[:len(data) // 2 * 2])]
    if kind == NONE:
        if data:
            errors.append("%s carries data" % where)
        return None
    if kind == MAC:
        if len(data) != 6:
            errors.append("%s not 6 bytes" % where)
        return ":".join("%02x" % b for b in data)
    raise AssertionError(kind)


def decode_identification(params):
    errors, decoded = [], []
    for pid, data in params:
        if pid not in IDENT_TABLE:
            errors.append("%d unknown" % pid)
            continue
        try:
            decoded.append([pid, decode_value(IDENT_TABLE[pid], data, errors, str(pid))])
        except ValueError as error:
            errors.append("%d: %s" % (pid, error))
    return {"ids": [pid for pid, _ in params], "params": decoded, "errors": errors}


class IPhone(iap2_phone.Phone):
    def __init__(self, args):
        super().__init__(args)
        self.mfi_key = bytes.fromhex(args.mfi_key)
        self.challenge = None
        self.control_buffer = bytearray()

    def deliver(self, pkt):
        super().deliver(pkt)
        if pkt.session == 1:
            self.control_buffer.extend(pkt.payload)
            self.read_control()

    def read_control(self):
        while len(self.control_buffer) >= 6:
            if self.control_buffer[0:2] != b"\x40\x40":
                self.emit("bad-control " + self.control_buffer.hex())
                self.control_buffer.clear()
                return
            length = struct.unpack(">H", self.control_buffer[2:4])[0]
            if length < 6:
                self.emit("bad-control " + self.control_buffer.hex())
                self.control_buffer.clear()
                return
            if len(self.control_buffer) < length:
                return
            message = bytes(self.control_buffer[:length])
            del self.control_buffer[:length]
            self.on_message(struct.unpack(">H", message[4:6])[0], message[6:])

    def on_message(self, message_id, body):
        try:
            params = split_params(body)
        except ValueError as error:
            self.emit("bad-control %04x %s" % (message_id, error))
            return
        first = params[0][1] if params else b""
        if message_id == 0x1D01:
            self.emit("ident " + json.dumps(decode_identification(params)))
        elif message_id == 0xAA06:
            self.emit("serial " + first.hex())
        elif message_id == 0xAA01:
            self.emit("cert %d %s" % (len(first), first.hex()))
        elif message_id == 0xAA03:
            ok = self.challenge is not None and first == hashlib.sha512(self.mfi_key + self.challenge).digest()
            self.emit("response %s %d" % ("ok" if ok else "bad", len(first)))
        elif message_id == 0xEA03:
            values = dict(params)
            self.emit("ea-status %d %d" % (struct.unpack(">H", values[0])[0], values[1][0]))
        elif message_id == 0xEA01:
            self.emit("ea-stop %d" % struct.unpack(">H", first)[0])
        else:
            self.emit("message %04x %s" % (message_id, json.dumps([[pid, data.hex()] for pid, data in params])))

    def command(self, line):
        words = line.split()
        if words and words[0] == "msg":
            params = []
            for word in words[2:]:
                pid, _, data = word.partition(":")
                params.append((int(pid), bytes.fromhex(data)))
            self.queue_bytes(1, control_message(int(words[1], 16), params))
            self.emit("done msg")
            return True
        if words and words[0] == "challenge":
            data = self.rng.randbytes(int(words[1]))
            if len(data) == 32:
                self.challenge = data
            self.queue_bytes(1, control_message(0xAA02, [(0, data)]))
            self.emit("done challenge")
            return True
        return super().command(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mfi-key", required=True, help="the coprocessor's test key, hex")
    args, rest = parser.parse_known_args()
    iap2_phone.Phone = _bind(IPhone, args.mfi_key)
    sys.argv = [sys.argv[0]] + rest
    iap2_phone.asyncio.run(iap2_phone.main())


def _bind(cls, key):
    class Bound(cls):
        def __init__(self, args):
            args.mfi_key = key
            super().__init__(args)
    return Bound


if __name__ == "__main__":
    main()
