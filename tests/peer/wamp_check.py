"""Decodes MessagePack the way a phone app does, and validates WAMP messages with autobahn.

Reads one hex line per message on standard input and answers with one JSON line:
  {"value": <decoded value, bytes written as {"bytes": "<hex>"}>, "wamp": "ok" | "<error>" | null}
"wamp" is the result of autobahn's parser for HELLO, SUBSCRIBE and CALL, null for other types.
"""
import json
import sys

import msgpack
from autobahn.wamp import message

PARSERS = {1: message.Hello, 32: message.Subscribe, 48: message.Call}


def describe(value):
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, list):
        return [describe(v) for v in value]
    if isinstance(value, dict):
        return {k: describe(v) for k, v in value.items()}
    return value


def check(data):
    value = msgpack.unpackb(data, raw=False)
    result = None
    if isinstance(value, list) and value and value[0] in PARSERS:
        try:
            PARSERS[value[0]].parse(value)
            result = "ok"
        except Exception as error:  # autobahn raises ProtocolError and friends
            result = f"{type(error).__name__}: {error}"
    return {"value": describe(value), "wamp": result}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = check(bytes.fromhex(line))
        except Exception as error:
            answer = {"error": f"{type(error).__name__}: {error}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
