#!/usr/bin/python3
"""Speaker nets through wwe-adapt sv-score on the SV task fixture: a held-out espeak-ng voice
enrolls with three phrase recordings (the enrollment pipeline adds their noisy copies); ten
further phrases of it and ten of each of three other held-out voices are scored with the user's
split net, once with the task's background vectors (the fixture's background bank) and once
without (--no-background). numpy (nnsv_eer.py) computes the equal error rate from the printed
scores and draws the DET curve (sv-det.png in the fixture directory).

en+m2 is the target's espeak-ng variant (+m2: its pitch and formants) with another accent, the
nearest thing to the same speaker this toy set has: its scores come closest to the target's.

  sv_score_test.py <wwe-adapt> <wwe-speak> <task-data dir> <sv-task dir> <nnsv_eer.py>
"""
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from adapt_common import manifest, missing, run, say_all

MAX_EER = 0.20
ENROLL_RATES = (150, 175, 200)
TEST_RATES = (135, 140, 145, 160, 165, 170, 185, 190, 210, 220)


def main():
    adapt, speak, task_dir, sv_dir, eer_script = sys.argv[1:6]
    why = missing(os.path.join(sv_dir, "sv-task.txt"))
    if why:
        print("SKIPPED:", why)
        return 77
    phrase = manifest(os.path.join(task_dir, "task-data.txt"))["eft-phrase"]
    held = manifest(os.path.join(task_dir, "task-data.txt"))["held-out-voices"].split()
    background = set(manifest(os.path.join(sv_dir, "sv-task.txt"))["background-voices"].split())
    target, impostors = "en-us+m2", ["en-us+f3", "en+m2", "en-gb-x-rp+f3"]
    assert set([target] + impostors) <= set(held) and not background & set([target] + impostors)
    task = os.path.join(sv_dir, "sv-task.rec")
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        takes = []

        def take(voice, rate, name):
            takes.append((voice, rate, 50, phrase, os.path.join(scratch, name + ".wav")))
            return takes[-1][-1]

        enroll = [take(target, r, "enroll%d" % r) for r in ENROLL_RATES]
        tests = {}
        for voice in [target] + impostors:
            for r in TEST_RATES:
                tests[take(voice, r, "%s-%d" % (voice, r))] = voice
        say_all(speak, takes)

        # Both trainings at once: the runs are independent.
        runs = {}
        with ThreadPoolExecutor(max_workers=2) as pool:
            for label, extra in (("with", []), ("without", ["--no-background"])):
                args = [adapt, "sv-score", task, "--user", "alice", "--enroll"] + enroll + extra + ["--"] + list(tests)
                runs[label] = pool.submit(run, *args)
        means = {}
        for label in ("with", "without"):
            result = runs[label].result()
            if result.returncode != 0:
                failures.append("sv-score %s background failed: %s" % (label, result.stderr))
                continue
            lines = [l.split() for l in result.stdout.splitlines() if len(l.split()) == 2 and l.split()[0] in tests]
            if len(lines) != len(tests):
                failures.append("sv-score %s background printed %d scores for %d recordings"
                                % (label, len(lines), len(tests)))
                continue
            scores = os.path.join(sv_dir, "sv-scores-%s.txt" % label)
            with open(scores, "w") as f:
                for path, score in lines:
                    voice = tests[path]
                    f.write("%s %s %s\n" % (voice, "target" if voice == target else "impostor", score))
            per_voice = {}
            for path, score in lines:
                per_voice.setdefault(tests[path], []).append(int(score))
            means[label] = {v: sum(s) / len(s) for v, s in per_voice.items()}
            print(label, "background:", {v: round(m, 1) for v, m in means[label].items()})
            if label == "with":
                eer = run("/usr/bin/python3", eer_script, scores, MAX_EER, os.path.join(sv_dir, "sv-det.png"))
                print(eer.stdout)
                if eer.returncode != 0:
                    failures.append("equal error rate above %.0f %%: %s" % (MAX_EER * 100, eer.stdout))
                for v in impostors:
                    if not means[label][target] > means[label][v]:
                        failures.append("impostor %s's mean %.1f is not below the target's %.1f"
                                        % (v, means[label][v], means[label][target]))
        if len(means) == 2:
            imp = {k: sum(m[v] for v in impostors) / len(impostors) for k, m in means.items()}
            print("impostor mean %.1f with background, %.1f without" % (imp["with"], imp["without"]))
            if not imp["with"] < imp["without"]:
                failures.append("the background does not lower the impostor mean (%.1f, %.1f without)"
                                % (imp["with"], imp["without"]))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
