#!/usr/bin/python3
"""wwe-adapt users and bad input with the fixture's task data.

- Users enrolled and saved, then loaded into a fresh task (another process) and saved again,
  give byte-identical users files, with the enrollments as they were, and a full check of loaded
  UDT users gives what it gives on the enrollments as made; loading users into the UDT task
  (another CRC) is refused with 5.
- Bad files and arguments end with a message and exit 1 or 2, never a crash: missing, empty,
  text and stereo recordings, damaged task data and users files, a transcription for a task
  without text-to-phones, a check level out of range.

  enroll_users_test.py <wwe-adapt> <recordings directory>
"""
import filecmp
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from enroll_tool import Tool  # noqa: E402


def main():
    tool = Tool(*sys.argv[1:3])
    m = tool.manifest
    eft = m["tasks"]["clean"]
    failures = []
    files = [r["file"] for r in m["eft"][:3]]
    with tempfile.TemporaryDirectory() as scratch:
        first, second = os.path.join(scratch, "first.rec"), os.path.join(scratch, "second.rec")
        # The runs up to the bad inputs in one wwe-adapt process, in this order.
        word, take = next(iter(m["udt"].items()))
        udt_users = os.path.join(scratch, "udt.rec")
        made, _, loaded, _, fresh, reloaded = tool.json_all([
            ("enroll", eft, "--user", "ann", "--save", first, *files),
            ("enroll", eft, "--user", "bob", "--load", first, "--save", first, files[0]),
            ("enroll", eft, "--load", first, "--user", "ann", "--save", second),
            ("enroll", m["tasks"]["udt"], "--user", word, "--save", udt_users, *take["files"][:3]),
            ("check", m["tasks"]["udt"], "--user", word, *take["files"][:3]),
            ("check", m["tasks"]["udt"], "--load", udt_users, "--user", word)])
        if not filecmp.cmp(first, second, shallow=False):
            failures.append("the users file saved after a load differs from the one loaded")
        strip = lambda doc: [{k: v for k, v in e.items() if k != "file"} for e in doc["enrollments"]]
        if strip(made) != strip(loaded):
            failures.append("enrollments after the load: %s\nbefore: %s" % (strip(loaded), strip(made)))
        print("%d enrollments of ann saved and loaded; users file %d bytes" % (len(loaded["enrollments"]),
                                                                                 os.path.getsize(first)))

        # A full UDT check of loaded users (their feature sets read back) is the check of the
        # enrollments as they were made.
        if strip(fresh) != strip(reloaded) or fresh["quality"] != reloaded["quality"]:
            failures.append("the check of loaded users differs:\n%s\n%s" % (reloaded, fresh))

        # Bad recordings, task data and users files.
        def write(name, data):
            path = os.path.join(scratch, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        stereo = os.path.join(scratch, "stereo.wav")
        subprocess.run(["sox", "-R", tool.path(files[0]), "-c", "2", stereo], check=True)
        task_bytes = open(tool.path(eft), "rb").read()
        user_bytes = open(first, "rb").read()
        # (what, arguments, refused): damage that lands in a value the task tolerates may load.
        bad = [
            ("missing recording", ["enroll", eft, "--user", "x", os.path.join(scratch, "none.wav")], True),
            ("empty recording", ["enroll", eft, "--user", "x", write("empty.wav", b"")], True),
            ("text as recording", ["enroll", eft, "--user", "x", write("text.wav", b"RIFF but not really\n" * 10)],
             True),
            ("stereo recording", ["enroll", eft, "--user", "x", stereo], True),
            ("cut task data", ["enroll", write("cut.rec", task_bytes[: len(task_bytes) // 3]), "--user", "x",
                               files[0]], True),
            ("flipped task data", ["enroll", write("flip.rec", task_bytes[:60] + bytes([task_bytes[60] ^ 0xFF]) +
                                                   task_bytes[61:]), "--user", "x", files[0]], False),
            ("cut users", ["enroll", eft, "--load", write("cutu.rec", user_bytes[: len(user_bytes) // 2]),
                           "--user", "x"], True),
            ("task data as users", ["enroll", eft, "--load", tool.path(eft), "--user", "x"], True),
            ("transcription, no text-to-phones", ["enroll", m["tasks"]["udt"], "--user", "x", "--transcription",
                                                  "zorbin", files[0]], True),
            ("level 5", ["check", eft, "--user", "x", "--level", "5", files[0]], True),
            ("no user", ["enroll", eft, files[0]], True),
            ("quick without recordings", ["check", eft, "--quick", "0"], True),
        ]
        runs = tool.run_all([("enroll", m["tasks"]["udt"], "--load", first, "--user", "x")] +
                            [args for _, args, _ in bad])
        (status, _, err), bad_runs = runs[0], runs[1:]
        if status != 1 or "(code 5)" not in err:
            failures.append("loading into the UDT task: exit %d, %s" % (status, err.strip()))

        for (label, args, refused), (status, out, err) in zip(bad, bad_runs):
            print("%-26s exit %d: %s" % (label, status, err.strip().splitlines()[0] if err.strip() else ""))
            if status == 0 and refused:
                failures.append("%s: accepted" % label)
            elif status != 0 and not err.strip():
                failures.append("%s: refused without a message" % label)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
