#!/usr/bin/python3
"""Checks the engine's net passes against a numpy forward pass of the same nets.

Usage: dnn_reference.py WWE_NET CORE_TESTS_DIR WORK_DIR [--report]

For seeded nets of several shapes, in every weight form, the tool writes the net as a container
record; this script decodes the record itself (the core tests' record decoder), dequantises the
weights by the real-value rules of each form and runs a float64 forward pass. The engine's own
pass (wwe-net eval) must agree within the bounds below for every output type and with masks.
Prints the largest differences seen; exits 1 when one exceeds its bound.
"""

import json
import os
import struct
import subprocess
import sys

import numpy as np

# Largest differences allowed, calibrated on these nets (the measured values are printed with
# --report): ln p for the integer forms, relative for the float form. The integer passes are
# held by their own arithmetic more than by the weights: the log-sigmoid table ends at a logit
# of about -2.8, below which ln p is taken as the logit (off by up to e^-2.8 = 0.06); the
# fixed-point exponential of the softmax interpolates within 1.6% and squares that error once
# per halving of its argument; and the int8 kernel scales by 1/65536 where the weights mean
# 1/(512 * 127), shrinking every int8 logit by 0.8%. A net of sigmoid layers that stays inside
# the table agrees within 0.007 in the int16 and int4 forms and 0.02 in the int8 forms.
BOUND_LN = {"c": 0.13, "a": 0.13, "n": 0.09, "s": 0.095}
BOUND_FLOAT_RELATIVE = 1e-5
LN_FLOOR = np.log(1e-5)

# Shapes: (sizes, activation kinds, bias flags, output is in log form for the integer passes).
NETS = [
    ([41, 32, 24, 12], [3, 0, 0, 0], [1, 1, 1, 0]),  # sigmoid output (log form when integer)
    ([41, 32, 24, 12], [3, 2, 0, 4], [1, 1, 1, 0]),  # softmax output
    ([33, 20, 16, 10], [3, 5, 7, 4], [1, 1, 1, 0]),  # tanh and clipped hidden layers
    ([33, 24, 10], [3, 6, 0], [1, 1, 0]),  # kind 6 (the creator sets no group size)
]
FORMS = ["f", "c", "s", "a", "n"]

sys.path.insert(0, sys.argv[2])
import cntr_decode  # noqa: E402


def run(*args):
    subprocess.run([WWE_NET] + [str(a) for a in args], check=True)


def run_batch(work, commands):
    """Runs the commands (argument lists) in `wwe-net batch` processes, a tool start for many.
    Returns the indices of the commands that failed; the batch stops at a failing line, so
    the rest run in a batch of their own."""
    failed = []
    at = 0
    while at < len(commands):
        path = os.path.join(work, "batch.txt")
        with open(path, "w") as f:
            f.write("".join(" ".join(str(a) for a in c) + "\n" for c in commands[at:]))
        done = subprocess.run([WWE_NET, "batch", path], stderr=subprocess.PIPE, text=True)
        sys.stderr.write(done.stderr)
        if done.returncode == 0:
            break
        lines = [line for line in done.stderr.splitlines() if line.startswith("wwe-net: batch line ")]
        if not lines:
            raise subprocess.CalledProcessError(done.returncode, [WWE_NET, "batch", path])
        at += int(lines[-1].split()[3]) - 1
        failed.append(at)
        at += 1
    return failed


def run_all(work, commands):
    """The commands in batches, as `run` each: the first failing one raises."""
    failed = run_batch(work, commands)
    if failed:
        raise subprocess.CalledProcessError(1, [WWE_NET] + [str(a) for a in commands[failed[0]]])


def decode(defs, path):
    data = open(path, "rb").read()
    reader = cntr_decode.Reader(data)
    reader.take(4)
    end = data.index(b"\0", 4)
    name = data[4:end].decode()
    reader.pos = end + 2
    return name, cntr_decode.decode(defs, name, reader)


def as_int(values, bits):
    a = np.array(values, dtype=np.int64)
    return np.where(a >= 1 << (bits - 1), a - (1 << bits), a)


