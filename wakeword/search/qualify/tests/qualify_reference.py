#!/usr/bin/python3
"""The float post-qualification filter's spot features against numpy: sums, population
deviations, the mixed moments with signed cube roots (numpy.cbrt), and the standardisation
to int16, over random phone levels and the degenerate ones (one segment, equal scores, equal
durations)."""
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed")
    sys.exit(77)

tool = sys.argv[1]
rng = np.random.default_rng(50)

levels = []
for _ in range(300):
    n = int(rng.integers(1, 25))
    scores = rng.integers(-40000, 2000, n)
    begins = np.sort(rng.integers(0, 400, n))
    ends = begins + rng.integers(1, 40, n)
    levels.append((scores, begins, ends))
levels.append((np.array([-640]), np.array([3]), np.array([9])))
levels.append((np.full(6, -320), np.arange(6) * 5, np.arange(6) * 5 + np.array([3, 9, 2, 4, 4, 7])))
levels.append((np.array([-10, -900, -33]), np.array([0, 4, 8]), np.array([4, 8, 12])))

tables = []
lines = []
for scores, begins, ends in levels:
    mu = rng.normal(0, 50, 11).astype(np.float32)
    sigma = np.abs(rng.normal(0, 30, 11)).astype(np.float32)
    sigma[int(rng.integers(0, 11))] = 0  # a feature without deviation standardises to 0
    tables.append((mu, sigma))
    parts = [str(len(scores))]
    parts += [f"{s} {b} {e}" for s, b, e in zip(scores, begins, ends)]
    parts += [f"{m!r} {s!r}" for m, s in zip(mu.tolist(), sigma.tolist())]
    lines.append(" ".join(parts))

out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True).stdout.split("\n")
bad = 0
for (scores, begins, ends), (mu, sigma), got in zip(levels, tables, out):
    values = got.split()
    f = np.array([float(v) for v in values[:11]])
    g = np.array([int(v) for v in values[11:22]])
    u = scores / 32.0
    d = 15.0 * (ends - begins).astype(np.float64)
    su, sd = u.std(), d.std()
    E = (u - u.mean()) / su if su > 0 else np.zeros_like(u)
    F = (d - d.mean()) / sd if sd > 0 else np.zeros_like(d)
    want = np.array([u.sum(), d.sum(), 250 * u.mean(), 50 * d.mean(), 250 * su, 5000 * np.mean(E * F), 50 * sd,
                     5000 * np.cbrt(np.mean(E ** 3)), 5000 * np.cbrt(np.mean(F * E ** 2)),
                     5000 * np.cbrt(np.mean(E * F ** 2)), 5000 * np.cbrt(np.mean(F ** 3))])
    scale = np.maximum(np.abs(want), 1e-6 * max(1.0, np.abs(want).max()))
    if not np.all(np.abs(f - want) <= 1e-5 * scale + 1e-9):
        bad += 1
        print("features differ:", list(zip(f, want)))
    f32 = f.astype(np.float32).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        v = np.trunc((f32 - mu.astype(np.float64)) * 2048.0 / sigma.astype(np.float64))
    v = np.where(sigma > 0, np.clip(v, -32768, 32767), 0)
    if not np.array_equal(g, v.astype(np.int64)):
        bad += 1
        print("standardised values differ:", g, v)
print(f"{len(levels)} phone levels, {bad} differing")
sys.exit(1 if bad else 0)
