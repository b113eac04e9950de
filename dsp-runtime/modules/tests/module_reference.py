#!/usr/bin/python3
"""The module library run inside the runtime against numpy references.

Usage: module_reference.py <path of the module harness library>

Each test writes a small layout description, loads it through the harness (the layout writer,
the loader and the runtime with the module library), pumps numpy arrays through it and compares
the wires with a numpy model: conversions with astype plus the rounding and saturation rules,
routing round trips bit for bit, matrix mixers with matmul in both storage orders, gliding mixers
with a one-pole trajectory. Every pump also reports the heap guards, which must stay whole.
"""
import ctypes
import json
import sys
import unittest

import numpy as np

LIB = None
U32P = ctypes.POINTER(ctypes.c_uint32)
INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1
POINTER_MEMBER = 0x800


def load(path):
    lib = ctypes.CDLL(path)
    lib.qw_harness_open.restype = ctypes.c_void_p
    lib.qw_harness_open.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]
    lib.qw_harness_close.argtypes = [ctypes.c_void_p]
    lib.qw_harness_id.restype = ctypes.c_uint32
    lib.qw_harness_id.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    for name in ("qw_harness_write_wire", "qw_harness_read_wire"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_uint32, U32P, ctypes.c_uint32]
    for name in ("qw_harness_set_words", "qw_harness_get_words"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, U32P, ctypes.c_uint32]
    lib.qw_harness_set_state.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32]
    lib.qw_harness_pump.argtypes = [ctypes.c_void_p]
    return lib


def words(array):
    """A numpy array as contiguous 32-bit words."""
    return np.ascontiguousarray(array).view(np.uint32).ravel()


class Layout:
    """One loaded layout; wires hold (frames, channels) arrays, interleaved by channel."""

    def __init__(self, description, heap_words=1 << 18):
        error = ctypes.create_string_buffer(256)
        self.description = description
        self.handle = LIB.qw_harness_open(json.dumps(description).encode(), heap_words, error, 256)
        if not self.handle:
            raise RuntimeError(error.value.decode())
        self.shapes = {w["name"]: (w["blockSize"], w["channels"]) for w in description["wires"]}

    def close(self):
        LIB.qw_harness_close(self.handle)

    def id(self, name):
        return LIB.qw_harness_id(self.handle, name.encode())

    def write(self, wire, array):
        data = words(array)
        assert LIB.qw_harness_write_wire(self.handle, self.id(wire), data.ctypes.data_as(U32P), len(data)) == 0

    def read(self, wire, dtype=np.float32):
        frames, channels = self.shapes[wire]
        out = np.zeros(frames * channels, dtype=np.uint32)
        assert LIB.qw_harness_read_wire(self.handle, self.id(wire), out.ctypes.data_as(U32P), len(out)) == 0
        return out.view(dtype).reshape(frames, channels)

    def set(self, module, member, values, pointer=False):
        """module: a name, or an object id (the inner modules of a compound have no name here)."""
        data = words(values)
        address = ((module if isinstance(module, int) else self.id(module)) << 12) | (POINTER_MEMBER if pointer else 0) | member
        return LIB.qw_harness_set_words(self.handle, address, 0, data.ctypes.data_as(U32P), len(data))

    def get(self, module, member, count=1, dtype=np.uint32, pointer=False):
        out = np.zeros(count, dtype=np.uint32)
        address = (self.id(module) << 12) | (POINTER_MEMBER if pointer else 0) | member
        assert LIB.qw_harness_get_words(self.handle, address, 0, out.ctypes.data_as(U32P), count) == 0
        return out.view(dtype)

    def state(self, module, state):
        assert LIB.qw_harness_set_state(self.handle, self.id(module), state) == 0

    def pump(self):
        assert LIB.qw_harness_pump(self.handle) == 0, "a module wrote outside its memory"


def describe(wires, modules):
    """wires: {name: (frames, channels[, complex])}; modules: [(name, class, inputs, outputs, words)]."""
    return {
        "wires": [{"name": n, "blockSize": s[0], "channels": s[1], "complex": bool(s[2]) if len(s) > 2 else False}
                  for n, s in wires.items()],
        "modules": [{"name": n, "class": hex(c), "inputs": i, "outputs": o, "words": w} for n, c, i, o, w in modules],
        "layouts": [{"name": "main", "modules": [m[0] for m in modules]}],
    }


def f32(x):
    return float(np.float32(x))


class LayoutTest(unittest.TestCase):
    def open(self, wires, modules):
        layout = Layout(describe(wires, modules))
        self.addCleanup(layout.close)
        return layout


