#!/bin/sh
# Seeds the manager fuzzer with a connection's worth of control messages and session data.
set -eu
/usr/bin/python3 - "$2" <<'PY'
import struct, sys
def message(mid, params=()):
    body = b"".join(struct.pack(">HH", len(d) + 4, p) + d for p, d in params)
    return struct.pack(">BBHH", 0x40, 0x40, 6 + len(body), mid) + body
def record(session, data):
    return struct.pack(">BH", session, len(data)) + data
seeds = {
    "identify": [record(1, message(0x1D00)), record(1, message(0x1D02))],
    "authenticate": [record(1, message(0xAA00, [(0, b"")])), record(1, message(0xAA00)),
                     record(1, message(0xAA02, [(0, bytes(range(32)))])), record(1, message(0xAA05)),
                     record(1, message(0x1D02))],
    "session": [record(1, message(0xEA00, [(0, b"\x03"), (1, b"\x00\x07")])), record(3, b"\x00\x07\xaa\xbb"),
                record(3, b"\x00\x08\xaa"), record(1, message(0xEA01, [(0, b"\x00\x07")]))],
    "now-playing": [record(1, message(0xAA05)), record(1, message(0x1D02)),
                    record(1, message(0x5001, [(0, struct.pack(">HH", 9, 1) + b"Song\0" + struct.pack(">HHB", 5, 26, 4)),
                                               (1, struct.pack(">HHB", 5, 0, 1) + struct.pack(">HHI", 8, 1, 1200)
                                                + struct.pack(">HH", 13, 16) + b"com.other\0")])),
                    record(2, struct.pack(">BBQH", 4, 4, 6, 2)), record(2, b"\x04\x80ab"), record(2, b"\x04\x00cd"),
                    record(2, b"\x04\x40ef"), record(2, b"\x04\xc0g")],
    "calls": [record(1, message(0x4155, [(0, b"+49\0"), (1, b"Ada\0"), (2, b"\x02"), (3, b"\x01"), (4, b"u\0")])),
              record(1, message(0x4158, [(0, b"\x03")]))],
    "rejected": [record(1, message(0x1D03, [(6, b""), (17, b"")])), record(1, message(0xAA04))],
}
for name, records in seeds.items():
    with open("%s/%s" % (sys.argv[1], name), "wb") as out:
        out.write(b"".join(records))
PY