def layers_of(name, v):
    """Per layer i >= 1: the real weight matrix (rows x size[i-1]); with sizes and kinds."""
    if name == "dnn/cAlignedC":
        sizes, strides, kinds, scales, weights = v[0], v[1], v[2], v[3], as_int(v[4], 8)
        real = lambda w, s: w * s / (512.0 * 127)
    elif name == "dnn/nC2":
        sizes, strides, kinds, scales = v[3], v[4], v[5], v[6]
        raw = np.array(v[7], dtype=np.int64)
        nibbles = np.stack([raw & 15, raw >> 4], axis=1).reshape(-1)
        weights = np.where(nibbles >= 8, nibbles - 16, nibbles)
        strides = [2 * b for b in strides]  # in weights
        real = lambda w, s: w * s / (512.0 * 7)
    elif name == "dnn/fC":
        sizes, kinds = v[2], v[3]
        weights, scales, strides = np.array(v[4], dtype=np.float64), None, v[2]
        real = None
    else:
        sizes, kinds, scales = v[3], v[4], v[5]
        bits = 8 if name == "dnn/cC" else 16
        levels = 127.0 if bits == 8 else 4096.0
        weights, strides = as_int(v[6], bits), v[3]
        real = lambda w, s, levels=levels: w * s / (512.0 * levels)
    matrices = []
    at = 0
    row = 0
    for i in range(1, len(sizes)):
        rows = sizes[i] - (kinds[i] >> 7)
        m = np.zeros((rows, sizes[i - 1]))
        for r in range(rows):
            w = weights[at:at + sizes[i - 1]].astype(np.float64)
            m[r] = w if real is None else real(w, scales[row])
            at += strides[i - 1]
            row += 1
        matrices.append(m)
    return sizes, kinds, matrices


def forward(sizes, kinds, matrices, x, integer, mask):
    """float64 pass with the activation rules of the float or the integer passes."""
    a = x.copy()
    last = len(sizes) - 1
    for i in range(1, len(sizes)):
        if kinds[i - 1] >> 7:
            a = np.concatenate([a, np.ones((a.shape[0], 1))], axis=1)
        s = a @ matrices[i - 1].T
        kind = kinds[i] & 7
        if integer and i < last:
            s = np.clip(s, -8.0, 8.0)  # the 16-bit Q12 range of a hidden value
        if kind in (0, 1):
            out = 1.0 / (1.0 + np.exp(-s))
        elif kind in (2, 6):
            out = np.maximum(s, 0.0)
            if kind == 6:
                g = max((kinds[i] >> 3) & 15, 1)
                for start in range(0, out.shape[1], g):
                    block = out[:, start:start + g]
                    block[block < block.max(axis=1, keepdims=True)] = 0.0
        elif kind == 4:
            # The fixed-point softmax takes 2^-11 steps of a Q12 value: it works on twice
            # the logit, softmax(2s); the float pass on s itself.
            z = 2.0 * s if integer else s
            if mask is not None:
                z = np.where(mask[None, :] != 0, z, -np.inf if integer else 0.0)
            z = z - z.max(axis=1, keepdims=True)
            e = np.exp(z)
            out = e / e.sum(axis=1, keepdims=True)
            if mask is not None:
                out = np.where(mask[None, :] != 0, out, 0.0)
        elif kind == 5:
            out = np.tanh(s)
            if not integer and not (i == last and mask is not None):
                out = np.maximum(out, 0.0)
        elif kind == 7:
            out = np.clip(s, 0.0, 1.0)
        else:
            out = s
        if mask is not None and i == last and kind != 4:
            out = np.where(mask[None, :] != 0, out, 0.0)
        a = out
    return a