class Conversions(LayoutTest):
    FRAMES, CHANNELS = 64, 4

    def test_conversions_match_astype_with_rounding_and_saturation(self):
        rng = np.random.default_rng(7)
        shape = (self.FRAMES, self.CHANNELS)
        specials = np.array([1.5, -1.5, 0.25, 2.5, -0.5, -2.5, 3e9, -3e9, 0.49999997, -1.0, 0.0, 1.0], np.float32)
        x = rng.uniform(-3.0, 3.0, shape).astype(np.float32)
        x.ravel()[:len(specials)] = specials
        big = (rng.uniform(-1e9, 1e9, shape)).astype(np.float32)
        ints = rng.integers(INT32_MIN, INT32_MAX, shape, dtype=np.int64).astype(np.int32)
        wires = {n: shape for n in ("f", "big", "i", "to_fract", "to_int", "big_int", "fract_float", "fract_int",
                                    "int_float", "int_fract", "sel")}
        layout = self.open(wires, [
            ("a", 0xBEEF0FDC, ["f"], ["to_fract"], []),
            ("b", 0xBEEF0FDD, ["f", "big"], ["to_int", "big_int"], []),
            ("c", 0xBEEF0FDE, ["i"], ["fract_float"], []),
            ("d", 0xBEEF0FDF, ["i"], ["fract_int"], []),
            ("e", 0xBEEF0FE1, ["i"], ["int_float"], []),
            ("g", 0xBEEF0FE2, ["i"], ["int_fract"], []),
            ("s", 0xBEEF0866, ["f"], ["sel"], [0, 2]),
        ])
        layout.write("f", x)
        layout.write("big", big)
        layout.write("i", ints)

        def to_fract(v):
            return np.clip(np.trunc(v.astype(np.float64) * 2.0 ** 31), INT32_MIN, INT32_MAX).astype(np.int32)

        def to_int(v):
            # Half away from zero in single precision, +-0x7FFFFFFF at the rails.
            up = np.floor(v + np.float32(0.5)).astype(np.float64)
            down = np.floor(np.float32(0.5) - v).astype(np.float64)
            return np.where(v >= 0, np.clip(up, INT32_MIN, INT32_MAX), -np.clip(down, INT32_MIN, INT32_MAX)).astype(
                np.int32)

        for state in (0, 1):  # active, then bypassed: a conversion still converts
            for m in "abcdegs":
                layout.state(m, state)
            layout.pump()
            np.testing.assert_array_equal(layout.read("to_fract", np.int32), to_fract(x))
            np.testing.assert_array_equal(layout.read("to_int", np.int32), to_int(x))
            np.testing.assert_array_equal(layout.read("sel", np.int32), to_int(x))
            np.testing.assert_array_equal(layout.read("big_int", np.int32), to_int(big))
            np.testing.assert_array_equal(layout.read("fract_float"), (ints / 2.0 ** 31).astype(np.float32))
            np.testing.assert_array_equal(layout.read("fract_int", np.int32), ints)
            np.testing.assert_array_equal(layout.read("int_float"), ints.astype(np.float32))
            np.testing.assert_array_equal(layout.read("int_fract", np.int32), ints)


