#!/usr/bin/python3
"""The trainer held to references (wwe-train-check drives it on raw files).

- Plain and momentum steps, batch normalisation on full batches, weight decay: torch autograd on
  the same net, initial weights and sample order, in float64. The trainer's error terms are the
  gradients of summed losses: binary cross-entropy on sigmoid outputs, cross-entropy on softmax
  outputs, half the summed squared error otherwise.
- Adaptive steps: a numpy replica over torch's gradients (the second bias-correction power is
  squared per mini-batch, so they are not torch's Adam).
- The frame transforms of the spectral masks: scipy.fft.dct types 3 and 2, orthonormal.

usage: train_reference.py wwe-train-check workdir
"""
import os
import subprocess
import sys

import numpy as np

try:
    import torch
    import scipy.fft
except ImportError as missing:  # pragma: no cover
    print(f"skipped: {missing}")
    sys.exit(77)

TOOL, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
torch.set_default_dtype(torch.float64)
FAILURES = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f"  {detail}" if detail else ""))
    if not ok:
        FAILURES.append(name)


def path(name):
    return os.path.join(WORK, name)


def batch(commands):
    """Runs the commands (argument lists) in one `wwe-train-check batch` process, a tool start for
    all; the batch stops at the first that fails. Returns the finished process."""
    with open(path("batch.txt"), "w") as f:
        f.write("".join(" ".join(map(str, c)) + "\n" for c in commands))
    return subprocess.run([TOOL, "batch", path("batch.txt")], capture_output=True, text=True)


RAN = [int(v) for v in subprocess.run([TOOL, "ran", "20000"], check=True, capture_output=True,
                                      text=True).stdout.split()]


def epoch_orders(n, epochs):
    """The in-line worker shuffles 0..n-1 at the start of every epoch: Fisher-Yates from the
    front, position j swapping with j + r mod (n - j)."""
    at, orders = 0, []
    index = list(range(n))
    for _ in range(epochs):
        for j in range(n - 1):
            k = j + RAN[at] % (n - j)
            at += 1
            index[j], index[k] = index[k], index[j]
        orders.append(list(index))
    return orders


# ------------------------------------------------------------------------------------------
# The net as the trainer sees it: blocks of rows over the lower layer with its bias unit.

def blocks_of(sizes, kinds, flat):
    out, at = [], 0
    for l in range(1, len(sizes)):
        rows = sizes[l] - (kinds[l] >> 7)
        count = rows * sizes[l - 1]
        out.append(torch.tensor(flat[at:at + count], dtype=torch.float64).reshape(rows, sizes[l - 1]))
        at += count
    return out


def activate(kind, z):
    k = kind & 7
    if k == 0:
        return torch.sigmoid(z)
    if k == 2:
        return torch.relu(z)
    if k == 7:
        return torch.clamp(z, 0, 1)
    if k == 4:
        return torch.softmax(z, dim=1)
    return z


def forward(case, W, x, bn):
    sizes, kinds = case["sizes"], case["kinds"]
    a = x
    if kinds[0] >> 7:
        a = torch.cat([a, torch.ones(a.shape[0], 1)], 1)
    stats = []
    for l in range(1, len(sizes)):
        z = a @ W[l - 1].T
        hidden = l + 1 < len(sizes)
        if hidden and bn is not None:
            m = z.mean(0)
            v = ((z - m) ** 2).mean(0)
            stats.append((m.detach().clone(), v.detach().clone()))
            z = bn["shift"][l - 1] + (z - m) / torch.sqrt(v + 1e-8) * bn["scale"][l - 1]
        a = activate(kinds[l], z)
        if hidden and kinds[l] >> 7:
            a = torch.cat([a, torch.ones(a.shape[0], 1)], 1)
    return a, stats


def loss_of(case, y, labels, targets):
    kind = case["kinds"][-1] & 7
    if kind == 4:
        return torch.nn.functional.nll_loss(torch.log(y), labels, reduction="sum")
    if case["flags"] & 1:
        t = torch.nn.functional.one_hot(labels, y.shape[1]).to(y.dtype)
        return torch.nn.functional.binary_cross_entropy(y, t, reduction="sum")
    return 0.5 * ((y - targets) ** 2).sum()


