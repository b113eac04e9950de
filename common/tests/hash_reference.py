"""Independent reference for the hash tests: Python's hashlib, hmac, base64 and uuid.

  digests FILE   each line "<key hex>:<message hex>" -> "<md5>|<sha256>|<hmac-sha256>|<base64>"
  uuids FILE     each line a UUID text -> "ok", or "bad <text>" when it is not a canonical
                 version-4 RFC 4122 UUID
"""
import base64
import hashlib
import hmac
import sys
import uuid


def digests(path):
    with open(path) as lines:
        for line in lines:
            key_hex, message_hex = line.rstrip("\n").split(":")
            key, message = bytes.fromhex(key_hex), bytes.fromhex(message_hex)
            print("|".join([hashlib.md5(message).hexdigest(),
                            hashlib.sha256(message).hexdigest(),
                            hmac.new(key, message, hashlib.sha256).hexdigest(),
                            base64.b64encode(message).decode()]))


def uuids(path):
    with open(path) as lines:
        for line in lines:
            text = line.strip()
            try:
                parsed = uuid.UUID(text)
                good = parsed.version == 4 and parsed.variant == uuid.RFC_4122 and str(parsed) == text
            except ValueError:
                good = False
            print("ok" if good else "bad " + text)


{"digests": digests, "uuids": uuids}[sys.argv[1]](sys.argv[2])
