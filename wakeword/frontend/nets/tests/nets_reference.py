#!/usr/bin/python3
"""The net operations of wwe-net-ops against torch and numpy references.

Usage: nets_reference.py <wwe-net-ops>
"""
import struct
import subprocess
import sys

import numpy as np

try:
    import torch
except ImportError:  # pragma: no cover
    print("skipped: python3-torch is not installed")
    sys.exit(77)

TOOL = sys.argv[1]
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def run(command, payload):
    done = subprocess.run([TOOL, command], input=payload, capture_output=True, check=True)
    return done.stdout


# ---------------------------------------------------------------------------------------
# Float char-net training
# ---------------------------------------------------------------------------------------

def train_tool(w1, w2, frames, labels, epochs, rate, factor, no_class_weights):
    s1, s0 = w1.shape
    s2 = w2.shape[0]
    head = np.array([s0, s1, s2, len(labels), epochs, 0, 1, no_class_weights], "<i4")
    params = np.array([rate, factor, 0.0], "<f4")
    weights = np.concatenate([w1.ravel(), w2.ravel()]).astype("<f4")
    payload = (head.tobytes() + params.tobytes() + weights.tobytes()
               + frames.astype("<i4").tobytes() + labels.astype("<i2").tobytes())
    out = run("train", payload)
    reached = struct.unpack_from("<i", out)[0]
    values = np.frombuffer(out, "<f4", offset=4)
    n = w1.size + w2.size
    trained = values[:n]
    class_weights = values[n:]
    return reached, trained[:w1.size].reshape(w1.shape), trained[w1.size:].reshape(w2.shape), class_weights


def torch_epoch(w1, w2, frames, labels, rate):
    """Per-sample SGD on the summed binary cross entropy of sigmoid outputs."""
    hidden = torch.nn.Linear(w1.shape[1], w1.shape[0], bias=False)
    output = torch.nn.Linear(w2.shape[1], w2.shape[0], bias=False)
    with torch.no_grad():
        hidden.weight.copy_(torch.from_numpy(w1.astype(np.float64)))
        output.weight.copy_(torch.from_numpy(w2.astype(np.float64)))
    hidden.double()
    output.double()
    optimiser = torch.optim.SGD(list(hidden.parameters()) + list(output.parameters()), lr=rate)
    loss_fn = torch.nn.BCELoss(reduction="sum")
    for frame, label in zip(frames, labels):
        x = torch.from_numpy(np.append(frame / 4096.0, 1.0))
        target = torch.zeros(w2.shape[0], dtype=torch.float64)
        target[label] = 1.0
        optimiser.zero_grad()
        loss = loss_fn(torch.sigmoid(output(torch.sigmoid(hidden(x)))), target)
        loss.backward()
        optimiser.step()
    return hidden.weight.detach().numpy(), output.weight.detach().numpy()


def numpy_weighted_epoch(w1, w2, frames, labels, rate, class_weights):
    """The class-weighted variant: each non-label output's delta scaled by its class weight."""
    w1 = w1.astype(np.float64).copy()
    w2 = w2.astype(np.float64).copy()
    for frame, label in zip(frames, labels):
        x = np.append(frame / 4096.0, 1.0)
        h = 1.0 / (1.0 + np.exp(-(w1 @ x)))
        o = 1.0 / (1.0 + np.exp(-(w2 @ h)))
        delta = o * class_weights
        delta[label] = o[label] - 1.0
        e = w2.T @ delta
        w2 -= rate * np.outer(delta, h)
        w1 -= rate * np.outer(h * (1 - h) * e, x)
    return w1, w2


def close(a, b, rtol):
    scale = np.maximum(np.abs(b), 1e-2)
    worst = float(np.max(np.abs(a - b) / scale))
    return worst <= rtol, worst


def training_checks():
    rng = np.random.default_rng(7)
    s0, s1, s2, n = 13, 9, 6, 300
    w1 = rng.uniform(-0.6, 0.6, (s1, s0)).astype(np.float32)
    w2 = rng.uniform(-0.6, 0.6, (s2, s1)).astype(np.float32)
    frames = rng.integers(-8192, 8192, (n, s0 - 1))
    labels = rng.choice(s2, n, p=[0.4, 0.25, 0.15, 0.1, 0.1, 0.0])  # class 5 never seen

    reached, t1, t2, _ = train_tool(w1, w2, frames, labels, 1, 0.05, 1.0, 1)
    r1, r2 = torch_epoch(w1, w2, frames, labels, 0.05)
    check("one epoch reached", reached == 1, str(reached))
    ok1, worst1 = close(t1, r1, 1e-4)
    ok2, worst2 = close(t2, r2, 1e-4)
    check("hidden weights equal torch's SGD after one epoch", ok1, "worst %.3g" % worst1)
    check("output weights equal torch's SGD after one epoch", ok2, "worst %.3g" % worst2)
    print("  torch: worst relative difference %.2e (hidden), %.2e (output)" % (worst1, worst2))

    reached, t1, t2, cw = train_tool(w1, w2, frames, labels, 1, 0.05, 1.0, 0)
    counts = np.bincount(labels, minlength=s2).astype(np.float64)
    expected = np.where(counts > 0, (s2 - 1) * counts / np.maximum(counts.sum() - counts, 1), 1.0)
    check("class weights", np.allclose(cw, expected, rtol=1e-6), "%s != %s" % (cw, expected))
    q1, q2 = numpy_weighted_epoch(w1, w2, frames, labels, 0.05, cw.astype(np.float64))
    ok1, worst1 = close(t1, q1, 1e-4)
    ok2, worst2 = close(t2, q2, 1e-4)
    check("class-weighted epoch equals the numpy replica", ok1 and ok2,
          "worst %.3g / %.3g" % (worst1, worst2))

    # Two epochs with a rate factor: the second epoch runs at rate x factor.
    reached, t1, t2, _ = train_tool(w1, w2, frames, labels, 2, 0.05, 0.5, 1)
    a1, a2 = torch_epoch(w1, w2, frames, labels, 0.05)
    b1, b2 = torch_epoch(a1, a2, frames, labels, 0.025)
    ok1, worst1 = close(t1, b1, 2e-4)
    ok2, worst2 = close(t2, b2, 2e-4)
    check("second epoch at the lowered rate", reached == 2 and ok1 and ok2,
          "reached %d, worst %.3g / %.3g" % (reached, worst1, worst2))


training_checks()
if failures:
    print("%d failed: %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("all passed")
