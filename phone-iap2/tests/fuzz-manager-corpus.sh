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
    "rejected": [record(1, message(0x1D03, [(6, b""), (17, b"")])), record(1, message(0xAA04))],
}
for name, records in seeds.items():
    with open("%s/%s" % (sys.argv[1], name), "wb") as out:
        out.write(b"".join(records))
PY
