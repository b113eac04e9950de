#!/bin/sh
# Seeds the software-update message fuzzer with an accepting reply followed by a progress record.
set -eu
corpus=$2
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys
reply = struct.pack("<II", 0x14052001, 1) + bytes(2064)
info = b'{"msg": "ERROR : bad hash"}'
progress = struct.pack("<IIIIII", 0x14052001, 4, 0, 3, 1, 50) + bytes(324) + struct.pack("<I", len(info))
progress += info + bytes(2048 - len(info))
open(os.path.join(sys.argv[1], "ack-failure"), "wb").write(reply + progress)
open(os.path.join(sys.argv[1], "nack"), "wb").write(struct.pack("<II", 0x14052001, 2) + b"refused\0")
PY
