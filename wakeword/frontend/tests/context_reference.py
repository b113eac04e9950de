#!/usr/bin/python3
"""Models of the front end run through the session API, checked against numpy and torchaudio.

Usage: context_reference.py WWE_NET WWE_MODEL CORE_TESTS_DIR WORK_DIR

1. Frames -> "window-sliding" (5:5) -> "featfilter-context" -> "acmodel-cdnn" with a seeded
   441-256-256-120 int8 net: the scores equal `wwe-net eval` over windows that numpy stacks
   itself (zero padding, sliding_window_view) bit for bit, and agree with a float64 forward
   pass of the same net within the int8 bound of the net tests. The saved model holds the net
   as "dnn/cAlignedC" with exponent 3 (decoded by the core tests' record decoder).
2. The stacked windows equal sliding_window_view exactly; the delta block equals torchaudio's
   compute_deltas (win_length 5) and the delta-delta block that regression applied twice.
3. switch-dmx, switch-mux and switch-merge equal numpy reshape, split and interleave.
Exits 1 on the first disagreement (77 when torchaudio is missing for part 2).
"""

import json
import os
import subprocess
import sys

import numpy as np

WWE_NET, WWE_MODEL, CORE_TESTS, WORK = sys.argv[1:5]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, CORE_TESTS)
sys.path.insert(0, HERE)
sys.argv = [sys.argv[0], WWE_NET, CORE_TESTS, WORK]  # what dnn_reference reads on import
import cntr_decode  # noqa: E402
import dnn_reference  # noqa: E402

D = 40
failures = []


def tool(*args):
    subprocess.run([str(a) for a in args], check=True)


def path(name):
    return os.path.join(WORK, name)


def build_and_run(name, description, inputs, dumps):
    """Writes the description, builds the model and runs it; returns the dumped arrays."""
    desc = path(name + ".json")
    with open(desc, "w") as f:
        json.dump(description, f)
    model = path(name + ".wwe")
    tool(WWE_MODEL, "build", desc, "-o", model)
    args = [WWE_MODEL, "run", model]
    for channel, array in inputs.items():
        p = path("%s-%s.npy" % (name, channel))
        np.save(p, array)
        args += ["--input", "%s=%s" % (channel, p)]
    out = {}
    for channel, dtype in dumps.items():
        p = path("%s-%s-out.npy" % (name, channel))
        args += ["--dump", "%s=%s:%s" % (channel, p, dtype)]
        out[channel] = p
    tool(*args)
    return model, {c: np.load(p) for c, p in out.items()}


MODELS = []  # (name, description, inputs, dumps) queued for run_models()
RESULTS = {}  # name: its dumped arrays, after run_models()


def later(name, description, inputs, dumps):
    MODELS.append((name, description, inputs, dumps))


def run_models():
    """The queued models as independent parts of one model, built and run once (two tool starts
    for them all): a part's elements and channels carry its name in front. Returns the file."""
    whole = {"inputs": [], "outputs": [], "elements": [], "connections": []}
    inputs, dumps = {}, {}
    for name, description, part_inputs, part_dumps in MODELS:
        whole["inputs"] += [name + c for c in description["inputs"]]
        whole["outputs"] += [name + c for c in description["outputs"]]
        whole["elements"] += [dict(e, name=name + e["name"]) for e in description["elements"]]
        whole["connections"] += [[name + a, name + b] for a, b in description["connections"]]
        inputs.update({name + c: a for c, a in part_inputs.items()})
        dumps.update({name + c: t for c, t in part_dumps.items()})
    model, out = build_and_run("models", whole, inputs, dumps)
    for name, description, part_inputs, part_dumps in MODELS:
        RESULTS[name] = {c: out[name + c] for c in part_dumps}
    return model


