#!/usr/bin/python3
"""wwe-adapt on the fixture's UDT task: five enrollments of each of four made-up words by one
held-out voice, then a full check, whose recognition pass chooses the user's best pronunciation.

- The best pronunciation is the same for every enrollment of the user and is one of the
  enrollments' own (cleaned) phoneme-recognition results.
- Against `espeak-ng -q -x` of the word (stress marks dropped): the fixture's UDT net is small and
  weak (its single-word phoneme recognition is ~2.9 edits from espeak-ng on average), so the test
  holds the mean distance of the chosen pronunciations to 3.5 and each to 6, and prints the
  figures; within 2 is what a trained net would give, not this one.
- A user name holding grammar syntax (or a space) is refused by the UDT task with code 35, and
  the EFT task takes the name with a space.

  enroll_udt_test.py <wwe-adapt> <recordings directory>
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from enroll_tool import Tool, edit_distance  # noqa: E402

MEAN_LIMIT = 3.5
EACH_LIMIT = 6
REFUSED_NAMES = ["zor;bin", "a=b", "x|y", "$force", "w%d", "(w)", "[w]", "<w>", "{w}", "a:b", "a/b", "a\\b",
                 "a,b", "zor bin", "w\xff".encode("latin-1").decode("utf-8", "surrogateescape"), "x" * 256]


def espeak_phones(said):
    return [p for p in said.replace("'", "").replace(",", "").replace("-", "~").split("_") if p]


def main():
    tool = Tool(*sys.argv[1:3])
    m = tool.manifest
    failures = []
    distances = []
    # Every run first, in one wwe-adapt process; the results in the same order below.
    first_take = next(iter(m["udt"].values()))["files"][0]
    refusals = [("enroll", m["tasks"]["udt"], "--user", name, first_take) for name in REFUSED_NAMES]
    refusals.append(("enroll", m["tasks"]["clean"], "--user", "zor bin", m["eft"][0]["file"]))
    checks = [("check", m["tasks"]["udt"], "--user", word, *take["files"]) for word, take in m["udt"].items()]
    runs = tool.run_all(checks + refusals)
    checked = iter(runs[:len(checks)])
    refused = iter(runs[len(checks):])
    for (word, take), args in zip(m["udt"].items(), checks):
        status, out, err = next(checked)
        if status != 0:
            sys.exit("wwe-adapt %s failed: %s" % (" ".join(map(str, args)), err))
        result = json.loads(out)
        best = {e["bestPronunciation"].strip() for e in result["enrollments"]}
        own = {" ".join(p for p in e["pronunciation"].split() if p != ".pau") for e in result["enrollments"]}
        want = espeak_phones(take["espeak"])
        if len(best) != 1:
            failures.append("%s: the enrollments hold different best pronunciations %s" % (word, best))
            continue
        chosen = best.pop()
        d = edit_distance(chosen.split(), want)
        distances.append(d)
        candidates = sorted(edit_distance(p.split(), want) for p in own)
        print("%-7s best '%s', espeak-ng '%s': distance %d (candidates %s)" % (word, chosen, " ".join(want), d,
                                                                             candidates))
        if chosen not in own:
            failures.append("%s: '%s' is none of the enrollments' pronunciations %s" % (word, chosen, own))
        if d > EACH_LIMIT:
            failures.append("%s: distance %d" % (word, d))
    if distances:
        mean = sum(distances) / len(distances)
        print("%d words: mean distance %.2f, %d within 2" % (len(distances), mean, sum(d <= 2 for d in distances)))
        if mean > MEAN_LIMIT:
            failures.append("mean distance %.2f" % mean)

    for name in REFUSED_NAMES:
        status, _, err = next(refused)
        if status != 1 or "(code 35)" not in err:
            failures.append("UDT user %r: exit %d, %s" % (name, status, err.strip()))
    status, _, err = next(refused)
    if status != 0:
        failures.append("EFT user 'zor bin': exit %d, %s" % (status, err.strip()))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
