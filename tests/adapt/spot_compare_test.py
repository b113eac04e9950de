#!/usr/bin/python3
"""A new speaker enrolled and adapted through wwe-adapt's public-call subcommands, then held-out
audio spotted with the base and the adapted model through the session interface.

The task is the fixture's enrollment task (the EFT parts with a background bank and the training
enrollment uses by default against it). The speaker is an espeak-ng voice variant that no net of
the fixtures was trained on, at a pitch of its own. It records three enrollments (three speeds)
and seventeen held-out utterances of the phrase (seven other speeds, each clean and with sox white
noise mixed in, and three fast ones in sox pink noise); six other voices read two sentences each
and say five near misses of the phrase each.

- user: the speaker added and enrolled (Adapt_userAdd, Adapt_enrollmentAdd), saved; loaded,
  renamed, an enrollment removed, a user removed, saved again: the listing follows each step,
  and a users file saved after a plain load equals the one loaded.
- model: the task's own model; the unadapted speaker refused with 13; --adapt checks and adapts
  the speaker with the task's training (Adapt_enrollmentCheck, Adapt_modelAdapt: within the user
  and across the bank), saves the users, writes its model.
- combine: on a task variant whose search parameter list is complete, the task's own model and
  the speaker's combine to "A+B:spk" with model count 2; the fixture's four-value list is
  refused as too short, a UDT task (no search) with "can't find searchfC in new model".
- spot-compare: the base (the task's own model) and the adapted model (the speaker's) loaded
  into a spotting template by the engine's adapted-model loader. Each model's operating point is
  the lowest threshold at which it spots none of the other voices' sentences (every reported spot
  counts when it spots none): the two are compared at the same false alarms. At its point the
  base misses some held-out utterances; the adapted model at its own spots more of them. Over the
  near misses the adapted model scores below the base's best, so at the base's near-miss
  operating point it spots none of them either (the held-out tallies there are printed). The
  tallies and scores go to spot-compare.txt, the spotted counts over the threshold to
  spot-compare.png.

  spot_compare_test.py <wwe-adapt> <wwe-speak> <wwe-model> <task-data dir> <keyword-model dir> <work dir>
"""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from adapt_common import manifest, missing, run, run_batch, say_all  # noqa: E402
import spot_template  # noqa: E402

ADAPT, SPEAK, MODEL, TASK_DIR, KEYWORD_DIR, WORK = sys.argv[1:7]
VOICE, PITCH = "en-gb-scotland+f3", 25
ENROLL_RATES = (150, 165, 180)
HELD_OUT_RATES = (135, 145, 158, 172, 188, 200, 215)
# Fast takes in pink noise (sox vol 0.08, about 13 dB below the speech): the task's own model
# spots none of them, the speaker's adapted model all. Louder noise or faster takes are lost to
# both, and the clean and white-noise takes the base spots all or nearly all.
FAST_NOISY_RATES = (240, 250, 260)
FAST_NOISE = ("pink", 0.08)
# Other voices reading other sentences.
OTHERS = (("en-us", "en+m3", "en-029+f1", "en-gb-x-rp", "en+m6", "en-us-nyc+f2"),
          ("the birch canoe slid on the smooth planks", "a pot of tea helps to pass the evening"))
NEAR_MISSES = ("hey quill", "hey wren", "hey quinn", "a quill and a wren", "hey will when")
failures = []
TAKES = []


def path(name):
    return os.path.join(WORK, name)


class Batch:
    """wwe-adapt runs queued with `tool` and run by `run` in one `wwe-adapt batch` process (each
    line as its own invocation runs it: the sanitised tool starts once); each result comes back
    to a callback of its own, in order."""

    def __init__(self):
        self.calls = []

    def tool(self, *args, code=0, then=lambda result: None):
        """Queues wwe-adapt `args` (ADAPT first); a status other than `code` is a failure."""
        assert args[0] == ADAPT
        self.calls.append((args[1:], code, then))

    def run(self):
        calls, self.calls = self.calls, []
        for (args, code, then), result in zip(calls, run_batch(ADAPT, [args for args, _, _ in calls])):
            if result.returncode != code:
                failures.append("%s gave %d, not %d: %s" % (" ".join(map(str, (ADAPT,) + args[:2])),
                                                           result.returncode, code, result.stderr.strip()))
            then(result)


def say(voice, rate, pitch, text, name):
    """The wav a take will be in: `say_takes` says every take named so far at once."""
    wav = path(name + ".wav")
    TAKES.append((voice, rate, pitch, text, wav))
    return wav


