"""What the adaptation test scripts share: the fixtures' manifests, the checks that let a script
run, and phrases said by an espeak-ng voice at 16 kHz."""
import os
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor


def run(*args, timeout=600):
    """Runs a program with its output captured."""
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout)


def run_batch(program, calls, timeout=600):
    """Every argument list of `calls` run by one `wwe-adapt batch` process, in order, each as its
    own invocation runs it: a subprocess.CompletedProcess of each. Raises when the batch itself
    fails (a run that crashed it, or a sanitizer's report at its end)."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write("".join("\t".join(map(str, args)) + "\n" for args in calls))
        f.flush()
        done = run(program, "batch", f.name, timeout=timeout * max(1, len(calls)))
    outs = re.split(r"^@@ run \d+\n", done.stdout, flags=re.M)[1:]
    errs = re.split(r"^@@ run \d+\n", done.stderr, flags=re.M)[1:]
    statuses = [re.search(r"^@@ exit (-?\d+)\n\Z", out, re.M) for out in outs]
    if done.returncode != 0 or len(outs) != len(calls) or len(errs) != len(calls) or None in statuses:
        raise RuntimeError("%s batch: status %d, %d of %d runs ended\n%s" % (
            program, done.returncode, len(outs), len(calls), done.stderr[-4000:]))
    return [subprocess.CompletedProcess([program, *map(str, args)], int(status.group(1)), out[:status.start()], err)
            for args, out, err, status in zip(calls, outs, errs, statuses)]


def manifest(path):
    """The "<key> <value>" lines of a fixture's manifest file as a dict."""
    entries = {}
    with open(path) as f:
        for line in f:
            key, _, rest = line.strip().partition(" ")
            entries[key] = rest
    return entries


def missing(manifest_path):
    """Why a script cannot run (its fixture made nothing, or sox is absent), or None."""
    if not os.path.exists(manifest_path):
        return "the fixture made nothing (%s is missing)" % os.path.basename(manifest_path)
    if shutil.which("sox") is None:
        return "sox is not installed"
    return None


def say(speak, voice, rate, text, wav):
    """`text` said by `voice` at `rate` (wwe-speak), padded by 0.4 s and resampled to 16 kHz (sox -R:
    the same dither in every run)."""
    raw = wav + ".raw.wav"
    result = run(speak, "--voice", voice, "--rate", rate, "--text", text, "-o", raw)
    if result.returncode != 0:
        raise RuntimeError("wwe-speak failed: " + result.stderr)
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-b", "16", wav, "pad", "0.4", "0.4"], check=True)
    os.remove(raw)
    return wav


def speak_batch(speak, takes, workers=2):
    """Every take (voice, rate, pitch, text, wav) said by wwe-speak --batch into `wav`, the takes
    split over `workers` runs at once (each run one sanitised process start for many takes); the
    label lines ("rate ..." and the phonemes) of each wav as {wav: [line, ...]}."""
    takes = list(takes)
    chunks = [takes[k::workers] for k in range(workers) if takes[k::workers]]

    def batch(chunk):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            for voice, rate, pitch, text, wav in chunk:
                f.write("%s\t%d\t%d\t%s\t%s\n" % (voice, rate, pitch, text, wav))
            f.flush()
            result = run(speak, "--batch", f.name)
        if result.returncode != 0:
            raise RuntimeError("wwe-speak failed: " + result.stderr)
        labels, current = {}, None
        for line in result.stdout.splitlines():
            if line.startswith("file "):
                current = labels.setdefault(line[5:], [])
            elif current is not None:
                current.append(line)
        return labels

    labels = {}
    with ThreadPoolExecutor(max_workers=max(1, len(chunks))) as pool:
        for part in pool.map(batch, chunks):
            labels.update(part)
    return labels


def say_all(speak, takes, workers=2):
    """Every take (voice, rate, pitch, text, wav) as `say` makes it (padded by 0.4 s, 16 kHz, the
    same dither in every run), through one wwe-speak --batch a worker; the label lines of each raw
    take as {wav: [line, ...]}."""
    takes = list(takes)
    raw = speak_batch(speak, [(v, r, p, t, wav + ".raw.wav") for v, r, p, t, wav in takes], workers)

    def pad(wav):
        subprocess.run(["sox", "-R", wav + ".raw.wav", "-r", "16000", "-b", "16", wav, "pad", "0.4", "0.4"],
                       check=True)
        os.remove(wav + ".raw.wav")
    with ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(pad, [take[4] for take in takes]))
    return {wav: raw[wav + ".raw.wav"] for _, _, _, _, wav in takes}
