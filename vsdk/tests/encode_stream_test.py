#!/usr/bin/python3
"""The voice encoder's Ogg/Opus stream checked by the real tools: byte layout of the header
pages, ffprobe (codec and start time), opusinfo, an ffmpeg decode correlated with the input,
and whole oversized pages at the top bitrate."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

ENCODE = sys.argv[1]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def pages(data):
    """Splits an Ogg byte stream into (header type, granule, segment table, body) tuples."""
    at, out = 0, []
    while at < len(data):
        assert data[at:at + 4] == b"OggS", f"page at {at}"
        header_type = data[at + 5]
        granule = struct.unpack_from("<q", data, at + 6)[0]
        count = data[at + 26]
        table = data[at + 27:at + 27 + count]
        size = 27 + count + sum(table)
        out.append((header_type, granule, table, data[at + 27 + count:at + size], size))
        at += size
    return out


def decode(path):
    raw = run("ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-").stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float64)


def check_64k(work):
    wav, ogg = os.path.join(work, "t.wav"), os.path.join(work, "s.ogg")
    run("sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "3", "sine", "440", "vol", "0.5")
    run(ENCODE, "--encoding", "1", "--bitrate", "64000", "--flush-ms", "100", wav, ogg)
    data = open(ogg, "rb").read()
    ps = pages(data)
    assert ps[0][4] == 47, ps[0][4]
    assert data[28:47] == b"OpusHead" + bytes.fromhex("0101 3801 803e0000 0000 00"), data[28:47].hex()
    assert ps[0][0] == 0x02 and ps[0][1] == 0
    # OpusTags finishes its page (RFC 7845): one segment, granule 0; audio begins on page 2.
    assert ps[1][3][:8] == b"OpusTags" and list(ps[1][2]) == [62] and ps[1][1] == 0, (ps[1][1], list(ps[1][2]))
    assert all(p[0] & 0x04 == 0 for p in ps), "no end-of-stream page"

    probe = run("ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,start_time",
                "-of", "default=nw=1", ogg).stdout.decode()
    assert "codec_name=opus" in probe and "channels=1" in probe, probe
    # The stream starts at its beginning: audio that shared the tags page made it start early.
    start = float(next(l for l in probe.splitlines() if l.startswith("start_time=")).split("=")[1])
    assert abs(start) < 0.01, probe

    info = subprocess.run(["opusinfo", ogg], capture_output=True, text=True)
    warnings = [l for l in (info.stdout + info.stderr).splitlines() if "WARNING" in l or "ERROR" in l]
    assert len(warnings) == 1 and "EOS not set" in warnings[0], warnings

    source = np.frombuffer(open(wav, "rb").read()[44:], dtype="<i2").astype(np.float64)
    decoded = decode(ogg)
    n = min(len(source), len(decoded)) - 2000
    a, b = source[1000:1000 + n], decoded[1000:1000 + n]
    best = max(np.dot(a[:n - 400], np.roll(b, -lag)[:n - 400]) /
               (np.linalg.norm(a[:n - 400]) * np.linalg.norm(np.roll(b, -lag)[:n - 400]))
               for lag in range(-200, 200))
    assert best >= 0.9, best
    print(f"64000 bit/s: {len(ps)} pages, correlation {best:.3f}")


def check_oversized(work):
    wav, ogg, chunks = (os.path.join(work, n) for n in ("n.wav", "n.ogg", "n.txt"))
    run("sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "3", "whitenoise", "vol", "0.5")
    run(ENCODE, "--encoding", "1", "--bitrate", "320000", "--flush-ms", "1000", "--chunks", chunks, wav, ogg)
    data = open(ogg, "rb").read()
    lengths = [int(l) for l in open(chunks)]
    big = [l for l in lengths if l > 4096]
    assert big, lengths
    at = 0
    for length in lengths:  # every delivery ends on a page boundary; large ones are one page
        ps = pages(data[at:at + length])
        if length > 4096:
            assert len(ps) == 1, (length, len(ps))
        at += length
    assert at == len(data)
    # Packets 3..152 hold the 150 frames; flushes after counters 50, 100 and 150 send 147 of them.
    decoded = decode(ogg)
    expected = 147 * 320 - 312 // 3
    assert abs(len(decoded) - expected) <= 320, (len(decoded), expected)
    print(f"320000 bit/s: deliveries {lengths}, decoded {len(decoded)} samples")


def main():
    for tool in ("sox", "ffmpeg", "ffprobe", "opusinfo"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (scripts/install-deps.sh test set)")
            return 77
    with tempfile.TemporaryDirectory() as work:
        check_64k(work)
        check_oversized(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