def say_takes():
    say_all(SPEAK, TAKES)
    del TAKES[:]


def noisy(wav, colour="white", volume=0.02):
    """`wav` with sox noise mixed in (white at 0.02: about 20 dB below the speech)."""
    out = wav[:-4] + "-%s.wav" % colour
    noise = wav[:-4] + "-noise.wav"
    seconds = run("soxi", "-D", wav).stdout.strip()
    subprocess.run(["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", noise, "synth", seconds,
                    colour + "noise", "vol", str(volume)], check=True)
    subprocess.run(["sox", "-R", "-m", wav, noise, out], check=True)
    os.remove(noise)
    return out


def expect(condition, text):
    if not condition:
        failures.append(text)
    print(("ok   " if condition else "FAIL ") + text)


def template(task_dir, keyword_dir, fbank=None, name="template"):
    """The spotting template of the keyword model's front end (or filter bank `fbank`) and the EFT
    parts."""
    made = spot_template.build(MODEL, keyword_dir, path(name), os.path.join(keyword_dir, "net-c.rec"),
                               os.path.join(task_dir, "eft-names.rec"), os.path.join(task_dir, "eft-search.rec"),
                               fbank=fbank)
    return made


def users_listed(text):
    """{name: [enrollment ids]} of a `user` listing."""
    users, current = {}, None
    for line in text.splitlines():
        m = re.match(r"user (\S+): (\d+) enrollments$", line)
        if m:
            current = users.setdefault(m.group(1), [])
        m = re.match(r"  enrollment (\d+): phrase \d+-\d+ ms$", line)
        if m and current is not None:
            current.append(int(m.group(1)))
    return users


def check_users(batch, task, enroll):
    users = path("users.rec")
    batch.tool(ADAPT, "user", task, "--add", "spk", "--add", "other", "--enroll", "spk", *enroll, "--save", users,
               then=lambda made: expect(users_listed(made.stdout) == {"spk": [0, 1, 2], "other": []},
                                        "user: spk enrolled three times beside an empty user: %s"
                                        % users_listed(made.stdout)))
    again = path("users-again.rec")
    batch.tool(ADAPT, "user", task, "--load", users, "--save", again,
               then=lambda _: expect(open(users, "rb").read() == open(again, "rb").read(),
                                     "user: a users file saved after a load is unchanged"))
    batch.tool(ADAPT, "user", task, "--load", users, "--rename", "spk", "bea", "--remove", "bea", "1",
               "--destroy", "other", "--save", path("edited.rec"), "--only", "bea",
               then=lambda edited: expect(users_listed(edited.stdout) == {"bea": [0, 2]},
                                          "user: renamed, one enrollment and one user removed: %s"
                                          % users_listed(edited.stdout)))
    batch.tool(ADAPT, "user", task, "--load", users, "--remove", "spk", "-1", code=1,
               then=lambda refused: expect("(code 9)" in refused.stderr,
                                           "user: enrollment ID -1 refused with 9: " + refused.stderr.strip()))
    return users


def check_model(batch, task, users):
    batch.tool(ADAPT, "model", task,
               then=lambda own: expect('name "task", user "", count 1' in own.stdout and "search yes" in own.stdout,
                                       "model: the task's own model: " + own.stdout.strip()))
    batch.tool(ADAPT, "model", task, "--users", users, "--user", "spk", code=1,
               then=lambda unadapted: expect("(code 13)" in unadapted.stderr,
                                             "model: an unadapted user is refused with 13: "
                                             + unadapted.stderr.strip()))
    adapted = path("adapted.rec")
    batch.tool(ADAPT, "model", task, "--users", users, "--user", "spk", "--adapt", "--save-users", adapted,
               "-o", path("spk-model.rec"),
               then=lambda made: expect('user "spk", count 1, acoustic slots 1 (deep nets 1' in made.stdout
                                        and os.path.exists(path("spk-model.rec")),
                                        "model: spk checked, adapted and written: " + made.stdout.strip()))
    return adapted


