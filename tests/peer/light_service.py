"""A stand-in for the device's ambient-light service: a Unix stream socket on which every
connection receives a run of 4-byte little-endian readings.

  light_service.py PATH [--delay S] [--hold S] [--keep-last] CONNECTION...

Waits --delay seconds before it listens on PATH (a service that starts late), then serves one
connection per CONNECTION argument, in order: the readings of that argument (comma-separated
numbers; a trailing "+" sends only the first 2 bytes of that reading) in one write, then it
keeps the connection --hold seconds and closes it. With --keep-last the last connection stays
open until the process is killed. Writes "listening" and "served <n>" lines.
"""
import argparse
import os
import socket
import struct
import sys
import time


def encode(connection):
    data = b""
    for item in connection.split(","):
        reading = struct.pack("<I", int(item.rstrip("+")))
        data += reading[:2] if item.endswith("+") else reading
    return data


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--hold", type=float, default=0.3)
    parser.add_argument("--keep-last", action="store_true")
    parser.add_argument("connections", nargs="+")
    args = parser.parse_args()
    payloads = [encode(c) for c in args.connections]  # bad arguments fail before listening
    time.sleep(args.delay)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(args.path):
        os.unlink(args.path)
    server.bind(args.path)
    server.listen(4)
    server.settimeout(60)
    print("listening", flush=True)
    for number, payload in enumerate(payloads, 1):
        client, _ = server.accept()
        client.sendall(payload)
        print("served", number, flush=True)
        if number == len(payloads) and args.keep_last:
            while True:
                time.sleep(3600)
        time.sleep(args.hold)
        client.close()
    server.close()
    os.unlink(args.path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
