"""The acoustic models' shared pieces: the engine's filter bank over a corpus, the net's context
window, the float forward pass, the trainer's job and sets, quantising, and the model's chain.

Both acoustic models use them: the tests' keyword model (keyword_model.py) and the wake word's
phone model (phone_model.py). Frames are 10 ms of the engine's 40-channel filter bank; the net
sees every frame within 5 of the centre and every third frame back to 30 before it.
"""
import os
import re

import numpy as np

from common import NO_LEAK_CHECK, batches, tool

RATE = 16000
C, LEFT, RIGHT = 40, 30, 5
# Window offsets the net sees: the near frames all, the far past every third.
OFFSETS = [o for o in range(-LEFT, RIGHT + 1) if o >= -5 or o % 3 == 0]
SUBFRAMES = sum(1 << (o + LEFT) for o in OFFSETS)
SEPARATOR = 0xfffe  # a label between utterances: the trainer's windows do not cross it


class Bench:
    """The tools and the work directory of one run."""

    def __init__(self, check, train, net, work):
        self.check, self.train_tool, self.net_tool, self.work = check, train, net, work

    def path(self, name):
        return os.path.join(self.work, name)

    def fbank_configs(self, plain, normed=None, norm=None):
        """The plain filter bank's record, and with the normalisation `norm` (norm.u16) the
        normalised one's."""
        tool(self.check, "fbank-config", "bins", C, 20, 7600, 25, 10, plain)
        if normed:
            tool(self.check, "fbank-norm-config", "bins", C, 20, 7600, 25, 10, norm, normed)

    def fbanks(self, config, names):
        """Each recording's (<name>.i16 in the work directory) filter-bank frames and logs."""
        batches([self.check, "batch"], (" ".join(["fbank", config] + [self.path(n + e) for e in (
            ".i16", ".frames.i16", ".logs.i16", ".energy.i16")]) for n in names), env=NO_LEAK_CHECK)
        return [(np.fromfile(self.path(n + ".frames.i16"), np.int16).reshape(-1, C),
                 np.fromfile(self.path(n + ".logs.i16"), np.int16).reshape(-1, C)) for n in names]

    def normalisation(self, logs):
        """norm.u16 from filter-bank logs: feature = scale (log - offset) / 4096 in Q12, with
        offset = mean and scale = 4096^2 / std, so that the features have unit variance."""
        mean, std = logs.mean(0), logs.std(0) + 1.0
        offsets = np.clip(np.round(mean), 0, 65535).astype(np.uint16)
        scales = np.clip(np.round(4096.0 * 4096.0 / std), 1, 65535).astype(np.uint16)
        np.concatenate([offsets, scales]).tofile(self.path("norm.u16"))
        return self.path("norm.u16")

    def write_set(self, key, utterances):
        """Frames and labels of (features, labels) pairs, a separator after each; the labels."""
        values, labels = [], []
        for features, label in utterances:
            values += [features, np.zeros((1, C), np.float32)]
            labels += [label, np.array([SEPARATOR], np.uint16)]
        np.concatenate(values).tofile(self.path(key + ".f32"))
        labels = np.concatenate(labels)
        labels.tofile(self.path(key + ".labels"))
        return labels

    def train(self, name, sizes, kinds, training, dev, balance, epochs, lr, seed=3, start=None, workers=1,
              masks=(0.2, 0.2)):
        """The engine's trainer over the sets `training` and `dev` (write_set keys); the weights
        go to <name>.f32. Returns the best cross-validation frame accuracy (%)."""
        job = ["sizes=" + ",".join(map(str, sizes)), "kinds=" + ",".join(map(str, kinds)),
               "weights=" + start if start else "seed=%d" % seed,
               "out=" + self.path(name + ".f32"), "frames=" + self.path(training + ".f32"),
               "labels=" + self.path(training + ".labels"), "dim=%d" % C,
               "cv_frames=" + self.path(dev + ".f32"), "cv_labels=" + self.path(dev + ".labels"),
               "left=%d" % LEFT, "right=%d" % RIGHT, "subframes=%d" % SUBFRAMES,
               "balance=" + ",".join(map(str, balance)),
               "flags=1", "epochs=%d" % epochs, "lr=%g" % lr, "decay=0.5", "momentum=0.9", "batch=32",
               "keep_best=1", "time_mask=%g" % masks[0], "freq_mask=%g" % masks[1], "device=CPUx%d" % workers,
               "verbosity=1"]
        with open(self.path(name + ".job"), "w") as f:
            f.write("\n".join(job) + "\n")
        log = tool(self.train_tool, "train", self.path(name + ".job"))
        epochs = re.findall(r"^\s*(\d+) ([\d.]+) \d+ ([\d.]+)% ([\d.]+)", log.replace("\r", "\n"), re.M)
        for e in epochs:
            print("%s epoch %s: cross-validation accuracy %s %%" % (name, e[0], e[2]), flush=True)
        return max(float(e[2]) for e in epochs) if epochs else 0.0

    def quantise(self, sizes, kinds, weights, out):
        """The float net quantised to int8 by wwe-net, in the form the acoustic model element loads."""
        tool(self.net_tool, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(str(k & 7) for k in kinds),
             "--bias", ",".join(str(k >> 7) for k in kinds), "--weights", weights, "--form", "c", "-o", out)


