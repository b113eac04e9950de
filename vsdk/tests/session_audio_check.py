#!/usr/bin/python3
"""Decodes a voice session's Ogg/Opus bytes with ffmpeg and correlates them with the expected
samples (raw 16-bit little-endian): prints the correlation peak, fails below 0.9."""
import subprocess
import sys

import numpy as np

ogg, reference = sys.argv[1], sys.argv[2]
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", ogg, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"],
                     check=True, capture_output=True).stdout
decoded = np.frombuffer(raw, dtype="<i2").astype(np.float64)
expected = np.fromfile(reference, dtype="<i2").astype(np.float64)
n = min(len(decoded), len(expected)) - 800
assert n > 16000, (len(decoded), len(expected))
a = expected[400:400 + n]
best = max(np.dot(a, decoded[400 + lag:400 + lag + n]) /
           (np.linalg.norm(a) * np.linalg.norm(decoded[400 + lag:400 + lag + n]) + 1e-9)
           for lag in range(-400, 400) if 0 <= 400 + lag and 400 + lag + n <= len(decoded))
print(f"{best:.3f}")
sys.exit(0 if best >= 0.9 else 1)
