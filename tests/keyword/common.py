"""Helpers shared by the keyword model's end-to-end scripts."""
import os
import re
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor


# For the many short runs of corpus tools (speech, features): a sanitizer tree's leak check at exit
# takes a third of each; their own tests keep it.
NO_LEAK_CHECK = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))


def in_dir(work):
    """A function that names files inside `work`."""
    return lambda name: os.path.join(work, name)


def tool(*args, env=None):
    """Runs a program (in `env` if given); its standard output, or RuntimeError with everything
    it printed."""
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


def batches(command, lines, env=None):
    """Runs `command LIST` (a tool's batch form) over `lines` (one job a line) in as many processes as
    there are processors, each with its share of the lines; a corpus then pays a sanitizer tree's
    process start a processor instead of a job. Returns each process's output with the lines it
    ran, as [(lines, stdout)]."""
    lines = list(lines)
    n = max(1, min(len(lines), len(os.sched_getaffinity(0))))
    shares = [lines[k::n] for k in range(n)]

    def one(k):
        fd, name = tempfile.mkstemp(prefix="batch-", suffix=".txt")
        try:
            with os.fdopen(fd, "w") as f:
                f.write("".join(l + "\n" for l in shares[k]))
            return shares[k], tool(*command, name, env=env)
        finally:
            os.unlink(name)

    with ThreadPoolExecutor(max_workers=n) as pool:
        return list(pool.map(one, range(n)))


def speak_all(speak, items, env=NO_LEAK_CHECK):
    """wwe-speak (or wwe-oracle) over (voice, rate, pitch, output, text) items: each item's output lines ("rate
    <Hz>" and its phones), in the order of the items."""
    said = {}
    lines = ("\t".join(map(str, (voice, rate, pitch, text, output))) for voice, rate, pitch, output, text in items)
    for _, out in batches([speak, "--batch"], lines, env=env):
        parts = re.split(r"^file (.*)\n", out, flags=re.M)
        said.update(zip(parts[1::2], parts[2::2]))
    return [said[str(i[3])] for i in items]


def espeak_takes(speak, items):
    """speak_all over (voice, rate, pitch, raw wave, text) items, each raw wave removed once read:
    its samples at 16 kHz (floats, no padding) and its phones [(class, start s, end s)]."""
    import scipy.io.wavfile
    import scipy.signal
    import phones
    out = []
    for (voice, _, _, raw, _), lines in zip(items, speak_all(speak, items)):
        rate, x = scipy.io.wavfile.read(raw)
        os.remove(raw)
        x = x.astype(float) if rate == 16000 else scipy.signal.resample_poly(x.astype(float), 16000, rate)
        said = []
        for line in lines.splitlines()[1:]:
            name, a, b = line.split()
            cls = phones.espeak_class(name, voice)
            if cls is not None:
                said.append((cls, int(a) / 1000, int(b) / 1000))
        out.append((x, said))
    return out


def run_all(model_tool, model, runs):
    """wwe-model run over `model` for each run (its --input and --dump options, a list): what
    each run printed, in the order of the runs."""
    printed = {}
    lines = [" ".join(map(str, r)) for r in runs]
    for share, out in batches([model_tool, "run", model, "--batch"], lines):
        # Each run's print follows "batch <its line number in the share>".
        parts = re.split(r"^batch (\d+)\n", out, flags=re.M)
        for number, text in zip(parts[1::2], parts[2::2]):
            printed[share[int(number) - 1]] = text
    return [printed[l] for l in lines]
