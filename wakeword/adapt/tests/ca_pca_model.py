#!/usr/bin/python3
"""The principal components of standardised PCA vectors, by numpy's SVD.

Input: a text file, one vector a line. Output: the top F right singular vectors of the centred
rows, one a line. Exit 77 when numpy is missing.
"""
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    x = np.loadtxt(path, ndmin=2)
    x = x - x.mean(axis=0)
    _, _, vt = np.linalg.svd(x, full_matrices=False)
    for row in vt[:count]:
        print(" ".join(f"{v:.9f}" for v in row))


if __name__ == "__main__":
    main()
