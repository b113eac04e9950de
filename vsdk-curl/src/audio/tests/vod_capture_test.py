#!/usr/bin/python3
"""The DSP-runtime front end through afe-capture on a FIFO-fed ALSA PCM with the vui-test layout
(plain and enciphered), and a tuning client on 127.0.0.1:15002.

usage: vod_capture_test.py <afe-capture> <layout dir>
"""
import os
import socket
import struct
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 4, "tests", "peer"))
from fifo_capture import FifoCapture  # noqa: E402
from timescale import scaled  # noqa: E402

PORT = 15002
OP_SET_VALUES_MASKED, OP_GET_VALUE_MASKED = 61, 62
ALL_MASK = 0xFFFFFFFF


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)


def address(obj, member):
    return obj << 12 | member


def float_word(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def packet(opcode, *args):
    words = [opcode | (len(args) + 2) << 16, *args]
    checksum = 0
    for w in words:
        checksum ^= w
    return struct.pack("<%dI" % (len(words) + 1), *words, checksum)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        check(chunk, "the listener closed the connection")
        data += chunk
    return data


def reply(sock):
    header = recv_exactly(sock, 4)
    length = struct.unpack("<I", header)[0] >> 16
    body = recv_exactly(sock, 4 * (length - 1))
    return list(struct.unpack("<%dI" % length, header + body))


def connect():
    deadline = time.monotonic() + scaled(10)
    while time.monotonic() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=scaled(10))
        except OSError:
            time.sleep(0.1)
    sys.exit("FAILED: no tuning listener on 127.0.0.1:%d" % PORT)


def start(tool, capture, out, extra):
    return subprocess.Popen([tool, "--afe", "vod", "--device", "filecap", "--dsp-test-classes", "-o", out] + extra,
                            env=capture.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def mics(rng, frames):
    samples = np.zeros((frames, 4), dtype="<i4")
    samples[:768 * 60] = rng.integers(-2**31, 2**31, size=(768 * 60, 4), dtype=np.int64)
    return samples


def expected_engine(samples, blocks):
    body = samples[768:768 + 768 * blocks].reshape(blocks, 768, 4)
    return (body[:, 0:768:3, 0:3] >> 16).astype("<i2").reshape(-1, 3)


def plain_layout(tool, layouts, rng):
    samples = mics(rng, 768 * 70)
    capture = FifoCapture(samples, 16, 48000)
    out = os.path.join(capture.dir, "out.raw")
    with capture:
        proc = start(tool, capture, out, ["--model", os.path.join(layouts, "vui-test-plain.dlb"), "--frames", str(256 * 50)])
        log, _ = proc.communicate(timeout=scaled(60))
    check(proc.returncode == 0, "vod plain layout: " + log)
    got = np.fromfile(out, dtype="<i2").reshape(-1, 3)
    check(np.array_equal(got, expected_engine(samples, 50)), "vod plain: engine channels 0-2 are mics 0-2 >> 16")
    check("Successfully verified VUI layout" in log and "inCount:7680 outCount:4608 outCount1616:1536" in log, log)


def tuned_layout(tool, layouts, rng):
    samples = mics(rng, 768 * 1000)
    capture = FifoCapture(samples, 16, 48000, speed=1.0)
    out = os.path.join(capture.dir, "out.raw")
    with capture:
        proc = start(tool, capture, out, ["--model", os.path.join(layouts, "vui-test.dlb"), "--hpf", "300",
                                          "--frames", str(256 * 600)])
        sock = connect()
        # The first blocks apply the high-pass setting.
        whole = packet(OP_GET_VALUE_MASKED, address(30017, 8), ALL_MASK, 0)
        deadline = time.monotonic() + scaled(30)
        while True:
            sock.sendall(whole)
            if reply(sock)[1:3] == [0, 1] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        listening = subprocess.run(["ss", "-ltnH", "sport = :%d" % PORT], capture_output=True, text=True).stdout
        local = [line.split()[3] for line in listening.splitlines() if line.strip()]
        check(local == ["127.0.0.1:%d" % PORT], "tuning listens on loopback only: " + listening)
        # One packet in three pieces.
        for piece in (whole[:4], whole[4:10], whole[10:]):
            sock.sendall(piece)
            time.sleep(0.2)
        answer = reply(sock)
        check(answer[1:3] == [0, 1], "a packet in three pieces answers (high-pass on): %s" % answer)
        # Refused without harm: an announcement of 4105 words, then a 2-byte message.
        sock.sendall(struct.pack("<I", 4105 << 16 | OP_GET_VALUE_MASKED))
        time.sleep(0.2)
        sock.sendall(b"\x01\x02")
        time.sleep(0.2)
        sock.sendall(packet(OP_GET_VALUE_MASKED, address(30016, 10), ALL_MASK, 0))
        hpf = reply(sock)
        check(struct.unpack("<f", struct.pack("<I", hpf[2]))[0] == 300.0, "high-pass 300 Hz at 30016:10: %s" % hpf)
        sock.sendall(packet(OP_SET_VALUES_MASKED, address(30003, 9), 0, ALL_MASK, 1, float_word(0.87)))
        reply(sock)
        sock.sendall(packet(OP_SET_VALUES_MASKED, address(30008, 8), 0, ALL_MASK, 4, 5, 0, 0, 1))
        reply(sock)
        sock.close()
        log, _ = proc.communicate(timeout=scaled(60))
    check(proc.returncode == 0, "vod enciphered layout: " + log)
    check("OnWindDetectorLevel 3 0.870000" in log, "wind 0.87 reported as level 3: " + log)
    check("OnMicSelection 9" in log, "mic words {5,0,0,1} reported as 9: " + log)
    check("too big (max 4105)" in log and "carries no packet header" in log, "refused messages logged: " + log)
    got = np.fromfile(out, dtype="<i2").reshape(-1, 3)
    check(np.array_equal(got[:256 * 50], expected_engine(samples, 50)), "vod enciphered: engine channels are mics")


def port_taken(tool, layouts):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", PORT))
    holder.listen(1)
    capture = FifoCapture(np.zeros((768 * 40, 4), dtype="<i4"), 16, 48000)
    out = os.path.join(capture.dir, "out.raw")
    with capture:
        proc = start(tool, capture, out, ["--model", os.path.join(layouts, "vui-test.dlb"), "--frames", str(256 * 20)])
        log, _ = proc.communicate(timeout=scaled(60))
    holder.close()
    check(proc.returncode == 0 and "FRAMES 5120" in log, "capture runs without the listener: " + log)
    check("Could not bind TuningListener to port 15002: Assertion 'error == 0' failed in file "
          "'../vendor/vsdk-curl/src/audio/TuningListener' line 61" in log, "bind report logged: " + log)


def main():
    tool, layouts = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(113)
    plain_layout(tool, layouts, rng)
    tuned_layout(tool, layouts, rng)
    port_taken(tool, layouts)
    print("vod front end: engine stream, tuning and reports as expected")


if __name__ == "__main__":
    main()