def net_shape(outputs, hidden, layers=2):
    """Layer sizes (a bias input each) and kinds of a net of `layers` sigmoid hidden layers over
    the window, with `outputs` softmax outputs."""
    return ([C * len(OFFSETS) + 1] + [hidden + 1] * layers + [outputs + 1],
            [0x83] + [0x80] * layers + [4])


def layers(weights, sizes):
    """A float net's weight matrices, one a layer (rows x inputs, the bias input last)."""
    at, out = 0, []
    for l in range(1, len(sizes)):
        rows = sizes[l] - (0 if l + 1 == len(sizes) else 1)
        out.append(weights[at:at + rows * sizes[l - 1]].reshape(rows, sizes[l - 1]))
        at += rows * sizes[l - 1]
    if at != len(weights):
        raise ValueError("%d weights for a net of sizes %s" % (len(weights), sizes))
    return out


def read_norm(path):
    """norm.u16's offsets and scales (see Bench.normalisation)."""
    v = np.fromfile(path, np.uint16).astype(np.float64)
    return v[:C], v[C:]


def onto_norm(first, own, norm):
    """A first layer trained on features normalised by `own`, taking features normalised by
    `norm` instead: feature_own = feature * own scale / scale + (offset - own offset) own scale / 4096^2."""
    (offset, scale), (own_offset, own_scale) = norm, own
    taps = (first.shape[1] - 1) // C
    ratio = np.tile(own_scale / scale, taps)
    shift = np.tile((offset - own_offset) * own_scale / 4096.0 ** 2, taps)
    w = first.astype(np.float64)
    return np.hstack([w[:, :-1] * ratio, (w[:, -1] + w[:, :-1] @ shift)[:, None]]).astype(np.float32)


def side_by_side(nets, norms, outputs, hidden):
    """One net of two-hidden-layer nets of `hidden` units each (float weights, each trained on
    features normalised by its norm in `norms`), taking the first one's features: their hidden
    layers side by side, the second block-diagonal, and outputs whose inputs are the mean of the
    nets' (so the softmax is their posteriors' normalised geometric mean). Returns the weights
    and the sizes."""
    parts = [layers(w, net_shape(outputs, hidden)[0]) for w in nets]
    for p, norm in zip(parts[1:], norms[1:]):
        p[0] = onto_norm(p[0], norm, norms[0])
    n, width = len(parts), hidden * len(parts)
    first = np.vstack([p[0] for p in parts])
    second = np.zeros((width, width + 1), np.float32)
    top = np.zeros((outputs + 1, width + 1), np.float32)
    for k, (_, w2, w3) in enumerate(parts):
        at = slice(k * hidden, (k + 1) * hidden)
        second[at, at], second[at, -1] = w2[:, :-1], w2[:, -1]
        top[:, at] = w3[:, :-1] / n
        top[:, -1] += w3[:, -1] / n
    return np.concatenate([first.ravel(), second.ravel(), top.ravel()]), net_shape(outputs, width)[0]


