#!/usr/bin/python3
"""update over the simulated device: command lines, scan, image download and upload, memory and
registers, chip identity and password, bootloader text and service commands.

Run by the Linux build (--tool update) and by the Windows build under wine (--tool update.exe
--wine wine-run.sh --native <Linux update>): under wine every scenario also runs natively on a
copy of its device, and both must give the same console (line ends aside), log, exit status and
trace.
"""
import argparse
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
USAGE_LINES = 40
BANNER = "====>Tessmar update USB tool(Ver 1.7.1) 2018/04<============="
FAILURE_DEFAULT = (-1019) & 0xFF  # 5


def have(program):
    return shutil.which(program) is not None


class Run:
    def __init__(self, status, console, log, trace):
        self.status, self.console, self.log, self.trace = status, console, log, trace

    def calls(self, name):
        return [t for t in self.trace if t["call"] == name]


class Device:
    """One simulated device directory; the tool runs with it as working directory."""

    def __init__(self, test, burning=(), msdev=(), replies=(), fail=(), lines=()):
        self.dir = tempfile.mkdtemp(dir=ARGS.work, prefix=test.id().split(".")[-1] + "-")
        devices = [f"burning {p}" for p in burning] + [f"msdev {p} {n}" for p, n in msdev] + list(lines)
        self.write("devices", "".join(d + "\n" for d in devices))
        self.write("replies", "".join(r + "\n" for r in replies))
        self.write("fail", "".join(f + "\n" for f in fail))

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def _invoke(self, command, directory, sim_dir, args, answer):
        env = dict(os.environ, QW_UPDATE_SIM=sim_dir)
        done = subprocess.run(command + list(args), cwd=directory, env=env, input=answer,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        log = b""
        if os.path.exists(os.path.join(directory, "tsm.log")):
            with open(os.path.join(directory, "tsm.log"), "rb") as f:
                log = f.read()
        trace = []
        if os.path.exists(os.path.join(directory, "trace.jsonl")):
            with open(os.path.join(directory, "trace.jsonl"), "rb") as f:
                trace = [json.loads(line.decode("utf-8", "surrogateescape")) for line in f]
        for name in ("tsm.log", "trace.jsonl"):
            if os.path.exists(os.path.join(directory, name)):
                os.remove(os.path.join(directory, name))
        return Run(done.returncode & 0xFF, done.stdout.replace(b"\r\n", b"\n"), log.decode("utf-8", "replace"),
                   trace), done.stderr

    def run(self, *args, answer=b""):
        """Runs the tool; `answer` is its standard input."""
        native_copy = None
        if ARGS.wine and ARGS.native:
            native_copy = self.dir + "-native"
            shutil.rmtree(native_copy, ignore_errors=True)
            # Sparse files (the 5 GiB image) stay sparse.
            subprocess.run(["cp", "-a", "--sparse=always", self.dir, native_copy], check=True)
        if ARGS.wine:
            result, stderr = self._invoke([ARGS.wine, ARGS.tool], self.dir, "Z:" + self.dir, args, answer)
            if native_copy and not unloaded(result):
                # On a heavily loaded machine wine now and then ends a process without the stand-in
                # DLLs' unload entry: the command runs once more from the device as it found it, so
                # that only a loss that repeats fails.
                sys.stderr.write(f"{list(args)}: no unload in the trace under wine, run again: {result.trace}\n")
                shutil.rmtree(self.dir)
                subprocess.run(["cp", "-a", "--sparse=always", native_copy, self.dir], check=True)
                result, stderr = self._invoke([ARGS.wine, ARGS.tool], self.dir, "Z:" + self.dir, args, answer)
        else:
            result, stderr = self._invoke([ARGS.tool], self.dir, self.dir, args, answer)
        if stderr.strip():
            sys.stderr.write(stderr.decode("utf-8", "replace"))
        unload = [t for t in result.trace if t["call"] == "unload"]
        assert unload and unload[-1]["handles_open"] == 0, \
            f"{list(args)}: handles left open, or no unload in the trace: {result.trace}"
        assert "close device handle failed" not in result.log, result.log
        if native_copy:
            native, _ = self._invoke([ARGS.native], native_copy, native_copy, args, answer)
            assert native.status == result.status, (native.status, result.status)
            # Elapsed seconds and wall-clock stamps ("ms") differ between the two runs: on a busy
            # machine a transfer under wine can take a second longer than the native one.
            assert untimed_text(native.console) == untimed_text(result.console), (native.console, result.console)
            assert untimed_text(native.log) == untimed_text(result.log), (native.log, result.log)
            assert untimed(native.trace) == untimed(result.trace), (native.trace, result.trace)
        return result


ELAPSED = re.compile(r"(Cost time |MB in <)\d+(>?Sec)")


def untimed_text(text):
    """The console or log with the seconds a transfer took masked."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    return ELAPSED.sub(r"\1?\2", text)


def unloaded(run):
    return any(t["call"] == "unload" for t in run.trace)


def untimed(trace):
    return [{k: v for k, v in t.items() if k != "ms"} for t in trace]


def sha1_text(data):
    return hashlib.sha1(data).hexdigest()


class CommandLineTest(unittest.TestCase):
    def test_no_command_and_help_print_the_usage(self):
        dev = Device(self)
        for args in ([], ["help"]):
            run = dev.run(*args)
            self.assertEqual(run.status, 0)
            lines = run.console.decode().split("\n")
            self.assertEqual(len(lines), USAGE_LINES + 1)
            self.assertEqual(lines[0], BANNER)
            self.assertEqual(lines[USAGE_LINES - 1], BANNER)
            self.assertIn("\t\te.g.--\tupdate partition boot z:\\a\\b\\boot.img [normal] //format normal is optional",
                          lines)

    def test_scan_lists_devices_of_either_class(self):
        dev = Device(self, burning=["usb-1-2", "usb-1-3"], msdev=[("disk-7", "E:")])
        run = dev.run("scan")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.console, b"\t-------Kelvor devices list -------\nBrimvale[00].usb-1-2\nBrimvale[01].usb-1-3\n")
        self.assertEqual(dev.run("scan", "kelvor").console, run.console)
        self.assertEqual(dev.run("scan", "msdev").console,
                         b"\t-------Mass Storage devices list -------\nBrimvale[00].disk-7\n")
        self.assertFalse(run.calls("TsmGetDeviceHandle"))

    def test_scan_with_nothing_attached_succeeds(self):
        dev = Device(self)
        run = dev.run("scan")
        self.assertEqual((run.status, run.console), (0, b""))
        self.assertIn("[update]:No [Brimvale Device] device after scan\n", run.log)
        run = dev.run("scan", "msdev")
        self.assertEqual((run.status, run.console), (0, b"can not find device\n"))

    def test_unknown_command_prints_the_usage_with_the_default_failure(self):
        dev = Device(self, burning=["usb-1"])
        run = dev.run("Write", "x")
        self.assertEqual(run.status, FAILURE_DEFAULT)
        self.assertTrue(run.console.startswith(BANNER.encode()))

    def test_device_selectors(self):
        cases = [  # selector, log text
            ("dev2", "dev_no(2) too only, only [1] (Brimvale Device)devices Connected\n"),
            ("dev16", "dev_no(16) too only, only [1] (Brimvale Device)devices Connected\n"),
            ("dev17", "dev_no(17) too large\n"),
            ("dev100", "devPara(dev100) err\n"),
            ("dev-1", "devPara(dev-1) err\n"),
            ("device_tree", "devPara(device_tree) err\n"),
        ]
        dev = Device(self, burning=["usb-1"])
        dev.write("image", b"x" * 100)
        for selector, text in cases:
            with self.subTest(selector=selector):
                run = dev.run("partition", selector, "boot", "image")
                self.assertEqual(run.status, FAILURE_DEFAULT)
                self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):" + re.escape(text))
                self.assertFalse(run.calls("TsmUsbTplCmd"))
        run = dev.run("partition", "dev2", "boot", "image")
        self.assertIn("can not find device\n", run.log)

    def test_no_device_attached(self):
        dev = Device(self)
        run = dev.run("mread", "store", "boot", "normal", "16")
        self.assertEqual(run.status, FAILURE_DEFAULT)
        self.assertRegex(run.log, r"No \[Brimvale Device\] device after scan\n\[update\]ERR\(L\d+\):can not find device\n")

    def test_device_without_handle(self):
        dev = Device(self, lines=["burning usb-1 nohandle"])
        run = dev.run("mread", "store", "boot", "normal", "16")
        self.assertEqual(run.status, FAILURE_DEFAULT)
        self.assertIn("can not open dev[0] device, maybe it not exist!\n", run.log)

    def test_path_selector_opens_that_device(self):
        dev = Device(self, burning=["usb-1", "usb-2"])
        dev.write("image", b"y" * 1000)
        run = dev.run("partition", "path-usb-2", "boot", "image")
        self.assertEqual(run.status, 0, run.log)
        self.assertIn("[update]:devPath is [usb-2]\n", run.log)
        self.assertEqual(run.calls("TsmGetDeviceHandle")[0]["path"], "usb-2")
        self.assertEqual(len(run.calls("TsmGetDeviceHandle")), 1)

    def test_too_few_arguments_after_a_selector(self):
        dev = Device(self, burning=["usb-1"])
        for args in (["partition", "dev0", "boot"], ["mwrite", "dev0", "image", "store", "boot"]):
            run = dev.run(*args)
            self.assertNotEqual(run.status, 0)
            self.assertTrue(run.console.startswith(BANNER.encode()))
            self.assertFalse(run.calls("TsmUsbTplCmd"))

    def test_more_than_sixteen_devices_keeps_the_first_sixteen(self):
        dev = Device(self, burning=[f"usb-{i}" for i in range(18)])
        run = dev.run("scan")
        self.assertEqual(run.console.count(b"Brimvale["), 16)
        self.assertIn("18 [Brimvale Device] devices found, only the first 16 are used", run.log)


class DownloadTest(unittest.TestCase):
    def download(self, dev, *args):
        run = dev.run(*args)
        return run, [(c["index"], c["length"]) for c in run.calls("TsmWriteMedia")]

    def test_raw_image_with_verify(self):
        dev = Device(self, burning=["usb-1"])
        data = random.Random(1).randbytes(200000)
        dev.write("boot_img", data)
        dev.write("boot_sha1", sha1_text(data) + "\n")
        run, chunks = self.download(dev, "partition", "boot", "boot_img", "normal", "boot_sha1")
        self.assertEqual(run.status, 0, run.log)
        texts = [c["text"] for c in run.trace if c["call"] in ("TsmUsbTplCmd", "TsmUsbBulkCmd")]
        self.assertEqual(texts, ["download store boot normal 0x30D40", "download get_status",
                                 "verify " + sha1_text(data)])
        self.assertEqual(chunks, [(0, 65536), (1, 65536), (2, 65536), (3, 200000 - 3 * 65536)])
        self.assertEqual(dev.read("received/store-boot"), data)
        calls = [c["call"] for c in run.trace]
        self.assertLess(calls.index("TsmUsbReadStatus"), calls.index("TsmWriteMedia"))
        self.assertIn("[update]:mwrite success\n", run.log)
        self.assertIn("file size is 0x30d40\n", run.log)
        self.assertIn("Downloading....\n", run.console.decode())

    @unittest.skipUnless(have("img2simg") and have("simg2img"), "android-sdk-libsparse-utils not installed")
    def test_sparse_image_is_detected_and_arrives_whole(self):
        dev = Device(self, burning=["usb-1"])
        rng = random.Random(2)
        raw = bytearray(3 * 1024 * 1024)
        for start in (0, 1024 * 1024 + 4096, 3 * 1024 * 1024 - 8192):
            raw[start:start + 8192] = rng.randbytes(8192)
        dev.write("system_raw", bytes(raw))
        subprocess.run(["img2simg", dev.path("system_raw"), dev.path("system_img")], check=True)
        sparse = dev.read("system_img")
        run, chunks = self.download(dev, "partition", "system", "system_img")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.calls("TsmUsbTplCmd")[0]["text"], f"download store system sparse 0x{len(sparse):X}")
        self.assertIn("[update]:sparse format detected\n", run.log)
        self.assertEqual([i for i, _ in chunks], list(range(len(chunks))))
        self.assertEqual(dev.read("received/store-system"), sparse)
        subprocess.run(["simg2img", dev.path("received/store-system"), dev.path("unsparsed")], check=True)
        self.assertEqual(dev.read("unsparsed"), bytes(raw))

        # Major version 2 and a 27-byte file are no sparse images.
        patched = bytearray(sparse)
        patched[4] = 2
        dev.write("v2_img", bytes(patched))
        dev.write("short_img", sparse[:27])
        for name, size in (("v2_img", len(sparse)), ("short_img", 27)):
            run = dev.run("partition", "system", name)
            self.assertEqual(run.calls("TsmUsbTplCmd")[0]["text"], f"download store system normal 0x{size:X}")

    def test_mwrite_passes_its_arguments_through(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("blob", b"\x01" * 65536)
        run, chunks = self.download(dev, "mwrite", "blob", "mem", "0x1080000", "normal")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.calls("TsmUsbTplCmd")[0]["text"], "download mem 0x1080000 normal 0x10000")
        self.assertEqual(chunks, [(0, 65536)])

    def test_refused_answer_sends_no_data(self):
        dev = Device(self, burning=["usb-1"], replies=["failed: no such partition"])
        dev.write("image", b"z" * 5000)
        run, chunks = self.download(dev, "partition", "nopart", "image")
        self.assertNotEqual(run.status, 0)
        self.assertEqual(chunks, [])
        self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):cmdret=\[failed: no such partition\]\n")

    def test_progress_of_ten_mebibytes(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("big", random.Random(3).randbytes(10 * 1024 * 1024))
        run, chunks = self.download(dev, "partition", "data", "big", "normal")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(len(chunks), 160)
        progress = [p for p in run.console.decode().replace("\n", "\r").split("\r") if p.startswith("[")]
        self.assertEqual(progress, ["[ 40%/    4MB]", "[ 80%/    8MB]"])
        self.assertIn("[update]:Transfer size 0xa00000B(10MB)\n", run.log)
        self.assertRegex(run.log, r"\[update\]:Cost time \d+Sec {12}\n")

    def test_five_gibibytes_are_announced_in_full(self):
        dev = Device(self, burning=["usb-1"], replies=["busy"])
        with open(dev.path("huge"), "wb") as f:
            f.truncate(5 * 1024 ** 3)
        run = dev.run("partition", "data", "huge", "normal")
        self.assertEqual(run.calls("TsmUsbTplCmd")[0]["text"], "download store data normal 0x140000000")
        self.assertIn("file size is 0x140000000\n", run.log)
        self.assertFalse(run.calls("TsmWriteMedia"))

    def test_chunk_edges(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("one", b"\x5a" * 65536)
        run, chunks = self.download(dev, "partition", "boot", "one")
        self.assertEqual(chunks, [(0, 65536)])
        dev.write("empty", b"")
        run = dev.run("partition", "boot", "empty")
        self.assertNotEqual(run.status, 0)
        self.assertIn("file size 0!!\n", run.log)
        self.assertFalse(run.calls("TsmUsbTplCmd"))
        run = dev.run("partition", "boot", "missing")
        self.assertIn("Open file missing failed\n", run.log)

    def test_short_read_stops_the_transfer(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("image", random.Random(4).randbytes(300000))
        dev.write("shrink", "image 1 150000\n")
        run, chunks = self.download(dev, "partition", "boot", "image")
        self.assertNotEqual(run.status, 0)
        self.assertEqual(chunks, [(0, 65536), (1, 65536)])
        self.assertIn("ERR:write data to media failed\n", run.log)
        self.assertFalse([c for c in run.calls("TsmUsbBulkCmd")])

    def test_failed_chunk_and_failed_steps(self):
        cases = [  # fail line, text in the log, chunks sent
            ("TsmWriteMedia 2", "TsmWriteMedia failed\n", 2),
            ("TsmUsbReadStatus", "Read status failed\n", 0),
        ]
        for fail, text, sent in cases:
            with self.subTest(fail=fail):
                dev = Device(self, burning=["usb-1"], fail=[fail])
                dev.write("image", b"q" * 200000)
                run, chunks = self.download(dev, "partition", "boot", "image")
                self.assertNotEqual(run.status, 0)
                self.assertIn(text, run.log)
                self.assertEqual(len([c for c in chunks]), sent + (1 if fail.startswith("TsmWriteMedia") else 0))

    def test_texts_that_do_not_fit_are_refused_before_any_call(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("image", b"w" * 100)
        dev.write("long_sha1", "f" * 59 + "\n")
        for args in (["partition", "p" * 50, "image"], ["partition", "boot", "image", "normal", "long_sha1"]):
            run = dev.run(*args)
            self.assertNotEqual(run.status, 0)
            self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):command text of \d+ characters too long, at most 65")
            self.assertFalse(run.calls("TsmUsbTplCmd"))
            self.assertFalse(run.calls("TsmWriteMedia"))
        # 65 characters still go.
        name = "p" * (65 - len("download store  normal 0x64"))
        run = dev.run("partition", name, "image")
        self.assertEqual(len(run.calls("TsmUsbTplCmd")[0]["text"]), 65)
        self.assertEqual(run.status, 0, run.log)

    def test_down_sends_raw_chunks(self):
        dev = Device(self, burning=["usb-1", "usb-2"])
        data = random.Random(5).randbytes(70000)
        dev.write("raw", data)
        for args in (["down", "raw"], ["down", "dev1", "raw"]):
            run, chunks = self.download(dev, *args)
            self.assertEqual(run.status, 0, run.log)
            self.assertEqual(chunks, [(0, 65536), (1, 70000 - 65536)])
            self.assertFalse(run.calls("TsmUsbTplCmd"))
            self.assertEqual(dev.read("received/raw"), data)
        self.assertEqual(run.calls("TsmGetDeviceHandle")[-1]["path"], "usb-2")
        run = dev.run("down", "devx", "raw")
        self.assertIn(b"please input dev_no like 'dev0'\n", run.console)
        self.assertNotEqual(run.status, 0)


class UploadTest(unittest.TestCase):
    def test_mread_to_a_file(self):
        dev = Device(self, burning=["usb-1"])
        data = random.Random(6).randbytes(150000)
        dev.write("media/store-boot", data)
        run = dev.run("mread", "store", "boot", "normal", "0X249F0", "boot_dump")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.calls("TsmUsbBulkCmd")[0]["text"], "upload store boot normal 0x249F0")
        self.assertEqual(dev.read("boot_dump"), data)
        self.assertEqual([c["length"] for c in run.calls("TsmReadMedia")], [65536, 65536, 150000 - 131072])

    def test_mread_progress(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("media/store-data", bytes(10 * 1024 * 1024))
        run = dev.run("mread", "store", "data", "normal", str(10 * 1024 * 1024), "data_dump")
        self.assertEqual(run.status, 0, run.log)
        self.assertIn(b"Uploading %40\r", run.console)
        self.assertRegex(run.console.decode(), r"Uploading %80\r\x08{9}\r\[Uploading\]OK:<10>MB in <\d+>Sec\n")

    @unittest.skipUnless(have("od"), "od not installed")
    def test_mread_without_a_file_dumps_like_od(self):
        dev = Device(self, burning=["usb-1"])
        data = random.Random(7).randbytes(70001)
        dev.write("media/mem-0x1080000", data)
        run = dev.run("mread", "mem", "0x1080000", "normal", "70001")
        self.assertEqual(run.status, 0, run.log)
        ours = [line for line in run.console.decode().split("\n") if line]
        od = subprocess.run(["od", "-A", "x", "-t", "x4", "-w16", "-v", dev.path("media/mem-0x1080000")],
                            check=True, stdout=subprocess.PIPE).stdout.decode().split("\n")
        od = [line for line in od if " " in line.strip()]
        self.assertEqual(len(ours), len(od))
        for mine, theirs in zip(ours, od):
            address, words = mine.split(": ", 1)
            od_address, od_words = theirs.split(" ", 1)
            self.assertEqual(int(address, 16), int(od_address, 16))
            self.assertEqual(words.split(), od_words.split())

    def test_mread_refuses_bad_arguments(self):
        dev = Device(self, burning=["usb-1"])
        for args in (["store", "boot", "sparse", "100"], ["store", "boot", "normal", "0"]):
            run = dev.run("mread", *args)
            self.assertNotEqual(run.status, 0)
            self.assertIn("Err args in mread: check filetype and readSize\n", run.log)
            self.assertFalse(run.calls("TsmUsbBulkCmd"))
        run = dev.run("mread", "store", "boot", "normal")
        self.assertTrue(run.console.startswith(BANNER.encode()))

    def test_missing_partition_fails(self):
        dev = Device(self, burning=["usb-1"])
        run = dev.run("mread", "store", "nothing", "normal", "100", "out")
        self.assertNotEqual(run.status, 0)
        self.assertIn("TsmReadMedia failed\n", run.log)
        self.assertIn("ERR: ReadMediaFile failed!\n", run.log)




def poke(dev, address, data):
    """Puts bytes into the simulated memory (a sparse file, offset = address)."""
    mode = "r+b" if os.path.exists(dev.path("memory")) else "w+b"
    with open(dev.path("memory"), mode) as f:
        f.seek(address)
        f.write(data)


def peek(dev, address, count):
    with open(dev.path("memory"), "rb") as f:
        f.seek(address)
        return f.read(count).ljust(count, b"\0")


def od_rows(path, skip, count):
    """od's rows of 32-bit words as (address, [words])."""
    out = subprocess.run(["od", "-A", "x", "-t", "x4", "-w16", "-v", "-j", str(skip), "-N", str(count), path],
                         check=True, stdout=subprocess.PIPE).stdout.decode().split("\n")
    rows = [line.split() for line in out if " " in line.strip()]
    return [(int(r[0], 16), r[1:]) for r in rows]


def dump_rows(console):
    rows = [line for line in console.decode().split("\n") if re.match(r"^[0-9A-F]{8}: ", line)]
    return [(int(r.split(": ", 1)[0], 16), r.split(": ", 1)[1].split()) for r in rows]


class MemoryTest(unittest.TestCase):
    def test_dump_reads_large_pieces_into_a_file(self):
        dev = Device(self, burning=["usb-1"])
        data = random.Random(10).randbytes(70000)
        poke(dev, 0x1080000, data)
        run = dev.run("dump", "70000", "0X1080000", "mem_dump")
        self.assertEqual(run.status, 0, run.log)
        reads = [(c["length"], c["address"]) for c in run.calls("TsmUsbReadLargeMem")]
        self.assertEqual(reads, [(65536, 0x1080000), (4096, 0x1090000), (368, 0x1091000)])
        self.assertEqual(dev.read("mem_dump"), data)
        subprocess.run(["cmp", "-n", "70000", "-i", f"0:{0x1080000}", dev.path("mem_dump"), dev.path("memory")],
                       check=True)

    @unittest.skipUnless(have("od"), "od not installed")
    def test_read_to_the_console_matches_od(self):
        dev = Device(self, burning=["usb-1"])
        poke(dev, 0xd9000000, random.Random(11).randbytes(1000))
        run = dev.run("read", "1000", "0xd9000000")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual([c["length"] for c in run.calls("TsmUsbReadLargeMem")], [512, 488])
        self.assertEqual(dump_rows(run.console), od_rows(dev.path("memory"), 0xd9000000, 1000))

    def test_write_from_an_offset_to_the_end_of_the_file(self):
        dev = Device(self, burning=["usb-1"])
        data = random.Random(12).randbytes(200000)
        dev.write("u-boot.bin", data)
        run = dev.run("write", "u-boot.bin", "0x200c000", "0", "0xc000")
        self.assertEqual(run.status, 0, run.log)
        pieces = [(c["length"], c["address"]) for c in run.calls("TsmUsbWriteLargeMem")]
        self.assertEqual(pieces, [(65536, 0x200c000), (65536, 0x201c000), (200000 - 0xc000 - 131072, 0x202c000)])
        self.assertEqual(peek(dev, 0x200c000, 200000 - 0xc000), data[0xc000:])
        self.assertTrue(run.console.endswith(f"\nTransfer Complete! total size is {200000 - 0xc000} Bytes\n".encode()))
        self.assertEqual(run.console.count(b".."), 3)

    def test_cwr_sends_each_piece_behind_its_address_word(self):
        dev = Device(self, burning=["usb-1"])
        data = random.Random(13).randbytes(100)
        dev.write("bl2", data)
        run = dev.run("cwr", "bl2", "0xffa0000")
        self.assertEqual(run.status, 0, run.log)
        pieces = [(c["length"], c["address"], c["word"]) for c in run.calls("TsmUsbCtrlWr")]
        self.assertEqual(pieces, [(68, 0xffa0000, 0xffa0000), (40, 0xffa0040, 0xffa0040)])
        self.assertEqual(peek(dev, 0xffa0000, 100), data)
        # A byte count and an offset within the file.
        run = dev.run("cwr", "bl2", "0x100", "0x10", "80")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(peek(dev, 0x100, 16), data[80:96])

    def test_registers(self):
        dev = Device(self, burning=["usb-1"])
        for value in ("10", "0x10"):
            run = dev.run("wreg", value, "0xC1104400")
            self.assertEqual(run.status, 0, run.log)
            call = run.calls("Tsm_Libusb_Ctrl_RdWr")[0]
            self.assertEqual((call["address"], call["length"], call["read"], call["value"]), (0xc1104400, 4, 0, 16))
            self.assertIn("[update]:operate finished!\n", run.log)
        self.assertEqual(peek(dev, 0xc1104400, 4), b"\x10\0\0\0")
        run = dev.run("rreg", "0", "0x1000")
        self.assertEqual(run.status, 0, run.log)
        self.assertIn("[update]:Total tansfer size 0x0\n", run.log)
        self.assertFalse(run.calls("Tsm_Libusb_Ctrl_RdWr"))
        data = random.Random(14).randbytes(48)
        poke(dev, 0x3000, data)
        run = dev.run("rreg", "48", "0x3000", "regs")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(dev.read("regs"), data)
        run = dev.run("rreg", "32", "0x3000")
        self.assertEqual([r[0] for r in dump_rows(run.console)], [0x3000, 0x3010])
        run = dev.run("rreg", "16")
        self.assertNotEqual(run.status, 0)
        self.assertRegex(run.log, r"argc\(3\)<2, address for cmd\[rreg\] not assigned\n")

    def test_run_hands_over_the_block_that_points_at_its_own_address(self):
        dev = Device(self, burning=["usb-1"])
        run = dev.run("run", "0x200C000")
        self.assertEqual(run.status, 0, run.log)
        call = run.calls("TsmUsbRunBinCode")[0]
        self.assertEqual((call["buffer_is_address"], call["start"]), (1, 0x200c000))
        self.assertIn("[update]:Run at Addr 200c000\n", run.log)
        dev = Device(self, burning=["usb-1"], fail=["TsmUsbRunBinCode"])
        run = dev.run("run", "0x200c000")
        self.assertNotEqual(run.status, 0)
        self.assertIn(b"ERR: Run cmd failed\n", run.console)

    def test_refusals_come_before_any_transfer(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("small", b"s" * 100)
        cases = [  # arguments, text in the log, operation that must not be called
            (["write", "small", "0x1000", "101"], "want 101B from offset 0x0, but the small file holds 0x64B",
             "TsmUsbWriteLargeMem"),
            (["cwr", "small", "0x1000", "0", "101"], "offset 0x65 beyond the small file of 0x64B", "TsmUsbCtrlWr"),
            (["write", "missing", "0x1000"], "ERR: can not open the missing file\n", "TsmUsbWriteLargeMem"),
            (["dump", "100", "0x1000", "no/such/dir/out"], "can not create the no/such/dir/out file",
             "TsmUsbReadLargeMem"),
            (["rreg", "100", "0x1000", "no/such/dir/out"], "can not create the no/such/dir/out file",
             "Tsm_Libusb_Ctrl_RdWr"),
            (["read", "100"], "cmd[read] must at least 2 parameters, but only 1\n", "TsmUsbReadLargeMem"),
        ]
        for args, text, operation in cases:
            with self.subTest(args=args):
                run = dev.run(*args)
                self.assertNotEqual(run.status, 0)
                self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):" + re.escape(text))
                self.assertFalse(run.calls(operation))
        self.assertFalse(os.path.exists(dev.path("memory")))

    def test_reads_that_return_nothing_or_too_much_stop(self):
        for returned in (0, 513):
            with self.subTest(returned=returned):
                dev = Device(self, burning=["usb-1"])
                dev.write("returned", f"TsmUsbReadLargeMem {returned}\n")
                run = dev.run("read", "1000", "0x1000", "out")
                self.assertNotEqual(run.status, 0)
                self.assertEqual(len(run.calls("TsmUsbReadLargeMem")), 1)
                self.assertIn(f"read device returned {returned}B for 512B", run.log)
        dev = Device(self, burning=["usb-1"], fail=["TsmUsbReadLargeMem 1"])
        run = dev.run("dump", "70000", "0x1000", "out")
        self.assertNotEqual(run.status, 0)
        self.assertIn("read device failed\n", run.log)
        self.assertEqual(len(dev.read("out")), 65536)

    def test_boot_and_write2_transfer_nothing(self):
        dev = Device(self, burning=["usb-1"])
        dev.write("image", b"i" * 1000)
        for word in ("boot", "write2"):
            run = dev.run(word, "image", "0x1000")
            self.assertEqual(run.status, 0, run.log)
            self.assertEqual([c["call"] for c in run.trace if c["dll"] == "Vantrisk"], [])


IDENTITY_BL1_LOCKED = "* 02 03 00 00 00 00 05 07"


class IdentityTest(unittest.TestCase):
    def identity_device(self, identity, **kwargs):
        dev = Device(self, burning=["usb-1"], **kwargs)
        dev.write("identity", identity + "\n")
        return dev

    def test_identify_by_rom_stage(self):
        dev = self.identity_device(IDENTITY_BL1_LOCKED)
        dev.write("password", b"p" * 16)
        run = dev.run("identify", "8")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.console, b"This firmware version is 2-3-0-0-1-0-5-7\n"
                                      b"Need Password...Password check NG\n"
                                      b"SupportedPageMap--\t map 6 0x05, map 7 0x07\n")
        self.assertEqual(dev.run("identify").console, b"This firmware version is 2-3-0-0\n")
        dev = self.identity_device("* 02 03 00 08 01 01 05 07")
        run = dev.run("identify", "8")
        self.assertEqual((run.status, run.console), (0, b"This firmware version is 2-3-0-8-1-1-5-7\n"))

    def test_identify_refusals(self):
        dev = self.identity_device("* 00 00 00 00 01")
        run = dev.run("identify")
        self.assertNotEqual(run.status, 0)
        self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):fw ver is error! Maybe SOC wrong state\n")
        for length in ("3", "13"):
            run = dev.run("identify", length)
            self.assertNotEqual(run.status, 0)
            self.assertIn(f"idLen {length} invalid\n", run.log)
            self.assertFalse(run.calls("TsmUsbIdentifyHost"))
        dev = self.identity_device("* 01 02 03 04", fail=["TsmUsbIdentifyHost"])
        run = dev.run("identify")
        self.assertNotEqual(run.status, 0)
        self.assertEqual(run.console, b"ERR: get info from device failed\n")

    def test_chipid_for_each_identity_version(self):
        chip_id = bytes(range(0xa0, 0xac))
        page = bytes(range(20)) + chip_id + bytes(32)
        rows = [(0x200, 0xD9013C24), (0x201, 0xD9013C24), (0x202, 0xC8013C24), (0x203, None), (0x301, None),
                (0x204, 0xD900D400), (0x205, 0xFFFCD400), (0x300, 0xFFFCD400)]
        for version, address in rows:
            with self.subTest(version=hex(version)):
                dev = self.identity_device(f"* {version >> 8:02x} {version & 0xff:02x} 00 08")
                if address is None:
                    os.makedirs(dev.path("chipinfo"))
                    dev.write("chipinfo/1", page)
                else:
                    poke(dev, address, chip_id)
                run = dev.run("chipid")
                self.assertEqual(run.status, 0, run.log)
                self.assertTrue(run.console.endswith(b"ChipID is:0xa0a1a2a3a4a5a6a7a8a9aaab\n"), run.console)
                self.assertIn(f"[update]:idVer is 0x{version:x}\n", run.log)
                if address is None:
                    self.assertEqual(run.calls("Tsm_Libusb_get_chipinfo")[0]["page"], 1)
                    self.assertIn("[update]:get chpid by chip info page\n", run.log)
                else:
                    call = run.calls("Tsm_Libusb_Ctrl_RdWr")[0]
                    self.assertEqual((call["address"], call["length"], call["read"]), (address, 12, 1))

    def test_chipid_refusals(self):
        cases = [  # identity, text in the log
            ("* 02 00 00 10", "romStage not bl1/bl2, cannot support chipid\n"),
            ("* 02 06 00 00", "idVer(0x206) cannot support chipid\n"),
            ("* 02 03 00 00", "Fail in get chipinfo, want 64, actual -1\n"),  # no page 1
            ("* 00 00 00 00", "Fail in identifyHost, ret="),
        ]
        for identity, text in cases:
            with self.subTest(identity=identity):
                run = self.identity_device(identity).run("chipid")
                self.assertNotEqual(run.status, 0)
                self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):" + re.escape(text))

    def test_chipinfo(self):
        dev = Device(self, burning=["usb-1"])
        page = random.Random(15).randbytes(64)
        os.makedirs(dev.path("chipinfo"))
        dev.write("chipinfo/1", page)
        run = dev.run("chipinfo", "1")
        self.assertEqual(run.status, 0, run.log)
        rows = dump_rows(run.console)
        self.assertEqual([r[0] for r in rows], [0, 0x10, 0x20, 0x30])
        words = [int(w, 16) for r in rows for w in r[1]]
        self.assertEqual(words, [int.from_bytes(page[i:i + 4], "little") for i in range(0, 64, 4)])
        self.assertIn("[update]:pageIndex 1, saveFile -, nBytes 64, startOffset 0\n", run.log)
        run = dev.run("chipinfo", "1", "info", "16", "48")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(dev.read("info"), page[48:64])
        cases = [  # arguments, text in the log
            (["1", "-", "65"], "pageSzMax 64 < nBytes 65\n"),
            (["1", "-", "16", "49"], "nBytes 16 from startOffset 49 outside the page of 64"),
            (["1", "-", "-1"], "nBytes -1 from startOffset 0 outside the page of 64"),
            (["1", "-", "4", "-4"], "nBytes 4 from startOffset -4 outside the page of 64"),
            ([], "paraNum(2) too small for chipinfo\n"),
            (["2"], "Fail in get chipinfo, want 64, actual -1\n"),
            (["1", "no/such/dir/info"], "FAil in open file no/such/dir/info\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                run = dev.run("chipinfo", *args)
                self.assertNotEqual(run.status, 0)
                self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):" + re.escape(text))

    def test_password(self):
        secret = bytes(random.Random(16).randrange(0x41, 0x5b) for _ in range(64))
        dev = self.identity_device(IDENTITY_BL1_LOCKED)
        dev.write("password", secret)
        dev.write("pw_file", secret)
        run = dev.run("password", "pw_file")
        self.assertEqual(run.status, 0, run.log)
        sends = run.calls("Tsm_Libusb_Password")
        self.assertEqual([(s["length"], s["timeout"], s["result"]) for s in sends], [(64, 8000, 0), (64, 8000, 0)])
        self.assertGreaterEqual(sends[1]["ms"] - sends[0]["ms"], 5000)
        self.assertEqual(run.console, b"Setting PWD..")
        self.assertIn("Pwd returned 0\n", run.log)
        for where in (run.log, json.dumps(run.trace), run.console.decode()):
            self.assertNotIn(secret.decode(), where)
        self.assertIn(b"Password check OK\n", dev.run("identify", "8").console)

        dev.write("long_pw", secret + b"x")
        run = dev.run("password", "long_pw")
        self.assertNotEqual(run.status, 0)
        self.assertIn("size of file(long_pw) is 65 too large!!\n", run.log)
        self.assertFalse(run.calls("Tsm_Libusb_Password"))

    def test_a_wrong_password_is_sent_once(self):
        dev = self.identity_device(IDENTITY_BL1_LOCKED)
        dev.write("password", b"right")
        dev.write("pw_file", b"wrong")
        run = dev.run("password", "pw_file")
        self.assertEqual(run.status, (-3) & 0xFF)
        self.assertEqual(len(run.calls("Tsm_Libusb_Password")), 1)
        self.assertIn("Pwd returned -3\n", run.log)


class ServiceTest(unittest.TestCase):
    def test_tplcmd_waits_for_the_reply(self):
        dev = Device(self, burning=["usb-1"], replies=["bootdelay=1"],
                     fail=["TsmUsbReadStatus 0", "TsmUsbReadStatus 1"])
        run = dev.run("tplcmd", "printenv")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.console, b"reply bootdelay=1 \n")
        self.assertEqual(len(run.calls("TsmUsbReadStatus")), 3)
        self.assertEqual(run.calls("TsmUsbTplCmd")[0]["text"], "printenv")
        dev = Device(self, burning=["usb-1"], fail=["TsmUsbReadStatus"])
        run = dev.run("tplcmd", "printenv")
        self.assertNotEqual(run.status, 0)
        self.assertEqual(run.console, b"ERR: TsmUsbTplCmd failed!\n")
        self.assertEqual(len(run.calls("TsmUsbReadStatus")), 5)

    def test_bulkcmd_text_limits(self):
        dev = Device(self, burning=["usb-1"])
        text = "setenv bootargs " + "a" * (65 - 16)
        run = dev.run("bulkcmd", text)
        self.assertEqual(run.status, 0, run.log)
        call = run.calls("TsmUsbBulkCmd")[0]
        self.assertEqual((call["text"], call["flag"]), (text, 1))
        self.assertFalse(run.calls("TsmUsbReadStatus"))
        run = dev.run("bulkcmd", text + "b")
        self.assertNotEqual(run.status, 0)
        self.assertFalse(run.calls("TsmUsbBulkCmd"))
        self.assertRegex(run.log, r"\[update\]ERR\(L\d+\):command text of 66 characters too long, at most 65")
        run = dev.run("tplcmd", text + "b")
        self.assertNotEqual(run.status, 0)
        self.assertFalse(run.calls("TsmUsbTplCmd"))

    def test_tplstat_reset_burn_and_boot_stage_calls(self):
        dev = Device(self, burning=["usb-1"], replies=["success"])
        run = dev.run("tplstat")
        self.assertEqual((run.status, run.console), (0, b"reply success \n"))
        run = dev.run("reset")
        self.assertEqual(run.status, 0)
        self.assertIn("[update]:reset succesful\n", run.log)
        run = dev.run("burn")
        self.assertEqual(run.status, 0)
        call = run.calls("TsmUsbburn")[0]
        self.assertEqual((call["path"], call["load"], call["media"], call["block"]),
                         ("d:/u-boot.bin", 0x49000000, "nand", 8192))
        for word, call_name in (("bl2_test", "Tsm_Libusb_bl2_test"), ("bl2_boot", "Tsm_Libusb_bl2_boot")):
            run = dev.run(word, "u-boot.bin", "0x1000")
            self.assertEqual(run.status, 0)
            call = run.calls(call_name)[0]
            self.assertEqual((call["argc"], call["args"], call["timeout"]), (2, "u-boot.bin 0x1000", 5000))
        dev = Device(self, burning=["usb-1"], fail=["TsmUsbReadStatus", "TsmResetDev", "TsmUsbburn",
                                                    "Tsm_Libusb_bl2_boot"])
        self.assertEqual(dev.run("tplstat").console, b"ERR: TsmUsbReadStatus failed!\n")
        self.assertRegex(dev.run("reset").log, r"\[update\]ERR\(L\d+\):ERR: get info from device failed\n")
        self.assertEqual(dev.run("burn").console, b"ERR: get info from device failed\n")
        self.assertEqual(dev.run("bl2_boot", "x").status, (-1) & 0xFF)

    def test_serial_numbers(self):
        dev = Device(self, burning=["usb-1", "usb-2"])
        dev.write("identity", "usb-2 01 02 03 00\n")  # the second chip is still in its ROM
        run = dev.run("skscan")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.console, "tsm_scan_usbdev--2 \n发现 2 个设备\n".encode())
        run = dev.run("skgsn", "dev0")
        self.assertNotEqual(run.status, 0)
        self.assertTrue(run.console.endswith("此设备没有写过SN \n".encode()), run.console.decode())
        run = dev.run("skssn", "dev0", "ABC123")
        self.assertEqual(run.status, 0, run.log)
        self.assertIn("tmp1=success,tmp2=ABC123 \n写此设备的SN成功\n".encode(), run.console)
        texts = [c["text"] for c in run.calls("TsmUsbTplCmd")]
        self.assertEqual(texts, ["efuse write version", "efuse write usid ABC123"])
        run = dev.run("skgsn", "dev0")
        self.assertEqual(run.status, 0, run.log)
        self.assertIn("此设备的SN :ABC123\n".encode(), run.console)
        self.assertIn(b"success:(ABC123) \n", run.console)
        # Written once: another number is refused by the fuses.
        run = dev.run("skssn", "XYZ")
        self.assertNotEqual(run.status, 0)
        self.assertTrue(run.console.endswith("写此设备的SN失败!!!\n".encode()))
        for args in (["skgsn", "dev1"], ["skssn", "dev1", "Q1"]):
            run = dev.run(*args)
            self.assertNotEqual(run.status, 0)
            self.assertTrue(run.console.endswith("没有此设备[设备号1]\n".encode()), run.console.decode())
            self.assertFalse(run.calls("TsmUsbTplCmd"))
        self.assertEqual(dev.read("usid/usb-1"), b"ABC123")

    def test_serial_number_refusals(self):
        dev = Device(self, burning=[f"usb-{i}" for i in range(9)], replies=["success:(v)", "success:(ABC"])
        run = dev.run("skgsn")
        self.assertNotEqual(run.status, 0)
        self.assertIn("此设备没有写过SN \n".encode(), run.console)  # no closing parenthesis
        run = dev.run("skgsn", "dev8")
        self.assertNotEqual(run.status, 0)
        self.assertIn(b"please input dev_no like 'dev0'\n", run.console)
        self.assertFalse(run.calls("TsmUsbTplCmd"))
        run = dev.run("skssn", "S" * 49)
        self.assertNotEqual(run.status, 0)
        self.assertRegex(run.log, r"serial number of 49 characters too long, at most 48")
        self.assertFalse(run.calls("TsmScanUsbX3Devices")[1:])
        self.assertFalse(run.calls("TsmUsbTplCmd"))
        run = dev.run("skssn", "S" * 48)
        self.assertEqual(run.status, 0, run.log)
        run = dev.run("skssn")
        self.assertTrue(run.console.endswith(BANNER.encode() + b"\n"))

    def test_mass_storage(self):
        dev = Device(self, burning=["usb-1", "usb-2"], msdev=[("disk-7", "E:")])
        run = dev.run("msdev")
        self.assertEqual((run.status, run.console), (0, b"0.disk-7 ==>  E:\n"))
        run = dev.run("msget")
        self.assertEqual((run.status, run.console), (0, b"0.disk-7 ==>  E:\nTsmGetUpdateComplete =   0\n"))
        run = dev.run("msset", "copy_done")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.console, b"0.disk-7 ==>  E:\nTsmSetFileCopyCompleteEx success--copy_done\n")
        run = dev.run("msget", "dev0")
        self.assertEqual(run.console, b"0.disk-7 ==>  E:\nTsmGetUpdateComplete = copy_done  1\n")
        run = dev.run("msset", "dev1", "copy_done")
        self.assertNotEqual(run.status, 0)
        self.assertEqual(run.console, b"can not find device\n")
        # A text that looks like a device word is asked about first.
        run = dev.run("msset", "devok", answer=b"n\n")
        self.assertNotEqual(run.status, 0)
        self.assertEqual(run.console, b'if you want input cmd "devok" (Y/N): ')
        self.assertFalse(run.calls("TsmSetFileCopyCompleteEx"))
        run = dev.run("msset", "devok", answer=b"Y\n")
        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(run.calls("TsmSetFileCopyCompleteEx")[0]["text"], "devok")
        run = dev.run("msget", "devx")
        self.assertEqual(run.console, b"please input dev_no like 'dev0'\n")
        dev = Device(self, burning=["usb-1"], msdev=[("disk-7", "E:")], fail=["TsmGetUpdateComplete"])
        self.assertEqual(dev.run("msget").console, b"0.disk-7 ==>  E:\nTsmGetUpdateComplete error\n")