def fold(case, W, bn, stats):
    """The stored net carries the normalisation in the rows of each block ending in a hidden layer."""
    out = [w.detach().clone() for w in W]
    for l in range(len(W) - 1):
        m, v = stats[l]
        r = torch.sqrt(v + 1e-8)
        g, b = bn["scale"][l].detach(), bn["shift"][l].detach()
        rows = out[l].shape[0]
        out[l][:, :-1] = out[l][:, :-1] * (g[:rows] / r[:rows])[:, None]
        out[l][:, -1] = (out[l][:, -1] - m[:rows]) * g[:rows] / r[:rows] + b[:rows]
    return out


def replica(case, flat, frames, labels, targets):
    sizes, kinds = case["sizes"], case["kinds"]
    W = [w.requires_grad_(True) for w in blocks_of(sizes, kinds, flat)]
    bn = None
    if case.get("batchnorm"):
        bn = {"shift": [torch.zeros(sizes[l] - (kinds[l] >> 7), requires_grad=True) for l in range(1, len(sizes) - 1)],
              "scale": [torch.ones(sizes[l] - (kinds[l] >> 7), requires_grad=True) for l in range(1, len(sizes) - 1)]}
    lr, mom, B = case["lr"], case.get("momentum", 0), case["batch"]
    decay = case.get("weight_decay", 0)
    velocity = [torch.zeros_like(w) for w in W]
    stats = None
    n = frames.shape[0]
    for order in epoch_orders(n, case["epochs"]):
        m1 = [torch.zeros_like(w) for w in W]
        m2 = [torch.zeros_like(w) for w in W]
        p1, p2 = 0.9, 0.999
        for start in range(0, n, B):
            pick = order[start:start + B]
            x = torch.tensor(frames[pick])
            lab = torch.tensor(labels[pick], dtype=torch.long) if labels is not None else None
            tgt = torch.tensor(targets[pick]) if targets is not None else None
            y, batch_stats = forward(case, W, x, bn)
            if bn is not None:
                stats = batch_stats
            loss = loss_of(case, y, lab, tgt)
            params = W + (bn["shift"] + bn["scale"] if bn is not None else [])
            grads = torch.autograd.grad(loss, params)
            with torch.no_grad():
                if bn is not None:
                    for p, g in zip(bn["shift"] + bn["scale"], grads[len(W):]):
                        p -= lr * g
                for i, (w, g) in enumerate(zip(W, grads[:len(W)])):
                    if decay > 0:
                        w *= 1 - decay
                    if case.get("adaptive"):
                        m1[i] = 0.9 * m1[i] + 0.10000002 * g
                        m2[i] = 0.999 * m2[i] + 0.0009999871 * g * g
                        w += (-lr * m1[i] / (1 - p1)) / (torch.sqrt(m2[i] / (1 - p2)) + 1e-8)
                    elif mom > 0:
                        velocity[i] = mom * velocity[i] - lr * g
                        w += velocity[i]
                    else:
                        w -= lr * g
            if case.get("adaptive"):
                p1, p2 = p1 * p1, p2 * p2
    final = fold(case, W, bn, stats) if bn is not None else [w.detach() for w in W]
    return np.concatenate([w.numpy().ravel() for w in final])


CASES = [
    # name, layers, error and update options; 24 frames of 6 values, 3 classes unless said.
    dict(name="sigmoid cross-entropy, plain, batch 4", sizes=[7, 9, 3], kinds=[0x80, 0x80, 0],
         flags=1, lr=0.05, batch=4, epochs=2),
    dict(name="softmax, momentum, batch 5 with a short last batch", sizes=[7, 8, 4],
         kinds=[0x80, 0x82, 4], flags=1, lr=0.02, momentum=0.9, batch=5, epochs=2, classes=4, count=23),
    dict(name="relu hidden, linear output, squared error, plain, batch 1", sizes=[7, 6, 3],
         kinds=[0x80, 0x82, 3], flags=0, lr=0.01, batch=1, epochs=1, linear=True),
    dict(name="sigmoid output, squared error, momentum, batch 1", sizes=[7, 6, 3],
         kinds=[0x80, 0x80, 0], flags=0, lr=0.05, momentum=0.5, batch=1, epochs=2, linear=True),
    dict(name="batch normalisation, two relu layers, softmax, full batches", sizes=[7, 8, 6, 3],
         kinds=[0x80, 0x82, 0x82, 4], flags=1, lr=0.01, batch=8, epochs=2, count=32, batchnorm=1),
    dict(name="weight decay, sigmoid cross-entropy, batch 3", sizes=[7, 5, 3], kinds=[0x80, 0x80, 0],
         flags=1, lr=0.05, batch=3, epochs=1, weight_decay=0.01),
    dict(name="adaptive steps (numpy replica), softmax, batch 4", sizes=[7, 8, 3],
         kinds=[0x80, 0x80, 4], flags=1, lr=0.002, batch=4, epochs=2, adaptive=1),
]