def check_combine(batch, task, udt, adapted, keyword_dir, task_dir):
    """The fixture's search lists hold four values: a variant with all seven combines."""
    params = path("params-7.txt")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "task-params.txt")) as f:
        lines = [l if not l.startswith("search ") else l.strip() + " 30 -30 0\n" for l in f]
    with open(params, "w") as f:
        f.writelines(lines)
    with open(os.path.join(keyword_dir, "keyword.json")) as f:
        ctx = next(e for e in json.load(f)["elements"]
                   if e["type"] == "featfilter-context")["settings"]["config"]
    full = path("eft-7.rec")
    batch.tool(ADAPT, "taskgen", "--kind", "EFT", "--task-id", "spot-compare", "--net", os.path.join(keyword_dir, "net-c.rec"),
         "--fbank", os.path.join(keyword_dir, "fbank-norm.rec"),
         "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]),
         "--names", os.path.join(task_dir, "eft-names.rec"), "--search", os.path.join(task_dir, "eft-search.rec"),
         "--params", params, "-o", full)
    batch.tool(ADAPT, "combine", "--task", "A", full, "--task", "B", full, "--users", "B", adapted, "A", "B:spk",
               "-o", path("combined.rec"),
               then=lambda combined: expect('name "A+B:spk"' in combined.stdout and ", count 2," in combined.stdout,
                                            "combine: A+B:spk of two models: " + combined.stdout.strip()))
    batch.tool(ADAPT, "combine", "--task", "A", task, "--task", "B", task, "A", "B", code=1,
               then=lambda short: expect("search parameter list too short (code 3)" in short.stderr,
                                         "combine: a short search list is refused: " + short.stderr.strip()))
    batch.tool(ADAPT, "combine", "--task", "A", full, "--task", "U", udt, "A", "U", code=1,
               then=lambda no_search: expect("can't find searchfC in new model (code 3)" in no_search.stderr,
                                             "combine: a UDT model is refused: " + no_search.stderr.strip()))


def compare(batch, templ, task, adapted, wavs, threshold):
    """Queues spot-compare of `wavs`; its result, once the batch ran: {file: (base score or None,
    adapted score or None)}, the printed tallies and the printed text."""
    result = {}

    def parse(done):
        out = done.stdout
        score = lambda s: None if s == "-" else float(s)
        result["pairs"] = {os.path.basename(m.group(1)): (score(m.group(2)), score(m.group(3)))
                           for m in re.finditer(r"^utterance (\S+): base (\S+) adapted (\S+)$", out, re.M)}
        result["tallies"] = {m.group(1): int(m.group(2))
                             for m in re.finditer(r"^(base|adapted): (\d+) of \d+ spotted", out, re.M)}
        result["printed"] = out
    batch.tool(ADAPT, "spot-compare", templ, "--task", task, "--users", adapted, "--user", "spk", "--threshold",
               threshold, "--save-adapted", path("adapted.wwe"), *wavs, then=parse)
    return result


def plot(pairs, threshold, adapted_point):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    scores = [s for pair in pairs.values() for s in pair if s is not None]
    grid = sorted(set([0.0] + scores))
    fig, ax = plt.subplots(figsize=(6, 4))
    for k, name in enumerate(("base", "adapted")):
        ax.step(grid, [sum(1 for p in pairs.values() if p[k] is not None and p[k] >= t) for t in grid], where="post",
                label=name)
    ax.set_xlabel("threshold (log units)")
    ax.set_ylabel("held-out utterances spotted (of %d)" % len(pairs))
    ax.axvline(threshold, color="C0", linestyle=":", label="base operating point")
    ax.axvline(adapted_point, color="C1", linestyle=":", label="adapted operating point")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path("spot-compare.png"))


def tally(scores, threshold):
    return sum(1 for s in scores if s is not None and s >= threshold)


def operating_point(scores):
    """The lowest threshold at which none of `scores` counts as spotted."""
    return max([s + 0.01 for s in scores if s is not None] + [0.0])