def windows(features):
    """The net's input rows for one utterance, as the trainer assembles them (zeros beyond it)."""
    padded = np.concatenate([np.zeros((LEFT, C), np.float32), features, np.zeros((RIGHT, C), np.float32)])
    n = len(features)
    return np.hstack([padded[LEFT + o:LEFT + o + n] for o in OFFSETS] + [np.ones((n, 1), np.float32)])


def posteriors(weights, sizes, x):
    """The float net's softmax outputs (sigmoid hidden layers with a bias input each)."""
    *hidden, top = layers(weights, sizes)
    for w in hidden:
        z = x @ w.T
        x = np.hstack([1.0 / (1.0 + np.exp(-z)), np.ones((len(z), 1), np.float32)])
    z = x @ top.T
    z = np.exp(z - z.max(1, keepdims=True))
    return z / z.sum(1, keepdims=True)


def frame_centres(count):
    """Each frame's centre in seconds (25 ms frames every 10 ms)."""
    return (np.arange(count) * 160 + 200) / RATE


def frame_labels(said_phones, factor, count, classes):
    """Each frame's class: the phone (class, start s, end s) spoken at its centre, its times
    scaled by `factor` (a recording played slower or faster); else the background class."""
    labels = np.full(count, len(classes), np.uint16)
    centres = frame_centres(count)
    for cls, start, end in said_phones:
        labels[(centres >= start * factor) & (centres < end * factor)] = classes.index(cls)
    return labels


def description(classes):
    """The acoustic model: feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn,
    over records fbank-norm.rec and net-c.rec; outputs: the classes, then the background."""
    W = LEFT + RIGHT + 1
    return {
        "inputs": ["in"], "outputs": ["out"],
        "elements": [
            {"type": "feature-fbank", "name": "fb", "settings": {"config": {"record": "fbank-norm.rec"},
                                                                  "use-log-energy": 0}},
            {"type": "window-sliding", "name": "ws", "settings": {
                "context-before": LEFT, "context-after": RIGHT, "context-slide": 1,
                "element-size-in:0": 2 * C, "element-size-out:0": 2 * C * W}},
            {"type": "featfilter-context", "name": "fc", "settings": {
                "scalar-size": 2, "config": {"container": "fcontext/def", "frameDim": C, "left": LEFT,
                                             "right": RIGHT, "blocks": [[1, C, len(OFFSETS), SUBFRAMES]]}}},
            {"type": "acmodel-cdnn", "name": "am", "settings": {
                "config": {"record": "net-c.rec"},
                "names": {"container": "nn/descript3", "phones": classes + ["sil"]}, "use-extras": 0}}],
        "connections": [["in", "fb.audio-pcm"], ["fb.feature", "ws.source"], ["ws.context", "fc.feature"],
                        ["fc.feature", "am.feature"], ["am.state-log-prob", "out"]]}


def tapped(model):
    """The model with its feature stream duplicated to a second output ("feat", by chan-dup):
    one session run gives the scores and the float net's input."""
    model["outputs"] = model["outputs"] + ["feat"]
    model["elements"].insert(1, {"type": "chan-dup", "name": "tap",
                                 "settings": {"element-size": 2 * C, "max-chunk": 16}})
    model["connections"] = [c for c in model["connections"] if c[0] != "fb.feature"] + [
        ["fb.feature", "tap.source:0"], ["tap.sink:0", "ws.source"], ["tap.sink:1", "feat"]]
    return model


def peak_centre(posterior):
    """Where a posterior peaks: the middle of the run of frames around its maximum that stay at
    half of it or more. Near 1 the quantised posterior holds its largest value over a plateau,
    often from the frame before the phone's labelled start, so the first maximum alone would
    say more about quantisation than about the phone."""
    top = int(np.argmax(posterior))
    high = posterior >= posterior[top] / 2
    a, b = top, top
    while a > 0 and high[a - 1]:
        a -= 1
    while b + 1 < len(posterior) and high[b + 1]:
        b += 1
    return (a + b) // 2
