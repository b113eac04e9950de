#!/usr/bin/python3
"""The FFT kernels against numpy.fft.

Usage: fft_kernel_reference.py <path of the kernels' C-interface library>

FftFloat and RealFftPostProcess are held to a relative RMS error of 2e-6 against the float64
transform (the single-precision twiddle recurrence drifts to about 1e-6 at N = 4096). The
fixed-point transform, run as bit reversal then FftFractScaled, must give the float64 DFT divided
by 2^E with an SNR of at least 140 dB and no word off by more than 16 x log2 N units.
"""
import ctypes
import sys
import unittest

import numpy as np

LIB = None
I32, VP = ctypes.c_int32, ctypes.c_void_p


def load(path):
    lib = ctypes.CDLL(path)
    for name, args, res in (("FftFractBitReverse", [VP, I32], None), ("FftFractScaled", [VP, I32], ctypes.c_int16),
                            ("FftFloat", [VP, I32, I32], None), ("RealFftPostProcess", [VP, I32, I32], None)):
        fn = getattr(lib, "qwk_" + name)
        fn.argtypes, fn.restype = args, res
    return lib


def ptr(a):
    return a.ctypes.data_as(VP)


def rel_rms(got, want):
    return np.sqrt(np.mean(np.abs(got - want) ** 2) / np.mean(np.abs(want) ** 2))


def bit_reverse_permutation(n):
    bits = n.bit_length() - 1
    return np.array([int(format(k, f"0{bits}b")[::-1], 2) for k in range(n)])


class FloatFft(unittest.TestCase):
    def test_complex_forward_and_inverse(self):
        rng = np.random.default_rng(1)
        for n in [1 << k for k in range(0, 13)]:
            x = (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex64)
            data = x.view(np.float32).copy()
            LIB.qwk_FftFloat(ptr(data), n, 1)
            self.assertLessEqual(rel_rms(data.view(np.complex64), np.fft.fft(x.astype(np.complex128))), 2e-6, n)
            LIB.qwk_FftFloat(ptr(data), n, -1)
            self.assertLessEqual(rel_rms(data.view(np.complex64), x), 2e-6, n)

    def test_real_packed_spectrum_and_back(self):
        rng = np.random.default_rng(2)
        for n in [1 << k for k in range(2, 14)]:
            x = rng.uniform(-1, 1, n).astype(np.float32)
            data = x.copy()
            LIB.qwk_RealFftPostProcess(ptr(data), n, 1)
            want = np.fft.rfft(x.astype(np.float64))
            packed = data.view(np.complex64).astype(np.complex128).copy()
            self.assertAlmostEqual(packed[0].real, want[0].real, delta=1e-4 * np.sqrt(n))
            self.assertAlmostEqual(packed[0].imag, want[-1].real, delta=1e-4 * np.sqrt(n))
            got = np.concatenate(([want[0]], packed[1:], [want[-1]]))
            self.assertLessEqual(rel_rms(got, want), 2e-6, n)
            LIB.qwk_RealFftPostProcess(ptr(data), n, -1)
            self.assertLessEqual(rel_rms(data, x), 2e-6, n)


class FractFft(unittest.TestCase):
    def test_bit_reversal_is_the_permutation(self):
        for n in [1 << k for k in range(2, 11)]:
            data = np.arange(2 * n, dtype=np.int32)
            LIB.qwk_FftFractBitReverse(ptr(data), 2 * n)
            perm = bit_reverse_permutation(n)
            np.testing.assert_array_equal(data.reshape(n, 2)[:, 0], 2 * perm, err_msg=str(n))
            np.testing.assert_array_equal(data.reshape(n, 2)[:, 1], 2 * perm + 1, err_msg=str(n))

    def test_full_scale_random_against_the_dft(self):
        rng = np.random.default_rng(3)
        for n in [1 << k for k in range(2, 11)]:
            for trial in range(3):
                words = rng.integers(-2**31, 2**31, 2 * n, dtype=np.int64).astype(np.int32)
                x = words[0::2].astype(np.float64) + 1j * words[1::2].astype(np.float64)
                data = words.copy()
                LIB.qwk_FftFractBitReverse(ptr(data), 2 * n)
                exponent = LIB.qwk_FftFractScaled(ptr(data), n)
                want = np.fft.fft(x) / 2.0**exponent
                got = data[0::2].astype(np.float64) + 1j * data[1::2].astype(np.float64)
                err = np.concatenate(((got - want).real, (got - want).imag))
                snr = 10 * np.log10(np.sum(np.abs(want) ** 2) / np.sum(err ** 2))
                self.assertGreaterEqual(snr, 140.0, (n, trial))
                self.assertLessEqual(np.max(np.abs(err)), 16 * np.log2(n), (n, trial))


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