def main():
    why = missing(os.path.join(TASK_DIR, "task-data.txt"))
    if why is None and shutil.which("soxi") is None:
        why = "soxi is not installed"
    if why is not None:
        print("SKIPPED: " + why)
        return 77
    os.makedirs(WORK, exist_ok=True)
    m = manifest(os.path.join(TASK_DIR, "task-data.txt"))
    if VOICE not in m["held-out-voices"].split():
        print("FAIL %s is no held-out voice of the task data" % VOICE)
        return 1
    task, udt = os.path.join(TASK_DIR, m["eft-enroll"]), os.path.join(TASK_DIR, m["udt"])

    # Every take first, in one wwe-speak run a worker.
    enroll = [say(VOICE, r, PITCH, "hey quillwren", "enroll-%d" % r) for r in ENROLL_RATES]
    clean = [say(VOICE, rate, PITCH, "hey quillwren", "held-%d" % rate) for rate in HELD_OUT_RATES]
    fast = [say(VOICE, rate, PITCH, "hey quillwren", "held-%d" % rate) for rate in FAST_NOISY_RATES]
    voices, sentences = OTHERS
    others = [say(v, 170, 50, s, "other-%d-%d" % (k, j)) for k, v in enumerate(voices) for j, s in enumerate(sentences)]
    near = [say(v, 170, 50, s, "near-%d-%d" % (k, j)) for k, v in enumerate(voices) for j, s in enumerate(NEAR_MISSES)]
    say_takes()

    # The user, model and combine checks in one wwe-adapt run.
    batch = Batch()
    users = check_users(batch, task, enroll)
    adapted = check_model(batch, task, users)
    check_combine(batch, task, udt, adapted, KEYWORD_DIR, TASK_DIR)
    batch.run()

    held = []
    for wav in clean:
        held += [wav, noisy(wav)]
    held += [noisy(wav, *FAST_NOISE) for wav in fast]
    templ = template(TASK_DIR, KEYWORD_DIR)
    # A template over another filter bank (the keyword model's unnormalised one) and audio at
    # another rate, refused below.
    other = template(TASK_DIR, KEYWORD_DIR, os.path.join(KEYWORD_DIR, "fbank.rec"), "other-fbank")
    slow = path("held-8k.wav")
    subprocess.run(["sox", "-R", held[0], "-r", "8000", slow], check=True)
    # Two wwe-adapt runs: the operating points over the other voices and the near misses, then
    # the held-out takes at each model's point, and the refusals.
    placed = compare(batch, templ, task, adapted, others, 0.0)
    missed = compare(batch, templ, task, adapted, near, 0.0)
    batch.run()
    placed, printed_placed = placed["pairs"], placed["printed"]
    misses, printed_misses = missed["pairs"], missed["printed"]
    # The same false alarms for both: the adapted model may score another voice's sentence that
    # the base does not (a low score), so each model runs at its own point.
    threshold = operating_point([b for b, _ in placed.values()])
    adapted_point = operating_point([a for _, a in placed.values()])
    held_out = compare(batch, templ, task, adapted, held, threshold)
    held_adapted = compare(batch, templ, task, adapted, held, adapted_point)
    batch.tool(ADAPT, "spot-compare", other, "--task", task, "--users", adapted, held[0], code=1,
               then=lambda refused: expect("not the task's filter bank" in refused.stderr,
                                           "spot-compare: another filter bank is refused: " + refused.stderr.strip()))
    batch.tool(ADAPT, "spot-compare", templ, "--task", task, "--users", adapted, "--user", "spk", slow, code=1,
               then=lambda refused: expect("16 kHz" in refused.stderr,
                                           "spot-compare: 8 kHz audio is refused: " + refused.stderr.strip()))
    batch.run()
    pairs, tallies, printed = held_out["pairs"], held_out["tallies"], held_out["printed"]
    adapted_tallies, printed_adapted = held_adapted["tallies"], held_adapted["printed"]
    near_point = operating_point([b for b, _ in misses.values()])
    lines = ["operating points over the other voices' sentences: base %.2f, adapted %.2f" % (threshold, adapted_point),
             "near misses: best base %.2f, best adapted %.2f; at the base's near-miss point %.2f held-out takes "
             "base %d adapted %d, near misses base %d adapted %d" % (
                 near_point - 0.01, max([a for _, a in misses.values() if a is not None] + [0.0]), near_point,
                 tally([b for b, _ in pairs.values()], near_point), tally([a for _, a in pairs.values()], near_point),
                 tally([b for b, _ in misses.values()], near_point), tally([a for _, a in misses.values()], near_point))]
    with open(path("spot-compare.txt"), "w") as f:
        f.write(printed_placed + printed + printed_adapted + printed_misses + "\n".join(lines) + "\n")
    print(printed_placed + printed + printed_adapted + printed_misses + "\n".join(lines))
    plot(pairs, threshold, adapted_point)

    n = len(held)
    expect(len(pairs) == n and len(placed) == len(others) and len(misses) == len(near),
           "spot-compare printed every utterance")
    expect(0 < tallies.get("base", n) < n, "at the base's operating point %.2f the base model misses some held-out "
           "utterances: it spots %s of %d" % (threshold, tallies.get("base"), n))
    expect(adapted_tallies.get("adapted", 0) > tallies.get("base", n),
           "the adapted model at its own point %.2f spots more: %s against %s"
           % (adapted_point, adapted_tallies.get("adapted"), tallies.get("base")))
    expect(tally([a for _, a in misses.values()], near_point) == 0,
           "the adapted model scores every near miss below the base's best (%.2f)" % (near_point - 0.01))
    expect(os.path.exists(path("adapted.wwe")), "the adapted spotting model was written")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
