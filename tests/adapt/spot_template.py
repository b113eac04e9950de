"""A spotting model for wwe-adapt spot-compare: the keyword model's front end (its filter bank, or
another) around a task's net, names and search, with the bin-level settings the adapted-model
loader writes: the elements the loader addresses by name, a callback published as "^spot"."""
import json
import os
import subprocess


def build(model_tool, keyword_dir, out_stem, net, names, search, context=None, fbank=None):
    """Writes <out_stem>.json and builds <out_stem>.wwe with wwe-model; `context` is (left, right,
    mask) of the task's context window (the keyword model's by default). Returns the .wwe path."""
    keyword = lambda name: os.path.join(keyword_dir, name)  # noqa: E731
    with open(keyword("keyword.json")) as f:
        front = {e["type"]: e["settings"] for e in json.load(f)["elements"]}
    window, ctx = dict(front["window-sliding"]), dict(front["featfilter-context"])
    if context is not None:
        left, right, mask = context
        block = list(ctx["config"]["blocks"][0])
        block[2], block[3] = bin(mask).count("1"), mask
        ctx["config"] = dict(ctx["config"], left=left, right=right, blocks=[block])
        frame = window["element-size-in:0"]
        window.update({"context-before": left, "context-after": right, "element-size-out:0": frame * (left + right + 1)})
    fex = dict(front["feature-fbank"], config={"record": fbank or keyword(front["feature-fbank"]["config"]["record"])})
    elements = [
        {"type": "feature-fbank", "name": "fex", "settings": fex},
        {"type": "window-sliding", "name": "ctx", "settings": window},
        {"type": "featfilter-context", "name": "mod", "settings": ctx},
        {"type": "acmodel-cdnn", "name": "net", "settings": {
            "config": {"record": net}, "names": {"record": names}, "use-extras": 1, "garbage": 0, "any": 0, "nota": 0}},
        {"type": "decoder-spotter", "name": "search", "settings": {
            "config": {"record": search}, "abs-beam": 200.0, "rel-beam": 1000.0,
            "short-penalty": 0.5, "long-penalty": 0.5, "delay": 300, "score-offset": 0.0, "use-state-mask": 0}},
        {"type": "spotfilter-callback", "name": "cb", "settings": {"pass-through": 0}}]
    chain = ["in", "fex.audio-pcm", "fex.feature", "ctx.source", "ctx.context", "mod.feature", "mod.feature",
             "net.feature", "net.state-log-prob", "search.state-log-prob", "search.spot-result", "cb.spot-result",
             "cb.spot-result", "out"]
    maps = [{"name": "delay", "setting": "delay", "targets": ["search.delay"]},
            {"name": "score-offset", "setting": "score-offset", "targets": ["search.score-offset"]},
            {"name": "operating-point", "setting": "operating-point", "targets": ["search.operating-point"]},
            {"name": "default-operating-point", "setting": "operating-point:0"},
            {"name": "epq-min-snr", "setting": "min-snr"}, {"name": "epq", "setting": "config-int32"},
            {"name": "sv-threshold", "setting": "config-double"},
            {"name": "samples-per-second", "setting": "sample-rate"},
            {"name": "^spot", "setting": "callback", "targets": ["cb.callback"]}]
    description = {"inputs": ["in"], "outputs": ["out"], "elements": elements,
                   "connections": [chain[k:k + 2] for k in range(0, len(chain), 2)], "maps": maps,
                   "settings": {"default-operating-point": 0, "samples-per-second": 16000}}
    with open(out_stem + ".json", "w") as f:
        json.dump(description, f)
    done = subprocess.run([model_tool, "build", out_stem + ".json", "-o", out_stem + ".wwe"], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError("wwe-model build: " + done.stderr)
    return out_stem + ".wwe"