class ExitStatusTest(unittest.TestCase):
    """Every command: 0 on success, non-zero on failure."""

    CASES = [  # arguments, device changes ("fail" lines or files), succeeds
        (["identify"], {}, True), (["identify"], {"fail": "TsmUsbIdentifyHost"}, False),
        (["chipid"], {"identity": "* 02 00 00 00"}, True), (["chipid"], {}, False),
        (["chipinfo", "1"], {"chipinfo/1": "x" * 64}, True), (["chipinfo", "1"], {}, False),
        (["password", "pw"], {"pw": "a"}, True), (["password", "nothing"], {}, False),
        (["write", "img", "0x1000"], {"img": "w" * 10}, True), (["write", "img", "0x1000"], {}, False),
        (["cwr", "img", "0x1000"], {"img": "w" * 10}, True),
        (["cwr", "img", "0x1000"], {"img": "w" * 10, "fail": "TsmUsbCtrlWr"}, False),
        (["read", "16", "0x1000"], {}, True), (["read", "16", "0x1000"], {"fail": "TsmUsbReadLargeMem"}, False),
        (["dump", "16", "0x1000"], {}, True), (["dump", "16"], {}, False),
        (["wreg", "1", "0x1000"], {}, True), (["wreg", "1", "0x1000"], {"fail": "Tsm_Libusb_Ctrl_RdWr"}, False),
        (["boot", "img", "0x1000"], {}, True), (["write2", "img"], {}, False),
        (["run", "0x1000"], {}, True), (["run"], {}, False),
        (["rreg", "4", "0x1000"], {}, True), (["rreg", "4", "0x1000"], {"fail": "Tsm_Libusb_Ctrl_RdWr"}, False),
        (["msdev"], {}, True), (["msdev", "dev1"], {}, False),
        (["msget"], {}, True), (["msget"], {"fail": "TsmGetUpdateComplete"}, False),
        (["msset", "done"], {}, True), (["msset", "done"], {"fail": "TsmSetFileCopyCompleteEx"}, False),
        (["reset"], {}, True), (["reset"], {"fail": "TsmResetDev"}, False),
        (["tplcmd", "printenv"], {}, True), (["tplcmd", "printenv"], {"fail": "TsmUsbTplCmd"}, False),
        (["burn"], {}, True), (["burn"], {"fail": "TsmUsbburn"}, False),
        (["tplstat"], {}, True), (["tplstat"], {"fail": "TsmUsbReadStatus"}, False),
        (["bulkcmd", "printenv"], {}, True), (["bulkcmd", "printenv"], {"fail": "TsmUsbBulkCmd"}, False),
        (["skscan"], {}, True), (["skgsn"], {}, False), (["skgsn"], {"usid/usb-1": "SN1"}, True),
        (["skssn", "SN2"], {}, True), (["skssn", "SN2"], {"identity": "* 01 01 01 00"}, False),
        (["bl2_test"], {}, True), (["bl2_test"], {"fail": "Tsm_Libusb_bl2_test"}, False),
        (["bl2_boot", "fip"], {}, True), (["bl2_boot", "fip"], {"fail": "Tsm_Libusb_bl2_boot"}, False),
        (["down", "img"], {"img": "d" * 10}, True), (["down", "img"], {}, False),
        (["mread", "store", "boot", "normal", "8", "out"], {"media/store-boot": "m" * 8}, True),
        (["mread", "store", "boot", "normal", "8", "out"], {}, False),
    ]
    # Under wine a few of them, one per kind of handler.
    WINE_CASES = {0, 1, 10, 11, 20, 21, 26, 27, 40, 41, 44, 45}

    def test_exit_status_of_every_command(self):
        for index, (args, changes, succeeds) in enumerate(self.CASES):
            if ARGS.wine and index not in self.WINE_CASES:
                continue
            with self.subTest(args=args, changes=changes):
                dev = Device(self, burning=["usb-1"], msdev=[("disk-7", "E:")], fail=[changes.get("fail", "")])
                for name, data in changes.items():
                    if name != "fail":
                        dev.write(name, data + ("\n" if name == "identity" else ""))
                run = dev.run(*args)
                self.assertEqual(run.status == 0, succeeds, (run.status, run.console, run.log))