class Routing(LayoutTest):
    def test_split_then_merge_round_trips(self):
        for frames, channels, complex_wire in ((16, 5, False), (16, 3, True)):
            outs = [f"c{k}" for k in range(channels)]
            wires = {"in": (frames, channels, complex_wire), "back": (frames, channels, complex_wire)}
            wires.update({o: (frames, 1, complex_wire) for o in outs})
            layout = self.open(wires, [("split", 0xBEEF0861, ["in"], outs, []),
                                       ("merge", 0xBEEF0862, outs, ["back"], [])])
            x = np.random.default_rng(channels).integers(0, 2 ** 32, (frames, channels), dtype=np.uint64).astype(
                np.uint32)
            layout.write("in", x)
            layout.pump()
            np.testing.assert_array_equal(layout.read("back", np.uint32), x)
            width = 2 if complex_wire else 1
            pairs = x.reshape(frames // width, channels, width)
            for k, o in enumerate(outs):
                np.testing.assert_array_equal(layout.read(o, np.uint32).ravel(), pairs[:, k, :].ravel())

    def test_router_permutation_and_its_inverse_round_trip(self):
        frames = 32
        layout = self.open({"a": (frames, 2), "b": (frames, 3), "mixed": (frames, 5), "back_a": (frames, 2),
                            "back_b": (frames, 3)},
                           [("r", 0xBEEF0864, ["a", "b"], ["mixed"], []),
                            ("ra", 0xBEEF0864, ["mixed"], ["back_a"], []),
                            ("rb", 0xBEEF0864, ["mixed"], ["back_b"], [])])
        sources = [(1, 2), (0, 0), (1, 0), (0, 1), (1, 1)]  # (wire, channel) of each mixed channel
        table = np.array([(w << 16) | c for w, c in sources], np.uint32)
        self.assertEqual(layout.set("r", 8, table, pointer=True), 0)
        inverse = {src: k for k, src in enumerate(sources)}
        self.assertEqual(layout.set("ra", 8, np.array([inverse[(0, c)] for c in range(2)], np.uint32), True), 0)
        self.assertEqual(layout.set("rb", 8, np.array([inverse[(1, c)] for c in range(3)], np.uint32), True), 0)
        rng = np.random.default_rng(3)
        a = rng.standard_normal((frames, 2)).astype(np.float32)
        b = rng.standard_normal((frames, 3)).astype(np.float32)
        layout.write("a", a)
        layout.write("b", b)
        layout.pump()
        both = [a, b]
        np.testing.assert_array_equal(layout.read("mixed"), np.stack([both[w][:, c] for w, c in sources], axis=1))
        np.testing.assert_array_equal(layout.read("back_a"), a)
        np.testing.assert_array_equal(layout.read("back_b"), b)

    def test_capture_is_the_transposed_block_and_playback_its_inverse(self):
        frames, channels = 24, 3
        layout = self.open({"in": (frames, channels), "out": (frames, channels)},
                           [("cap", 0xBEEF0869, ["in"], [], []), ("play", 0xBEEF0871, [], ["out"], [])])
        x = np.random.default_rng(5).standard_normal((frames, channels)).astype(np.float32)
        layout.write("in", x)
        layout.pump()
        captured = layout.get("cap", 8, frames * channels, np.float32, pointer=True)
        np.testing.assert_array_equal(captured, x.T.ravel())
        self.assertEqual(layout.set("play", 8, captured, pointer=True), 0)
        layout.pump()
        np.testing.assert_array_equal(layout.read("out"), x)


class Mixers(LayoutTest):
    FRAMES, IN, OUT = 96, 4, 3

    def setUp(self):
        rng = np.random.default_rng(11)
        self.x = rng.uniform(-1, 1, (self.FRAMES, self.IN)).astype(np.float32)
        self.gains = rng.uniform(-1, 1, (self.OUT, self.IN)).astype(np.float32)  # output-major
        self.gains[1, 2] = 0.0

    def test_float_mixers_match_matmul_in_both_storage_orders(self):
        shape_in, shape_out = (self.FRAMES, self.IN), (self.FRAMES, self.OUT)
        layout = self.open({"x": shape_in, "im": shape_out, "om": shape_out, "sp": shape_out},
                           [("input_major", 0xBEEF0FE5, ["x"], ["im"], []),
                            ("output_major", 0xBEEF0FE6, ["x"], ["om"], []),
                            ("sparse", 0xBEEF0816, ["x"], ["sp"], [self.IN * self.OUT, self.IN])])
        self.assertEqual(layout.set("input_major", 8, self.gains.T.copy(), pointer=True), 0)
        self.assertEqual(layout.set("output_major", 8, self.gains, pointer=True), 0)
        self.assertEqual(layout.set("sparse", 10, self.gains, pointer=True), 0)
        layout.write("x", self.x)
        layout.pump()
        expected = self.x.astype(np.float64) @ self.gains.T.astype(np.float64)
        for wire in ("im", "om", "sp"):
            np.testing.assert_allclose(layout.read(wire), expected, rtol=0, atol=4e-7, err_msg=wire)

    def test_fract_mixers_match_an_exact_integer_model(self):
        shape_in, shape_out = (self.FRAMES, self.IN), (self.FRAMES, self.OUT)
        layout = self.open({"x": shape_in, "by_rows": shape_out, "by_cells": shape_out},
                           [("rows", 0xBEEF08A2, ["x"], ["by_rows"], [0]),
                            ("cells", 0xBEEF089E, ["x"], ["by_cells"], [0])])
        gains = self.gains * np.float32(2.5)
        self.assertEqual(layout.set("rows", 9, gains, pointer=True), 0)
        self.assertEqual(layout.set("cells", 9, gains, pointer=True), 0)
        xq = np.round(self.x.astype(np.float64) * 2 ** 26).astype(np.int64)  # 1/32 scale: sums stay in range
        layout.write("x", xq.astype(np.int32))
        layout.pump()
        row_shift = max(int(np.frexp(np.float32(np.sum(np.abs(r))))[1]) for r in gains)
        self.assertEqual(int(layout.get("rows", 8, dtype=np.int32)[0]), row_shift)
        cell_shift = int(np.max(np.frexp(gains)[1]))
        self.assertEqual(int(layout.get("cells", 8, dtype=np.int32)[0]), cell_shift)

        def fract(g, shift):
            # FloatToFract32 of g x 2^-shift: the half added in single precision, then truncated.
            y = (g.astype(np.float32) * np.float32(2.0 ** -shift)) * np.float32(2.0 ** 31)
            y = np.where(y > 0, y + np.float32(0.5), y - np.float32(0.5)).astype(np.float32)
            return np.clip(np.trunc(y.astype(np.float64)), INT32_MIN, INT32_MAX).astype(np.int64)

        # Row sums: full products summed in 64 bits, shifted right by 31 - shift.
        g = fract(gains, row_shift)
        rows = (xq @ g.T) >> (31 - row_shift)
        np.testing.assert_array_equal(layout.read("by_rows", np.int32), rows.astype(np.int32))
        # Cells: each product rounded down to Q31, shifted left and saturated, then added saturating.
        g = fract(gains, cell_shift)
        acc = np.zeros((self.FRAMES, self.OUT), np.int64)
        for o in range(self.OUT):
            for i in range(self.IN):
                if g[o, i] == 0:
                    continue
                term = np.clip(((xq[:, i] * g[o, i]) >> 31) << cell_shift, INT32_MIN, INT32_MAX)
                acc[:, o] = np.clip(acc[:, o] + term, INT32_MIN, INT32_MAX)
        np.testing.assert_array_equal(layout.read("by_cells", np.int32), acc.astype(np.int32))

    def test_gliding_mixers_follow_a_one_pole_trajectory(self):
        rate, frames = 16000.0, 64
        shape_in, shape_out = (frames, 2), (frames, 2)
        description = describe({"x": shape_in, "y": shape_out, "b": shape_out},
                               [("glide", 0xBEEF0FE7, ["x"], ["y"], [5.0, 0.0]),
                                ("block", 0xBEEF0FE8, ["x"], ["b"], [20.0, 0.0, 2])])
        for wire in description["wires"]:
            wire["sampleRate"] = rate
        layout = Layout(description)
        self.addCleanup(layout.close)
        target = np.array([[0.5, -0.25], [0.0, 1.0]], np.float32)  # output-major
        self.assertEqual(layout.set("glide", 10, target, pointer=True), 0)
        self.assertEqual(layout.set("block", 11, target, pointer=True), 0)
        c = np.float32(layout.get("glide", 9, dtype=np.float32)[0])
        cb = np.float32(layout.get("block", 9, dtype=np.float32)[0])
        self.assertAlmostEqual(float(c), 1 - np.exp(-1000.0 / (rate * 5.0)), places=6)
        self.assertAlmostEqual(float(cb), 1 - np.exp(-1000.0 * frames / (rate * 20.0)), places=5)
        x = np.ones((frames, 2), np.float32)
        g = np.zeros((2, 2), np.float64)
        gb = np.zeros((2, 2), np.float64)
        for _ in range(6):
            layout.write("x", x)
            layout.pump()
            # Per sample: g <- g (1 - c) + c T, then y += x g, for every cell.
            ys = np.zeros((frames, 2))
            for n in range(frames):
                g = g * (1 - float(c)) + float(c) * target
                ys[n] = g @ x[n]
            np.testing.assert_allclose(layout.read("y"), ys, rtol=2e-6, atol=2e-7)
            # Per block: one step, then the block mixed with the new gains.
            gb = gb * (1 - float(cb)) + float(cb) * target
            np.testing.assert_allclose(layout.read("b"), x @ gb.T, rtol=2e-6, atol=2e-7)


class Hostile(LayoutTest):
    def test_oversized_and_repointed_words_give_refusals_or_silence(self):
        layout = self.open({"x": (8, 2), "y": (8, 2)},
                           [("sparse", 0xBEEF0816, ["x"], ["y"], [2, 2]), ("hold", 0xBEEF085D, [], [], [3, 0, 0])])
        self.assertEqual(layout.set("sparse", 8, np.array([500], np.uint32)), -17)
        self.assertEqual(int(layout.get("sparse", 8)[0]), 2)
        self.assertEqual(layout.set("hold", 8, np.array([4], np.uint32)), -17)
        self.assertEqual(layout.set("sparse", 10, np.eye(2, dtype=np.float32), pointer=True), 0)
        layout.write("x", np.ones((8, 2), np.float32))
        layout.pump()
        np.testing.assert_array_equal(layout.read("y"), np.ones((8, 2), np.float32))
        # Re-point the matrix word at the module's own header: the module goes silent.
        self.assertEqual(layout.set("sparse", 10, np.array([layout.id("sparse")], np.uint32)), -17)
        layout.pump()
        np.testing.assert_array_equal(layout.read("y"), np.zeros((8, 2), np.float32))


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
