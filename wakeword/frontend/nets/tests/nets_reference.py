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


# ---------------------------------------------------------------------------------------
# Structure operations
# ---------------------------------------------------------------------------------------

def float_record(sizes, kinds, matrices):
    weights = np.concatenate([m.ravel() for m in matrices]).astype("<f4")
    return (np.array([len(sizes)] + sizes + kinds + [weights.size], "<i4").tobytes()
            + weights.tobytes())


def forward(sizes, kinds, matrices, x):
    a = x
    for i in range(1, len(sizes)):
        if kinds[i - 1] >> 7:
            a = np.concatenate([a, np.ones((a.shape[0], 1))], axis=1)
        s = a @ matrices[i - 1].astype(np.float64).T
        a = np.maximum(s, 0.0) if (kinds[i] & 7) == 2 else 1.0 / (1.0 + np.exp(-s))
    return a


def random_net(rng, sizes, kinds):
    matrices = []
    for i in range(1, len(sizes)):
        rows = sizes[i] - (kinds[i] >> 7)
        matrices.append(rng.uniform(-0.8, 0.8, (rows, sizes[i - 1])).astype(np.float32))
    return matrices


def concat_checks():
    rng = np.random.default_rng(11)
    kinds = [0x83, 0x82, 0x80, 0x00]  # relu, then sigmoid hidden layers, sigmoid outputs
    sizes_a, sizes_b = [9, 7, 6, 4], [9, 5, 8, 3]
    for mask, shared_sizes in ((1, True), (3, False), (0, True)):
        a_sizes = sizes_a
        b_sizes = sizes_b if mask != 3 else [9, 7, 8, 3]  # a shared layer 1 takes A's rows
        ma = random_net(rng, a_sizes, kinds)
        mb = random_net(rng, b_sizes, kinds)
        if mask == 3:
            mb[0] = ma[0]
        n = 16
        width = 8 if mask != 0 else 16
        x = rng.uniform(-2, 2, (n, width)).astype(np.float32)
        payload = (np.array([mask, n, width], "<i4").tobytes() + float_record(a_sizes, kinds, ma)
                   + float_record(b_sizes, kinds, mb) + x.tobytes())
        out = run("concat", payload)
        layers = struct.unpack_from("<i", out)[0]
        sizes = list(struct.unpack_from("<%di" % layers, out, 4))
        got = np.frombuffer(out, "<f4", offset=4 + 4 * layers).reshape(n, -1)
        xa, xb = (x, x) if mask != 0 else (x[:, :8], x[:, 8:])
        want = np.concatenate([forward(a_sizes, kinds, ma, xa.astype(np.float64)),
                               forward(b_sizes, kinds, mb, xb.astype(np.float64))], axis=1)
        worst = float(np.max(np.abs(got - want)))
        check("joined net (mask %d) computes [A(x), B(x)]" % mask, worst < 1e-5,
              "sizes %s, worst %.3g" % (sizes, worst))


def char_record(s0, s1, s2, scales, weights):
    return np.concatenate([[s0, s1, s2], scales, weights]).astype("<i4").tobytes()


def correlation_checks():
    rng = np.random.default_rng(5)
    s0, s1, s2 = 12, 6, 4
    for case in ("related", "independent", "identical"):
        sa = rng.integers(100, 4000, s1 + s2)
        wa = rng.integers(-127, 128, s1 * s0 + s2 * s1)
        if case == "identical":
            sb, wb = sa.copy(), wa.copy()
        else:
            sb = sa.copy() if case == "related" else rng.integers(100, 4000, s1 + s2)
            noise = rng.integers(-3, 4, wa.size) if case == "related" else 0
            wb = np.clip(wa + noise, -127, 127) if case == "related" else rng.integers(-127, 128, wa.size)
        for want_input in (0, 1):
            payload = (np.array([want_input], "<i4").tobytes() + char_record(s0, s1, s2, sa, wa)
                       + char_record(s0, s1, s2, sb, wb))
            out = run("corr", payload)
            result, source = struct.unpack_from("<ii", out)
            e, f = struct.unpack_from("<dd", out, 8)
            fa = (sa[:s1, None] / 65024.0).astype(np.float32) * wa[:s1 * s0].reshape(s1, s0)
            fb = (sb[:s1, None] / 65024.0).astype(np.float32) * wb[:s1 * s0].reshape(s1, s0)
            fa, fb = fa.astype(np.float32).astype(np.float64), fb.astype(np.float32).astype(np.float64)
            skip = 2 if want_input else 0
            rows = [1.0 if np.array_equal(fa[j, skip:], fb[j, skip:])
                    else np.corrcoef(fa[j, skip:], fb[j, skip:])[0, 1] for j in range(s1)]
            want_e = min(rows)
            want_f = np.corrcoef(fa[:, :2].ravel(), fb[:, :2].ravel())[0, 1]
            if np.array_equal(fa[:, :2], fb[:, :2]):
                want_f = 1.0
            ok = abs(e - want_e) < 1e-9 and (not want_input or abs(f - want_f) < 1e-9)
            want_result = 2 if want_e > 0.99 and want_f > 0.99 else 1
            check("correlations of %s nets (input %d) equal numpy.corrcoef" % (case, want_input),
                  ok and result == want_result,
                  "e %.12f/%.12f f %.12f/%.12f result %d" % (e, want_e, f, want_f, result))


# ---------------------------------------------------------------------------------------
# Post-qualification features and scores
# ---------------------------------------------------------------------------------------

