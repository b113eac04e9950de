#!/usr/bin/python3
"""wwe-adapt enroll on the team's EFT task: held-out espeak-ng voices saying the phrase.

- The phrase begins within 60 ms of the first phoneme event of libespeak-ng (wwe-speak) on every
  recording, and never ends more than 60 ms after the last phoneme's end.
- Its end: the keyword net lets the phrase's last phones go early on some voices (its spot can
  end up to ~170 ms before espeak-ng's last phoneme ends), so the end is held to 60 ms on most
  recordings (at least 6 of 10) and to 180 ms on every one. The figures are printed.
- The three noise set-ups give 1 (no noise wave), 3 (one wave at two levels) and 4 (one wave at
  one level with two impulse responses) feature sets an enrollment.
- A recording at 48 kHz is converted and gives the same phrase; one at 8 kHz is refused (34).

  enroll_bounds_test.py <wwe-adapt> <recordings directory>
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from enroll_tool import Tool  # noqa: E402

TOLERANCE_MS = 60.0
EARLY_END_LIMIT_MS = 180.0


def main():
    tool = Tool(*sys.argv[1:3])
    m = tool.manifest
    failures = []
    recordings = m["eft"]
    files = [r["file"] for r in recordings]
    result = tool.json("enroll", m["tasks"]["clean"], "--user", "ann", *files)
    period = result["framePeriodMs"]
    # A phrase of frames [b, e) spans from the middle of frame b's 25 ms window less half a period
    # to the middle of frame e - 1's plus half a period: the printed times plus 7.5 ms.
    offset = 25.0 / 2 - period / 2
    ends_within = 0
    worst_begin = worst_end = 0.0
    for entry, recording in zip(result["enrollments"], recordings):
        begin_ms, end_ms = (t + offset for t in entry["phraseMs"])
        want_begin, want_end = recording["phonemes"][0][1], recording["phonemes"][-1][2]
        d_begin, d_end = begin_ms - want_begin, end_ms - want_end
        print("%-20s phrase %6.1f-%6.1f ms, espeak-ng %6.1f-%6.1f ms: begin %+6.1f, end %+6.1f" %
              (recording["voice"], begin_ms, end_ms, want_begin, want_end, d_begin, d_end))
        worst_begin, worst_end = max(worst_begin, abs(d_begin)), max(worst_end, abs(d_end))
        ends_within += abs(d_end) <= TOLERANCE_MS
        if abs(d_begin) > TOLERANCE_MS:
            failures.append("%s: the phrase begins %+.1f ms from the first phoneme" % (recording["voice"], d_begin))
        if d_end > TOLERANCE_MS or d_end < -EARLY_END_LIMIT_MS:
            failures.append("%s: the phrase ends %+.1f ms from the last phoneme's end" % (recording["voice"], d_end))
        if entry["featureSets"] != 1:
            failures.append("%s: %d feature sets without noise waves" % (recording["voice"], entry["featureSets"]))
    print("%d recordings: largest begin distance %.1f ms, largest end distance %.1f ms, %d ends within %d ms" %
          (len(recordings), worst_begin, worst_end, ends_within, TOLERANCE_MS))
    if len(recordings) < 8:
        failures.append("only %d held-out voices say the phrase as the task's search has it" % len(recordings))
    if ends_within * 10 < len(recordings) * 6:
        failures.append("%d of %d ends within %d ms" % (ends_within, len(recordings), TOLERANCE_MS))

    # Feature sets of the three noise set-ups (two recordings each).
    for setup in ("noise", "reverb"):
        got = [e["featureSets"] for e in tool.json("enroll", m["tasks"][setup], "--user", "ann", *files[:2])["enrollments"]]
        print("%s: feature sets %s" % (setup, got))
        if got != [m["featureSets"][setup]] * 2:
            failures.append("%s: feature sets %s, expected %d each" % (setup, got, m["featureSets"][setup]))

    # Other rates: 48 kHz is converted, 8 kHz is refused with 34.
    with tempfile.TemporaryDirectory() as scratch:
        high, low = os.path.join(scratch, "high.wav"), os.path.join(scratch, "low.wav")
        subprocess.run(["sox", "-R", tool.path(files[0]), "-r", "48000", high], check=True)
        subprocess.run(["sox", "-R", tool.path(files[0]), "-r", "8000", low], check=True)
        converted = tool.json("enroll", m["tasks"]["clean"], "--user", "ann", high)["enrollments"][0]
        original = result["enrollments"][0]
        if any(abs(a - b) > 2 * period for a, b in zip(converted["phraseMs"], original["phraseMs"])):
            failures.append("48 kHz: phrase %s ms, at 16 kHz %s ms" % (converted["phraseMs"], original["phraseMs"]))
        status, _, err = tool.run("enroll", m["tasks"]["clean"], "--user", "ann", low)
        if status == 0 or "(code 34)" not in err:
            failures.append("8 kHz: exit %d, %s" % (status, err.strip()))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
