#!/usr/bin/python3
"""The mixer's band equaliser designs, printed by mixer-probe, checked with scipy.signal.

Usage: mixer_probe_test.py <path of mixer-probe>

- every filter of a band's 81-filter table: freqz finds its gain G at the centre (within 0.1 dB:
  the Chebyshev type 1 and elliptic designs of even order sit at the band-edge gain there), the
  band-edge gain at the exact band edges, the reference 0 dB far away, and all poles inside the
  unit circle;
- lfilter over the printed sections reproduces the probe's impulse response;
- 0 dB and dropped or unusable bands pass an impulse unchanged; the mixer's band rule.
"""
import json
import subprocess
import sys

import numpy as np
from scipy import optimize, signal

PROBE = sys.argv[1]
DESIGNS = ("butterworth", "chebyshev1", "chebyshev2", "elliptic")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def probe_all(arg_lists):
    """One mixer-probe run over all the probes (its batch form): their results in order."""
    lines = "".join(" ".join(args) + "\n" for args in arg_lists)
    out = subprocess.run([PROBE, "--batch"], input=lines, check=True, capture_output=True, text=True).stdout
    results = [json.loads(line) for line in out.splitlines()]
    if len(results) != len(arg_lists):
        raise AssertionError(f"{len(results)} results for {len(arg_lists)} probes")
    return results


class Probes:
    """Probes asked for first and checked once the one run has answered them all."""

    def __init__(self):
        self.asked = []

    def ask(self, args, then):
        self.asked.append((list(args), then))

    def answer(self):
        for (_, then), r in zip(self.asked, probe_all([args for args, _ in self.asked])):
            then(r)


def band_edges(rate, low, centre, high):
    """The frequencies (rad/sample) the band-pass transformation maps to the prototype's edges."""
    w0 = 2 * np.pi * centre / rate
    wb = np.tan(np.pi * (high - low) / rate)
    c0 = np.cos(w0)
    f = lambda w, side: (c0 - np.cos(w)) / np.sin(w) - side * wb
    return w0, optimize.brentq(f, 1e-9, w0, args=(-1,)), optimize.brentq(f, w0, np.pi - 1e-9, args=(1,))


def response_db(sections, w):
    h = np.ones(len(w), complex)
    for s in sections:
        h *= signal.freqz(s["b"], s["a"], worN=w)[1]
    return 20 * np.log10(np.abs(h))


def cascade(sections, x):
    for s in sections:
        x = signal.lfilter(s["b"], s["a"], x)
    return x


def check_table(probes, design, rate, centre, width):
    probes.ask(["--design", design, "--centre", str(centre), "--width", str(width), "--rate", str(rate),
                "--all-gains", "--samples", "1"], lambda r: table_checks(r, design, rate, centre, width))


def table_checks(r, design, rate, centre, width):
    band = r["band"]
    check(r["usable"] and len(r["filters"]) == 81, f"{design}: 81 filters")
    w0, w1, w2 = band_edges(rate, band["low"], band["centre"], band["high"])
    far = [2 * np.pi * centre / 10 / rate, min(np.pi * 0.95, 10 * w0)]
    for f in r["filters"]:
        g, gb, sections = f["gain_db"], f["bandwidth_gain_db"], f["sections"]
        tag = f"{design} {rate} Hz {centre}/{width} at {g} dB"
        if g == 0:
            check(sections == [{"b": [1, 0, 0, 0, 0], "a": [1, 0, 0, 0, 0]}], tag + ": one pass-through section")
            continue
        db = response_db(sections, [w0, w1, w2] + far)
        check(abs(db[0] - g) <= 0.1 + 1e-6, f"{tag}: centre {db[0]:.4f} dB")
        check(np.all(np.abs(db[1:3] - gb) < 0.01), f"{tag}: edges {db[1:3]} dB, want {gb}")
        check(np.all(np.abs(db[3:]) <= 0.1 + 1e-6), f"{tag}: far away {db[3:]} dB")
        radii = [np.max(np.abs(np.roots(s["a"]))) for s in sections]
        check(max(radii) < 1, f"{tag}: pole radius {max(radii)}")


def check_impulse(probes, design, gain):
    probes.ask(["--design", design, "--centre", "1000", "--width", "200", "--gain", str(gain), "--samples", "24000"],
               lambda r: impulse_checks(r, design, gain))


def impulse_checks(r, design, gain):
    x = np.zeros(24000)
    x[0] = 1
    ours = np.array(r["impulse"])
    err = np.max(np.abs(cascade(r["sections"], x) - ours))
    check(err < 1e-9, f"{design} at {gain} dB: lfilter differs by {err}")
    check(np.max(np.abs(ours[-2000:])) < 1e-9, f"{design} at {gain} dB: impulse response decays")


def check_pass_through(probes, args, what, then=lambda r: None):
    def checks(r):
        check(r["impulse"] == [1.0] + [0.0] * 63, what + ": impulse unchanged")
        then(r)
    probes.ask(list(args) + ["--samples", "64"], checks)


def main():
    probes = Probes()
    for design in DESIGNS:
        check_table(probes, design, 48000, 1000, 200)
        check_table(probes, design, 16000, 3000, 1500)
        for gain in (-12, 3, 6, 40):
            check_impulse(probes, design, gain)
        check_pass_through(probes, ["--design", design, "--gain", "0"], design + " at 0 dB",
                           lambda r, design=design: check(r["sections"] == [{"b": [1, 0, 0, 0, 0], "a": [1, 0, 0, 0, 0]}],
                                                          design + ": 0 dB section"))

    check_pass_through(probes, ["--centre", "100", "--width", "300", "--gain", "12"], "band 100/300",
                       lambda r: check(r["band"] is None, "band 100/300 is dropped"))
    probes.ask(["--centre", "1000", "--width", "200"], lambda r: check(
        r["band"] == {"low": 900.0, "centre": 1000.0, "high": 1100.0}, f"band 1000/200 gives {r['band']}"))
    probes.ask(["--centre", "150", "--width", "300"], lambda r: check(
        r["band"] == {"low": 0.0, "centre": 150.0, "high": 300.0}, f"band 150/300 gives {r['band']}"))
    # Bands the transformation cannot map are left without filters and passed over.
    for centre, width in ((30000, 200), (20000, 30000), (1000, 0)):
        check_pass_through(probes, ["--centre", str(centre), "--width", str(width), "--gain", "6"],
                           f"band {centre}/{width}",
                           lambda r, centre=centre, width=width: check(
                               not r["usable"] and r["sections"] == [], f"band {centre}/{width} has no filters"))
    # A gain between whole dB takes the nearest filter of the table.
    chosen = {}
    probes.ask(["--design", "elliptic", "--all-gains", "--samples", "1"], lambda r: chosen.update(table=r["filters"]))
    probes.ask(["--design", "elliptic", "--gain", "2.6", "--samples", "1"], lambda r: check(
        r["sections"] == chosen["table"][43]["sections"], "2.6 dB selects the 3 dB filter"))
    probes.answer()

    rejected = subprocess.run([PROBE, "--design", "bessel"], capture_output=True)
    check(rejected.returncode != 0, "an unknown design is refused")

    if failures:
        print(len(failures), "failures")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