def main():
    global WWE_NET
    WWE_NET = sys.argv[1]
    work = sys.argv[3]
    report = "--report" in sys.argv
    os.makedirs(work, exist_ok=True)
    run("defs", "-o", os.path.join(work, "defs.json"))
    defs = json.load(open(os.path.join(work, "defs.json")))
    rng = np.random.default_rng(19)
    worst = {}
    failures = []
    # The nets, frames and masks first: every net is made, then every pass run, in batches.
    nets = []
    creates = []
    for n, (sizes, kinds, bias) in enumerate(NETS):
        inputs = sizes[0] - bias[0]
        outputs = sizes[-1] - bias[-1]
        frames = rng.normal(0.0, 1.0, (40, inputs)).astype(np.float32)
        frames_path = os.path.join(work, "frames%d.npy" % n)
        np.save(frames_path, frames)
        mask = (rng.random(outputs) < 0.6).astype(np.uint8)
        mask[0] = 1
        mask_path = os.path.join(work, "mask%d.npy" % n)
        np.save(mask_path, mask)
        nets.append((frames, frames_path, mask, mask_path))
        for form in FORMS:
            rec = os.path.join(work, "net%d-%s.rec" % (n, form))
            creates.append(("create", "--sizes", ",".join(map(str, sizes)), "--kinds",
                            ",".join(map(str, kinds)), "--bias", ",".join(map(str, bias)),
                            "--seed", 100 + n, "--form", form, "-o", rec))
    not_made = {creates[k][-1] for k in run_batch(work, creates)}
    passes = []
    for n, (sizes, kinds, bias) in enumerate(NETS):
        frames_path, mask_path = nets[n][1], nets[n][3]
        for form in FORMS:
            rec = os.path.join(work, "net%d-%s.rec" % (n, form))
            if rec in not_made:
                continue
            for masked in (False, True):
                for otype in range(4):
                    out = os.path.join(work, "out-%d-%s-%d-%d.npy" % (n, form, masked, otype))
                    args = ["eval", rec, frames_path, "--output-type", otype, "-o", out]
                    if masked:
                        args += ["--mask", mask_path]
                    passes.append(args)
    run_all(work, passes)
    for n, (sizes, kinds, bias) in enumerate(NETS):
        outputs = sizes[-1] - bias[-1]
        frames, frames_path, mask, mask_path = nets[n]
        # The integer passes read Q12 inputs: compare on the values they actually see.
        quantised = np.floor(frames.astype(np.float64) * 4096 + 0.5) / 4096
        log_form = (kinds[-1] & 7) in (0, 1, 4)
        for form in FORMS:
            rec = os.path.join(work, "net%d-%s.rec" % (n, form))
            if rec in not_made:
                failures.append("net %d form %s: not made" % (n, form))
                continue
            name, values = decode(defs, rec)
            net_sizes, net_kinds, matrices = layers_of(name, values)
            integer = form != "f"
            for masked in (False, True):
                m = mask if masked else None
                x = quantised if integer else frames.astype(np.float64)
                p = forward(net_sizes, net_kinds, matrices, x, integer, m)
                for otype in range(4):
                    out = os.path.join(work, "out-%d-%s-%d-%d.npy" % (n, form, masked, otype))
                    got = np.load(out).astype(np.float64)
                    key = (form, otype)
                    selected = np.ones(outputs, bool) if m is None else m != 0
                    if integer and not log_form:
                        continue  # output types read Q10 logarithms: only log-form layers
                    if otype == 0:
                        got_ln = got / 1024.0
                    elif otype == 1:
                        got_ln = got
                    elif otype == 2:
                        got_ln = np.log(np.maximum(got, 0.5) / 1024.0)
                    else:
                        got_ln = np.log(np.maximum(got, 1e-30))
                    ref_ln = np.log(np.maximum(p, 1e-5))
                    # Compare where the reference is above the floor and, for the Q10
                    # probability, where it is not lost in its 1/1024 steps.
                    usable = (ref_ln > LN_FLOOR + 0.5) & selected[None, :]
                    if otype == 2:
                        usable &= p > 0.05
                    if integer and (kinds[-1] & 7) == 4:
                        # The fixed-point softmax resolves each unit in steps of 1/2048 of
                        # the largest one: below about e^-7.6 a unit reads as impossible,
                        # and its logarithm is coarse below e^-4.
                        usable &= ref_ln > -4.0
                    if not usable.any():
                        continue
                    if integer:
                        diff = np.abs(got_ln - ref_ln)[usable].max()
                        if otype in (0, 2):
                            # Q10 steps add up to one unit of 1/1024 (floor) in ln p, or a
                            # relative step of the probability.
                            diff = max(0.0, diff - (1.0 / 1024 if otype == 0 else 0.0))
                        bound = BOUND_LN[form] if otype != 2 else 0.05 + BOUND_LN[form]
                    else:
                        if otype in (1, 3):
                            g = got if otype == 3 else got_ln
                            r = np.maximum(p, 1e-5) if otype == 3 else ref_ln
                            diff = (np.abs(g - r) / np.maximum(np.abs(r), 1e-3))[usable].max()
                            bound = BOUND_FLOAT_RELATIVE
                        else:
                            # int16 values of floor(x * 1024): one step.
                            r = np.floor(ref_ln * 1024) if otype == 0 else np.floor(np.maximum(p, 1e-5) * 1024)
                            diff = np.abs(got - r)[usable].max()
                            bound = 1.0
                    worst[key] = max(worst.get(key, 0.0), diff)
                    if diff > bound:
                        failures.append("net %d form %s output %d mask %s: %.5g > %.5g"
                                        % (n, form, otype, masked, diff, bound))
    if report or failures:
        for (form, otype), diff in sorted(worst.items()):
            print("form %s output type %d: largest difference %.6g" % (form, otype, diff))
    if failures:
        print("\n".join(failures))
        return 1
    print("ok %d comparisons" % len(worst))
    return 0


if __name__ == "__main__":
    sys.exit(main())