def prepare_case(case):
    """Writes the case's net, frames and job; returns what its check needs."""
    rng = np.random.default_rng(7)
    count, dim = case.get("count", 24), case["sizes"][0] - 1
    classes = case.get("classes", case["sizes"][-1])
    frames = rng.standard_normal((count, dim)).astype(np.float32)
    labels = rng.integers(0, classes, count).astype(np.uint16)
    targets = rng.uniform(0, 1, (count, case["sizes"][-1])).astype(np.float32) if case.get("linear") else None
    sizes, kinds = case["sizes"], case["kinds"]
    weight_count = sum((sizes[l] - (kinds[l] >> 7)) * sizes[l - 1] for l in range(1, len(sizes)))
    flat = (rng.standard_normal(weight_count) * 0.5).astype(np.float32)
    tag = case["name"].split(",")[0].replace(" ", "-")
    flat.tofile(path(f"{tag}.weights"))
    frames.tofile(path(f"{tag}.frames"))
    job = [f"sizes={','.join(map(str, sizes))}", f"kinds={','.join(map(str, kinds))}",
           f"weights={path(tag + '.weights')}", f"out={path(tag + '.out')}",
           f"frames={path(tag + '.frames')}", f"dim={dim}", f"flags={case['flags']}",
           f"epochs={case['epochs']}", f"lr={case['lr']}", f"batch={case['batch']}",
           f"momentum={case.get('momentum', 0)}", f"adaptive={case.get('adaptive', 0)}",
           f"batchnorm={case.get('batchnorm', 0)}", f"weight_decay={case.get('weight_decay', 0)}"]
    if targets is not None:
        targets.tofile(path(f"{tag}.targets"))
        job += [f"targets={path(tag + '.targets')}", f"target_dim={sizes[-1]}"]
    else:
        labels.tofile(path(f"{tag}.labels"))
        job.append(f"labels={path(tag + '.labels')}")
    with open(path(f"{tag}.job"), "w") as f:
        f.write("\n".join(job) + "\n")
    return tag, flat, frames, labels, targets


def run_case(case, tag, flat, frames, labels, targets, trained):
    """Checks the case's trained net against the replica; trains it alone first unless the
    batch of every case has (so that a failure reports its own output)."""
    if not trained:
        done = subprocess.run([TOOL, "train", path(f"{tag}.job")], capture_output=True, text=True)
    if not trained and done.returncode != 0:
        check(case["name"], False, done.stdout + done.stderr)
        return
    ours = np.fromfile(path(f"{tag}.out"), dtype=np.float32).astype(np.float64)
    theirs = replica(case, flat.astype(np.float64), frames.astype(np.float64),
                     None if targets is not None else labels.astype(np.int64),
                     None if targets is None else targets.astype(np.float64))
    moved = np.max(np.abs(theirs - flat))
    error = np.max(np.abs(ours - theirs) / (np.abs(theirs) + 1e-3))
    check(case["name"], error <= 1e-4 and moved > 1e-3,
          f"max relative difference {error:.2e}, largest step {moved:.3f}")


prepared = [prepare_case(case) for case in CASES]
trained = batch([("train", path(f"{tag}.job")) for tag, *_ in prepared]).returncode == 0
for case, values in zip(CASES, prepared):
    run_case(case, *values, trained)

