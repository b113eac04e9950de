#!/usr/bin/python3
"""update over the simulated device: command lines, scan, image download and upload.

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

    def _invoke(self, command, directory, sim_dir, args):
        env = dict(os.environ, QW_UPDATE_SIM=sim_dir)
        done = subprocess.run(command + list(args), cwd=directory, env=env, stdin=subprocess.DEVNULL,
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

    def run(self, *args):
        native_copy = None
        if ARGS.wine and ARGS.native:
            native_copy = self.dir + "-native"
            shutil.rmtree(native_copy, ignore_errors=True)
            # Sparse files (the 5 GiB image) stay sparse.
            subprocess.run(["cp", "-a", "--sparse=always", self.dir, native_copy], check=True)
        if ARGS.wine:
            result, stderr = self._invoke([ARGS.wine, ARGS.tool], self.dir, "Z:" + self.dir, args)
        else:
            result, stderr = self._invoke([ARGS.tool], self.dir, self.dir, args)
        if stderr.strip():
            sys.stderr.write(stderr.decode("utf-8", "replace"))
        unload = [t for t in result.trace if t["call"] == "unload"]
        assert unload and unload[-1]["handles_open"] == 0, f"handles left open: {unload}"
        assert "close device handle failed" not in result.log, result.log
        if native_copy:
            native, _ = self._invoke([ARGS.native], native_copy, native_copy, args)
            assert native.status == result.status, (native.status, result.status)
            assert native.console == result.console, (native.console, result.console)
            assert native.log == result.log, (native.log, result.log)
            assert native.trace == result.trace, (native.trace, result.trace)
        return result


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