def expect(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def windows(frames, before, after):
    """The windows window-sliding shows (slide 1): before zero frames ahead, whole windows."""
    padded = np.concatenate([np.zeros((before, frames.shape[1]), frames.dtype), frames])
    w = np.lib.stride_tricks.sliding_window_view(padded, before + 1 + after, axis=0)
    return w.transpose(0, 2, 1).reshape(w.shape[0], -1)


def context_model(before, after, blocks, scalar, extra_elements=(), extra_connections=(),
                  out_port="fc.feature"):
    return {
        "inputs": ["in"], "outputs": ["out"],
        "elements": [
            {"type": "window-sliding", "name": "ws", "settings": {
                "context-before": before, "context-after": after, "context-slide": 1,
                "element-size-in:0": scalar * D,
                "element-size-out:0": scalar * D * (before + 1 + after)}},
            {"type": "featfilter-context", "name": "fc", "settings": {
                "scalar-size": scalar,
                "config": {"container": "fcontext/def", "frameDim": D, "left": before,
                           "right": after, "blocks": blocks}}},
        ] + list(extra_elements),
        "connections": [["in", "ws.source"], ["ws.context", "fc.feature"]]
        + list(extra_connections) + [[out_port, "out"]],
    }


def record_at(data, name):
    """Decodes the first record of container `name` inside a model file."""
    tag = name.encode() + b"\0\n"
    at = data.index(tag)
    reader = cntr_decode.Reader(data[at + len(tag):])
    return cntr_decode.decode(DEFS, name, reader)


def acoustic_model():
    sizes, kinds, bias = [441, 256, 256, 120], [3, 0, 0, 4], [1, 1, 1, 0]
    net = path("am-net.rec")
    tool(WWE_NET, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(map(str, kinds)),
         "--bias", ",".join(map(str, bias)), "--seed", 1, "--form", "c", "-o", net)
    rng = np.random.default_rng(24)
    frames = np.clip(np.round(rng.normal(0, 1, (60, D)) * 4096), -32768, 32767).astype(np.int16)
    description = context_model(5, 5, [], 2, extra_elements=[
        {"type": "acmodel-cdnn", "name": "am", "settings": {
            "config": {"record": os.path.basename(net)},
            "names": {"container": "nn/descript3", "phones": ["aa", "bb", "cc"]},
            "use-extras": 0}}], extra_connections=[["fc.feature", "am.feature"]],
        out_port="am.state-log-prob")
    later("acmodel", description, {"in": frames}, {"out": "int16"})
    model = yield  # the models run
    out = RESULTS["acmodel"]
    scores = out["out"].reshape(-1, 120)
    stacked = windows(frames, 5, 5)
    expect(scores.shape[0] == 55, "acmodel: one score vector per full window (%d)" % scores.shape[0])

    np.save(path("am-windows.npy"), stacked)
    tool(WWE_NET, "eval", net, path("am-windows.npy"), "--output-type", 0, "-o", path("am-direct.npy"))
    direct = np.load(path("am-direct.npy")).reshape(-1, 120)
    expect(np.array_equal(direct, scores), "acmodel: scores equal wwe-net eval of numpy's windows bit for bit")

    name, values = dnn_reference.decode(DEFS, net)
    net_sizes, net_kinds, matrices = dnn_reference.layers_of(name, values)
    p = dnn_reference.forward(net_sizes, net_kinds, matrices, stacked.astype(np.float64) / 4096, True, None)
    ref_ln = np.log(np.maximum(p, 1e-5))
    # As in the net tests: the fixed-point softmax resolves a unit only above about e^-4 of
    # the largest one, and Q10 values carry one step of 1/1024.
    usable = ref_ln > -4.0
    worst = max(0.0, np.max(np.abs(scores / 1024.0 - ref_ln)[usable]) - 1.0 / 1024)
    expect(worst <= dnn_reference.BOUND_LN["c"],
           "acmodel: float64 forward over numpy's windows within %.3f (largest %.4f)"
           % (dnn_reference.BOUND_LN["c"], worst))

    saved = open(model, "rb").read()
    aligned = record_at(saved, "dnn/cAlignedC")
    expect(aligned[8] == 3, "save: the net is stored as dnn/cAlignedC with exponent %d" % aligned[8])
    expect(b"dnn/cC\0\n" not in saved, "save: no int8 form of the net left in the model")


def stacking_and_deltas():
    rng = np.random.default_rng(5)
    frames = rng.integers(-3000, 3000, (30, D)).astype(np.int16)
    later("stack", context_model(3, 2, [], 2), {"in": frames}, {"out": "int16"})
    # Delta (type 4) over windows of 5: window k is centred on frame k.
    for scalar, dtype in ((4, "float32"), (2, "int16")):
        data = frames.astype(np.float32) if scalar == 4 else frames
        later("delta%d" % scalar, context_model(2, 2, [[4, D, 2, 0]], scalar), {"in": data}, {"out": dtype})
    # Delta-delta (type 0) over windows of 9.
    later("deltadelta", context_model(4, 4, [[0, D, 3, 0]], 4), {"in": frames.astype(np.float32)},
          {"out": "float32"})
    yield  # the models run
    out = RESULTS["stack"]
    expect(np.array_equal(out["out"].reshape(-1, 6 * D), windows(frames, 3, 2)),
           "stacking: windows equal sliding_window_view over zero padding")

    try:
        import torch
        import torchaudio.functional as AF
    except ImportError:
        print("skip  deltas: torchaudio is not installed (python3-torchaudio)")
        return 77
    series = torch.from_numpy(frames.astype(np.float32).T.copy())  # (freq, time)
    delta = AF.compute_deltas(series, win_length=5).numpy().T
    delta2 = AF.compute_deltas(AF.compute_deltas(series, win_length=5), win_length=5).numpy().T
    T = frames.shape[0]

    # Delta (type 4) over windows of 5: window k is centred on frame k.
    for scalar, dtype in ((4, "float32"), (2, "int16")):
        out = RESULTS["delta%d" % scalar]
        got = out["out"].reshape(-1, 2, D)
        centres = np.arange(got.shape[0])
        inner = (centres >= 2) & (centres <= T - 3)
        want = delta[centres[inner]]
        if scalar == 4:
            ok = np.allclose(got[inner, 1], want, rtol=1e-6, atol=1e-3)
        else:
            exact = (frames[centres[inner] + 1].astype(np.int64) - frames[centres[inner] - 1]
                     + 2 * (frames[centres[inner] + 2].astype(np.int64) - frames[centres[inner] - 2]))
            ok = np.array_equal(got[inner, 1], np.fix(exact / 10).astype(np.int16)) and \
                np.all(np.abs(got[inner, 1] - want) < 1)
        expect(ok and np.array_equal(got[inner, 0], frames[centres[inner]].astype(got.dtype)),
               "delta block (%s): equals torchaudio compute_deltas(win_length=5)" % dtype)

    # Delta-delta (type 0) over windows of 9: the regression applied twice, i.e. the kernel
    # (-2..2)/10 convolved with itself.
    kernel = np.convolve([-2, -1, 0, 1, 2], [-2, -1, 0, 1, 2])[::-1]
    expect(list(kernel) == [4, 4, 1, -4, -10, -4, 1, 4, 4],
           "delta-delta kernel: (-2,-1,0,1,2) convolved with itself is (4,4,1,-4,-10,-4,1,4,4)")
    out = RESULTS["deltadelta"]
    got = out["out"].reshape(-1, 3, D)
    centres = np.arange(got.shape[0])
    inner = (centres >= 4) & (centres <= T - 5)
    ok = (np.allclose(got[inner, 1], delta[centres[inner]], rtol=1e-6, atol=1e-3)
          and np.allclose(got[inner, 2], delta2[centres[inner]], rtol=1e-5, atol=1e-3))
    expect(ok, "delta-delta block: delta and torchaudio's regression applied twice")
    return 0


def routing():
    rng = np.random.default_rng(8)
    data = rng.integers(0, 256, 8 * 50 + 3).astype(np.uint8)  # a partial group at the end
    desc = {"inputs": ["in"], "outputs": ["a", "b"],
            "elements": [{"type": "switch-dmx", "name": "x", "settings": {
                "element-size-in:0": 1, "element-size-out:0": 2, "element-size-out:1": 1,
                "stride-out:0": 2, "stride-out:1": 4, "max-chunk": 3}}],
            "connections": [["in", "x.in:0"], ["x.out:0", "a"], ["x.out:1", "b"]]}
    later("dmx", desc, {"in": data}, {"a": "uint8", "b": "uint8"})

    a_mux = rng.integers(0, 256, 2 * 40).astype(np.uint8)
    b_mux = rng.integers(0, 256, 6 * 40).astype(np.uint8)
    desc = {"inputs": ["a", "b"], "outputs": ["out"],
            "elements": [{"type": "switch-mux", "name": "x", "settings": {
                "element-size-in:0": 2, "element-size-in:1": 2, "element-size-out:0": 1,
                "stride-in:0": 1, "stride-in:1": 3}}],
            "connections": [["a", "x.in:0"], ["b", "x.in:1"], ["x.out:0", "out"]]}
    later("mux", desc, {"a": a_mux, "b": b_mux}, {"out": "uint8"})

    a_merge = np.arange(0, 30, dtype=np.int16)
    b_merge = np.arange(100, 130, dtype=np.int16)
    desc = {"inputs": ["a", "b"], "outputs": ["out"],
            "elements": [{"type": "switch-merge", "name": "x", "settings": {"element-size": 2}}],
            "connections": [["a", "x.in:0"], ["b", "x.in:1"], ["x.out:0", "out"]]}
    later("merge", desc, {"a": a_merge, "b": b_merge}, {"out": "int16"})
    yield  # the models run

    out = RESULTS["dmx"]
    groups = data[: (data.size // 8) * 8].reshape(-1, 8)
    first, second = np.split(groups, [4], axis=1)
    expect(np.array_equal(out["a"], first.reshape(-1)) and np.array_equal(out["b"], second.reshape(-1)),
           "switch-dmx: numpy reshape and split")

    want = np.concatenate([a_mux.reshape(-1, 2), b_mux.reshape(-1, 6)], axis=1).reshape(-1)
    expect(np.array_equal(RESULTS["mux"]["out"], want), "switch-mux: numpy interleave of the strides")

    expect(np.array_equal(RESULTS["merge"]["out"], np.stack([b_merge, a_merge], axis=1).reshape(-1)),
           "switch-merge: alternates in:1 and in:0 with the output position (numpy interleave)")


def main():
    global DEFS
    os.makedirs(WORK, exist_ok=True)
    tool(WWE_NET, "defs", "-o", path("defs.json"))
    DEFS = json.load(open(path("defs.json")))
    # Each part queues its models up to its yield; they are built and run as one model, then
    # the parts go on to their checks in order.
    parts = [acoustic_model(), stacking_and_deltas(), routing()]
    for part in parts:
        next(part)
    model = run_models()
    skipped = 0
    for part in parts:
        try:
            part.send(model)
        except StopIteration as done:
            skipped = skipped or done.value or 0
    if failures:
        return 1
    return skipped


if __name__ == "__main__":
    sys.exit(main())