# ------------------------------------------------------------------------------------------
# The transforms of the spectral masks.

# Every transform in two batches: the first makes the coefficients the masks start from.
rng = np.random.default_rng(3)
SIZES = (1, 2, 8, 23, 40)
inputs = {}
first = []
for n in SIZES:
    x = rng.standard_normal((5, n)).astype(np.float32)
    x.tofile(path(f"dct{n}.in"))
    inputs[n] = x
    for mode in ("dct3", "dct2"):
        first.append((mode, n, path(f"dct{n}.in"), path(f"dct{n}-{mode}.out")))
    first.append(("dct3", n, path(f"dct{n}.in"), path(f"dct{n}.c")))
    # The round trip reads the coefficients as they are.
    first.append(("dct2", n, path(f"dct{n}.c"), path(f"dct{n}-round-trip.back")))
q = (rng.standard_normal((4, 16)) * 4096).astype(np.int16)
q.tofile(path("dctq.in"))
first += [("dct3q12", 16, path("dctq.in"), path("dctq.c")), ("dct2q12", 16, path("dctq.c"), path("dctq.back"))]
done = batch(first)
if done.returncode != 0:
    raise subprocess.CalledProcessError(done.returncode, [TOOL, "batch", path("batch.txt")], done.stdout, done.stderr)

masks = {}
for n in SIZES:
    coefficients = np.fromfile(path(f"dct{n}.c"), dtype=np.float32).reshape(5, n)
    masked = coefficients.copy()
    c, w = n // 3, max(1, n // 4) if n > 1 else 0
    masked[:, c:c + w] = 0
    masked.tofile(path(f"dct{n}.masked"))
    masks[n] = (coefficients, c, w)
done = batch([("dct2", n, path(f"dct{n}.masked"), path(f"dct{n}-frequency-mask.back")) for n in SIZES])
if done.returncode != 0:
    raise subprocess.CalledProcessError(done.returncode, [TOOL, "batch", path("batch.txt")], done.stdout, done.stderr)

for n in SIZES:
    x = inputs[n]
    for mode, kind in (("dct3", 3), ("dct2", 2)):
        got = np.fromfile(path(f"dct{n}-{mode}.out"), dtype=np.float32).reshape(5, n)
        want = scipy.fft.dct(x.astype(np.float64), type=kind, norm="ortho", axis=1)
        err = np.max(np.abs(got - want))
        check(f"{mode} n={n} against scipy.fft.dct type {kind} ortho", err < 1e-5 * max(1, n), f"{err:.1e}")
    # Round trip, and a frequency mask that zeroes coefficients [c, c + w) changes only them.
    coefficients, c, w = masks[n]
    for name in ("round trip", "frequency mask"):
        back = np.fromfile(path(f"dct{n}-{name.replace(' ', '-')}.back"), dtype=np.float32).reshape(5, n)
        if name == "round trip":
            err = np.max(np.abs(back - x))
            check(f"dct2(dct3(x)) = x, n={n}", err < 1e-5 * max(1, n), f"{err:.1e}")
        else:
            again = scipy.fft.dct(back.astype(np.float64), type=3, norm="ortho", axis=1)
            outside = np.delete(again - coefficients, np.s_[c:c + w], axis=1)
            inside = again[:, c:c + w]
            err = max(np.max(np.abs(outside)) if outside.size else 0, np.max(np.abs(inside)) if inside.size else 0)
            check(f"frequency mask changes only its band, n={n}", err < 1e-5 * max(1, n), f"{err:.1e}")

want = scipy.fft.dct(q / 4096.0, type=3, norm="ortho", axis=1)
got = np.fromfile(path("dctq.c"), dtype=np.int16).reshape(4, 16) / 4096.0
back = np.fromfile(path("dctq.back"), dtype=np.int16).reshape(4, 16)
check("dct3Q12 against scipy (truncated Q12)", np.max(np.abs(got - want)) <= 1.5 / 4096)
check("dct2Q12(dct3Q12(x)) within a few Q12 steps of x", np.max(np.abs(back.astype(int) - q)) <= 4)

if FAILURES:
    print(f"{len(FAILURES)} failed")
    sys.exit(1)
print("all passed")