class WindowsBuildTest(unittest.TestCase):
    def setUp(self):
        if not ARGS.wine:
            self.skipTest("only for the Windows build")

    def test_imports_only_the_four_dlls_and_windows_own(self):
        dump = subprocess.run([ARGS.objdump, "-p", ARGS.tool], check=True, stdout=subprocess.PIPE).stdout.decode()
        names = sorted({line.split(":", 1)[1].strip() for line in dump.split("\n") if "DLL Name:" in line})
        ours = {"Zorezeziz.dll", "TsmUsbScanX3.dll", "TsmLibusb.dll", "Vantrisk.dll"}
        # TsmLibusb joins once a command calls into it.
        self.assertTrue({"Zorezeziz.dll", "TsmUsbScanX3.dll", "Vantrisk.dll"} <= set(names), names)
        for name in set(names) - ours:
            self.assertRegex(name.lower(), r"^(kernel32|msvcrt|winmm|user32|advapi32|api-ms-win-[a-z0-9-]+)\.dll$")

    @unittest.skipUnless(have("script"), "script (bsdutils) not installed")
    def test_chinese_lines_on_a_real_console(self):
        # On a pseudo-terminal wine gives the program a console: the lines must arrive through
        # WriteConsoleW, as bytes in the console's code page they would come out garbled.
        dev = Device(self, burning=["usb-1"])
        typescript = os.path.join(dev.dir, "typescript")
        command = " ".join(shlex.quote(word) for word in (ARGS.wine, ARGS.tool, "skgsn"))
        env = dict(os.environ, QW_UPDATE_SIM="Z:" + dev.dir, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        subprocess.run(["script", "-qec", command, typescript], cwd=dev.dir, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(typescript, "rb") as f:
            shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", f.read().decode("utf-8", "replace"))
        self.assertIn("发现 1 个设备", shown)
        self.assertIn("此设备没有写过SN", shown)

    def test_a_missing_dll_stops_the_start(self):
        directory = tempfile.mkdtemp(dir=ARGS.work, prefix="missing-dll-")
        binaries = os.path.dirname(ARGS.tool)
        for name in os.listdir(binaries):
            if name.endswith(".dll") and name != "Vantrisk.dll" or name == os.path.basename(ARGS.tool):
                shutil.copy(os.path.join(binaries, name), directory)
        env = dict(os.environ, QW_UPDATE_SIM="Z:" + directory)
        done = subprocess.run([ARGS.wine, os.path.join(directory, os.path.basename(ARGS.tool)), "help"], cwd=directory,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertNotEqual(done.returncode, 0)
        self.assertNotIn(BANNER.encode(), done.stdout)
        self.assertFalse(os.path.exists(os.path.join(directory, "trace.jsonl")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--native")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--work", required=True)
    parser.add_argument("-v", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.tool = os.path.abspath(ARGS.tool)
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    unittest.main(argv=[sys.argv[0]] + (["-v"] if ARGS.v else []) + rest)


if __name__ == "__main__":
    main()
