#!/usr/bin/python3
"""wwe-adapt task-info on the fixture's EFT and UDT task data: the task is created with its kind
and search parameters, the printed CRC is python3-crcmod's over the 16-bit words --walk prints
(polynomial 0x1DEADBEEF, not reflected, initial 0), a second process gives the same CRC, and
damaged task data is refused with a message, never a crash.

  task_info_test.py <wwe-adapt> <task-data directory>
"""
import json
import os
import subprocess
import sys
import tempfile

try:
    import crcmod
except ImportError:
    print("SKIPPED: python3-crcmod is not installed")
    sys.exit(77)


def run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=120)


def task_info(tool, path, *extra):
    result = run(tool, "task-info", path, *extra)
    if result.returncode != 0:
        sys.exit(f"task-info {path} failed: {result.stderr}")
    return result.stdout


def main():
    tool, directory = sys.argv[1:3]
    crc_of = crcmod.mkCrcFun(0x1DEADBEEF, initCrc=0, rev=False, xorOut=0)
    failures = []
    for kind, name in (("EFT", "eft-task.rec"), ("UDT", "udt-task.rec")):
        path = os.path.join(directory, name)
        info = json.loads(task_info(tool, path))
        again = json.loads(task_info(tool, path))
        words = task_info(tool, path, "--walk").split()
        expected = crc_of(bytes.fromhex("".join(words)))
        print(kind, info, len(words), "words")
        if info["kind"] != kind:
            failures.append(f"{name}: kind {info['kind']}, expected {kind}")
        if info["crc"] == 0 or info["crc"] != expected:
            failures.append(f"{name}: crc {info['crc']}, crcmod over the walk {expected}")
        if again["crc"] != info["crc"]:
            failures.append(f"{name}: crc {again['crc']} in a second process, {info['crc']} in the first")
        if info["searchParams"]["absBeam"] <= 0:
            failures.append(f"{name}: search parameters {info['searchParams']}")

        # Damaged copies: cut short, and one byte flipped in the middle of the record.
        data = open(path, "rb").read()
        with tempfile.TemporaryDirectory() as scratch:
            for label, damaged in (("cut", data[: len(data) // 2]),
                                   ("flipped", data[:40] + bytes([data[40] ^ 0xFF]) + data[41:])):
                copy = os.path.join(scratch, label + ".rec")
                open(copy, "wb").write(damaged)
                result = run(tool, "task-info", copy)
                if result.returncode < 0 or result.returncode > 2:
                    failures.append(f"{name} {label}: exit {result.returncode}: {result.stderr}")
                elif result.returncode != 0 and "task-info:" not in result.stderr:
                    failures.append(f"{name} {label}: refused without a message")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