def pq_feature_checks():
    rng = np.random.default_rng(3)
    draws = []
    for trial in range(40):
        c = int(rng.integers(3, 60))
        mean = float(rng.uniform(-3000, 3000))
        sd = float(rng.uniform(50, 2000))
        scores = np.round(rng.normal(mean, sd, c)).astype(np.int64)
        lengths = np.maximum(1, np.round(rng.normal(rng.uniform(3, 40), rng.uniform(0.5, 10), c))).astype(np.int64)
        # Only the low 32 bits of the squared sums are kept: draws whose sums fit.
        if np.sum(scores * scores) >= 2 ** 32 or np.sum((15 * lengths) ** 2) >= 2 ** 32:
            continue
        draws.append((scores, lengths))
    # One run over all the draws' records, eleven features back for each.
    payload = b""
    for scores, lengths in draws:
        begins = np.cumsum(np.concatenate([[0], lengths[:-1]]))
        ends = begins + lengths
        c = len(scores)
        payload += np.array([3, c], "<i4").tobytes() + np.concatenate([begins, ends, scores]).astype("<i4").tobytes()
    got = np.frombuffer(run("pqfeatures", payload), "<i2").astype(np.int64).reshape(-1, 11)
    check("one feature row for each draw", len(got) == len(draws), "%d rows, %d draws" % (len(got), len(draws)))
    worst = [0] * 11
    for (scores, lengths), s in zip(draws, got):
        dur = 15.0 * lengths
        zs = (scores - scores.mean()) / scores.std()
        zd = (dur - dur.mean()) / dur.std()
        want = [np.clip(scores.sum(), -32768, 32767), np.clip(dur.sum(), -32768, 32767),
                scores.mean() * 250 / 32, dur.mean() * 50,
                scores.std() * 250 / 32, np.mean(zs * zd) * 5000, dur.std() * 50,
                np.cbrt(np.mean(zs ** 3)) * 5000, np.cbrt(np.mean(zs ** 2 * zd)) * 5000,
                np.cbrt(np.mean(zs * zd ** 2)) * 5000, np.cbrt(np.mean(zd ** 3)) * 5000]
        for k in range(11):
            worst[k] = max(worst[k], abs(float(s[k]) - float(np.clip(want[k], -32768, 32767))))
    print("  PQ features: worst differences to numpy %s" % ["%.2f" % w for w in worst])
    check("mean and spread of segment scores match numpy (+-1)", worst[2] <= 1 and worst[4] <= 1,
          "mean %.2f, std %.2f" % (worst[2], worst[4]))
    check("sums, duration moments and correlation match numpy", max(worst[:2]) == 0 and worst[3] <= 1
          and worst[6] <= 1 and worst[5] <= 3, str(worst[:7]))
    check("third-order features match numpy's cube roots", max(worst[7:]) <= 8, str(worst[7:]))


def pq_score_checks():
    rng = np.random.default_rng(9)
    sizes, kinds = [9, 6, 2], [0x83, 0x00, 0x01]  # F = 8 features, sigmoid hidden, log-sigmoid outputs
    weights = rng.integers(-127, 128, 6 * 9 + 2 * 6)
    scales = rng.integers(2000, 9000, 8)
    record = (np.array([3] + sizes + kinds + [8], "<i4").tobytes() + scales.astype("<i4").tobytes()
              + np.array([weights.size], "<i4").tobytes() + weights.astype("<i4").tobytes())
    n = 200
    features = rng.integers(-6000, 6000, (n, 8))
    payload = record + np.array([8, n], "<i4").tobytes() + features.astype("<i2").tobytes()
    got = np.frombuffer(run("pqscore", payload), "<i4")
    w1 = weights[:54].reshape(6, 9) * (scales[:6, None] / (512.0 * 127))
    w2 = weights[54:].reshape(2, 6) * (scales[6:, None] / (512.0 * 127))
    x = np.concatenate([features / 4096.0, np.ones((n, 1))], axis=1)
    h = 1 / (1 + np.exp(-np.clip(x @ w1.T, -8, 8)))
    o = 1 / (1 + np.exp(-(h @ w2.T)))
    want = o[:, 1] * 32768 / (o[:, 0] + o[:, 1])
    # The int8 pass holds ln p of each output within 0.13 (see dnn_reference.py), and the
    # probabilities come in steps of 1/1024: the score may lie anywhere the two allow.
    a_low = np.maximum(o[:, 0] * np.exp(-0.13) - 1 / 1024, 0)
    a_high = o[:, 0] * np.exp(0.13) + 1 / 1024
    b_low = np.maximum(o[:, 1] * np.exp(-0.13) - 1 / 1024, 0)
    b_high = o[:, 1] * np.exp(0.13) + 1 / 1024
    low = 32768 * b_low / (a_high + b_low) - 1
    high = 32768 * b_high / np.maximum(a_low + b_high, 1e-12) + 1
    inside = bool(np.all((got >= low) & (got <= high)))
    print("  PQ scores: mean difference to numpy %.1f, worst %.1f of 32768"
          % (float(np.mean(np.abs(got - want))), float(np.max(np.abs(got - want)))))
    check("PQ scores equal numpy's evaluation of the net (within the int8 pass' ln p bound)", inside,
          "outside at %s" % np.nonzero((got < low) | (got > high))[0][:5])


training_checks()
concat_checks()
pq_feature_checks()
pq_score_checks()
correlation_checks()
if failures:
    print("%d failed: %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("all passed")
