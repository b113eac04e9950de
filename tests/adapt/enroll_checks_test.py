#!/usr/bin/python3
"""wwe-adapt check through the whole road (WAV, enrollment, checks) on the fixture's task
variants with a device's thresholds (enroll-params.txt), three held-out voices.

- Full check (level 0) of the EFT task, one user a recording: the clean recordings pass all
  twelve checks; vol 0.003 fails energy-min, gain 30 (clipped) clipping, the lead silence
  trimmed silence-begin, white noise at 0 dB snr.
- The 300 ms pause spliced between the words: the EFT task's search has no pause between its
  words, so the spot finds the phrase after the pause only and the pause falls outside the kept
  frames; that recording fails the recognition checks there (poor-rec-limit), not
  silence-in-phrase. On the UDT task, whose phrase spans the energy end points, it fails
  silence-in-phrase in a full check beside the clean recording, which passes everything.
- The quick check of each bare recording through the public call (quick check 0, level 1) on the
  UDT task: the clean ones pass all twelve, each variant fails its own check.
- Level 4 passes everything unmeasured.

  enroll_checks_test.py <wwe-adapt> <recordings directory>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from enroll_tool import CHECKS, Tool  # noqa: E402

OWN_CHECK = {"quiet": "energy-min", "clipped": "clipping", "trimmed": "silence-begin", "noisy": "snr",
             "gap": "silence-in-phrase"}
FULL_KINDS = ("clean", "quiet", "clipped", "trimmed", "noisy")


def failed(entry):
    return [name for name in CHECKS if not entry["checks"][name]["pass"]]


def line(label, entry):
    return "%-34s %s" % (label, " ".join("%s=%g%s" % (name, c["value"] / c["B"], "" if c["pass"] else "!")
                                         for name, c in entry["checks"].items()))


def main():
    tool = Tool(*sys.argv[1:3])
    m = tool.manifest
    failures = []

    def expect(label, entry, kind):
        print(line(label, entry))
        got = failed(entry)
        if len(entry["checks"]) != len(CHECKS):
            failures.append("%s: %d checks" % (label, len(entry["checks"])))
        elif kind == "clean" and got:
            failures.append("%s: the clean recording fails %s" % (label, got))
        elif kind != "clean" and OWN_CHECK[kind] not in got:
            failures.append("%s: passes %s (fails %s)" % (label, OWN_CHECK[kind], got))

    # Every check first, in one wwe-adapt process; the results in the same order below.
    calls = []
    for fault in m["faults"]:
        voice = fault["voice"]
        for kind in FULL_KINDS:
            calls.append(("check", m["tasks"]["clean"], "--user", voice, fault[kind]))
        calls.append(("check", m["tasks"]["clean"], "--user", voice, fault["gap"]))
        calls.append(("check", m["tasks"]["udt"], "--user", "user", fault["clean"], fault["gap"]))
        calls.append(("check", m["tasks"]["udt"], "--quick", 0, fault["clean"], *[fault[k] for k in OWN_CHECK]))
    calls.append(("check", m["tasks"]["clean"], "--user", "ann", "--level", 4, m["faults"][0]["quiet"]))
    results = iter(tool.json_all(calls))

    for fault in m["faults"]:
        # Full checks on the EFT task.
        for kind in FULL_KINDS:
            name = fault[kind]
            entry = next(results)["enrollments"][0]
            expect("EFT full " + name, entry, kind)
        gap = next(results)["enrollments"][0]
        print(line("EFT full " + fault["gap"], gap))
        if "poor-rec-limit" not in failed(gap):
            failures.append("EFT %s: the pause left recognition unharmed: %s" % (fault["gap"], failed(gap)))

        # A full UDT check of the clean recording and the one with the pause.
        both = next(results)["enrollments"]
        expect("UDT full " + fault["clean"], both[0], "clean")
        expect("UDT full " + fault["gap"], both[1], "gap")

        # The quick check of the bare recordings.
        quick = next(results)["recordings"]
        for kind, entry in zip(["clean"] + list(OWN_CHECK), quick):
            expect("quick " + entry["file"], entry, kind)

    everything = next(results)
    checks = everything["enrollments"][0]["checks"]
    if not all(c["pass"] and c["value"] == c["A"] == c["B"] == 1 for c in checks.values()) or everything["quality"]:
        failures.append("level 4: %s" % everything)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
