#!/usr/bin/python3
"""The net evaluations of one spot's pairing in continuous adaptation, as a numpy loop.

Each evaluation projects an int16 vector of INPUT values onto DIMENSION components (matmul,
divisor), subtracts the user's rotated mean and runs the user's net (layer sizes SIZES, the
first holding the bias input; sigmoid hidden layers, softmax output). EVALUATIONS alternate
between two users, as the pairing scores each pooled recording against the spot's user and
the spot against the recording's. Prints "p50_us=<x> p99_us=<y>" for the whole loop over
REPEATS runs; exits 2 without numpy.

usage: contadapt_pairing_numpy.py INPUT DIMENSION DIVISOR SIZES EVALUATIONS REPEATS
"""
import sys
import time

try:
    import numpy as np
except ImportError as error:
    print(f"numpy is not available: {error}")
    sys.exit(2)


def main():
    inputs, dimension, divisor = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    sizes = [int(s) for s in sys.argv[4].split(",")]
    evaluations, repeats = int(sys.argv[5]), int(sys.argv[6])
    rng = np.random.default_rng(1)

    def user():
        layers = [rng.standard_normal((sizes[k + 1], sizes[k]), dtype=np.float32) for k in range(len(sizes) - 1)]
        return {
            "vector": rng.integers(-3000, 3000, inputs).astype(np.int16),
            "projection": rng.integers(-400, 400, (inputs, dimension)).astype(np.float32),
            "mean": rng.integers(-50, 50, dimension).astype(np.float32),
            "layers": layers,
        }

    users = [user(), user()]
    bias = sizes[0] > dimension

    def score(owner, vector):
        z = vector.astype(np.float32) @ owner["projection"] / divisor - owner["mean"]
        x = np.append(z, np.float32(1.0)) if bias else z
        for k, w in enumerate(owner["layers"]):
            x = w @ x
            if k + 1 < len(owner["layers"]):
                x = 1.0 / (1.0 + np.exp(-x))
        e = np.exp(x - x.max())
        e /= e.sum()
        return (e[0] - e[-1]) / 2 + 0.5

    micros = []
    for _ in range(repeats):
        start = time.perf_counter()
        total = 0.0
        for k in range(evaluations):
            a, b = users[k % 2], users[1 - k % 2]
            total += score(a, b["vector"])
        micros.append((time.perf_counter() - start) * 1e6)
    micros.sort()
    p99 = micros[min(len(micros) - 1, int(0.99 * (len(micros) - 1) + 0.5))]
    print(f"p50_us={micros[len(micros) // 2]:.3f} p99_us={p99:.3f}")


if __name__ == "__main__":
    main()
