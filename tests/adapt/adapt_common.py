"""What the adaptation test scripts share: the fixtures' manifests, the checks that let a script
run, and phrases said by an espeak-ng voice at 16 kHz."""
import os
import shutil
import subprocess


def run(*args, timeout=600):
    """Runs a program with its output captured."""
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout)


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
    """`text` said by `voice` at `rate` (wwe-speak), padded by 0.4 s and resampled to 16 kHz."""
    raw = wav + ".raw.wav"
    result = run(speak, "--voice", voice, "--rate", rate, "--text", text, "-o", raw)
    if result.returncode != 0:
        raise RuntimeError("wwe-speak failed: " + result.stderr)
    subprocess.run(["sox", raw, "-r", "16000", "-b", "16", wav, "pad", "0.4", "0.4"], check=True)
    os.remove(raw)
    return wav
