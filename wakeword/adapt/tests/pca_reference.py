#!/usr/bin/python3
"""numpy's reference for the PCA speaker-model tests.

    pca_reference.py <case file>

The case file holds lines "<key> <integers...>". Keys:
  project   scale divisor F count, then "values" (count) and "row" lines (count rows of F)
  pool      dimension, then "a" and "b" lines (one training vector each)
Prints, for project: "projected" and F values (the product, divided by scale x divisor, truncated
toward zero, clamped to int16); for pool: "mean" and "sd" over the union of both users' vectors
(mean, and the sample SD with ddof = 1), as floats. Exit 77 when numpy is missing.
"""
import sys

try:
    import numpy as np
except ImportError:
    print("numpy is not installed")
    sys.exit(77)


def main():
    lines = [line.split() for line in open(sys.argv[1]) if line.strip()]
    head = lines[0]
    if head[0] == "project":
        scale, divisor, dims = int(head[1]), int(head[2]), int(head[3])
        values = np.array([int(v) for v in lines[1][1:]], dtype=np.int64)
        rows = np.array([[int(v) for v in line[1:]] for line in lines[2:]], dtype=np.int64)
        product = values @ rows[:, :dims]
        projected = np.clip(np.trunc(product / (max(scale, 1) * max(divisor, 1))), -32768, 32767)
        print("projected " + " ".join(str(int(v)) for v in projected))
    elif head[0] == "pool":
        a = np.array([[int(v) for v in line[1:]] for line in lines[1:] if line[0] == "a"], dtype=np.float64)
        b = np.array([[int(v) for v in line[1:]] for line in lines[1:] if line[0] == "b"], dtype=np.float64)
        union = np.concatenate([a, b])
        print("mean " + " ".join("%.6f" % v for v in union.mean(axis=0)))
        print("sd " + " ".join("%.6f" % v for v in union.std(axis=0, ddof=1)))
    else:
        print("unknown case " + head[0])
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
