"""Telemetry records and the device's identity, end to end: a record from the user interface
waits on disk while there is no phone and leaves with the system statistics once the test phone
comes; the phone's answer empties the disk queue; the serial names the device in the HELLO and
reaches the user interface; without one the device makes up a serial and keeps it."""
import asyncio
import hashlib
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from daemonrun import Daemon, TestPhone, read_text, write_key_file
from uiclient import connect, receive_until, run

PITSTOP = "com.velmora.quillwren.pitstop.log"
UI_LISTENING = "WebSocket server listening on loopback port 8890"


def refusing_port(test):
    """A loopback port bound and never listened on, held until the test ends or the phone is to
    start on it: the daemon's connects are refused, and no other test's socket takes the port."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    test.addCleanup(holder.close)
    return holder


def pitstop_calls(phone):
    """The pitstop calls the phone received: (request, logs) in order."""
    calls = []
    for line in phone.lines():
        if line.startswith("call ") and f" {PITSTOP} " in line:
            _, request, _, arguments = line.split(" ", 3)
            calls.append((int(request), json.loads(arguments)["logs"]))
    return calls


def meminfo():
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            found = re.match(r"([a-zA-Z0-9]+):\s+([0-9]+)", line)
            if found:
                values[found.group(1)] = int(found.group(2))
    return values


def df_mounts():
    """Mount points of `df -m` whose line splits into six words (no blanks in the name)."""
    lines = subprocess.run(["df", "-m"], capture_output=True, text=True, check=True).stdout.splitlines()[1:]
    return {row[5]: (int(row[2]), int(row[3])) for row in (line.split() for line in lines) if len(row) == 6}


class TelemetryTest(unittest.TestCase):
    def setUp(self):
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        # The boot loader's environment, as the device's uenv prints it.
        uenv = os.path.join(self.bin, "uenv")
        with open(uenv, "w") as script:
            script.write('#!/bin/sh\ncase "$2" in\n  board_revision) echo "value:[B7]" ;;\n'
                         '  display_stack) echo "value:[mipi-2]" ;;\nesac\n')
        os.chmod(uenv, 0o755)
        self.daemons = []
        self.phones = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        for phone in self.phones:
            phone.kill()
        self.tmp_dir.cleanup()

    def start_daemon(self, port, *extra, headless=True):
        args = ["--phone-host", "127.0.0.1", "--phone-port", str(port), "--wamp-key-file", self.key,
                "--data-path", self.data, "--cache-path", os.path.join(self.tmp, "cache") + "/", *extra]
        if headless:
            args += ["--headless-mode", "true"]
        daemon = Daemon(self.tmp, args, {"QW_TMP_DIR": self.tmp}, bins=[self.bin])
        self.daemons.append(daemon)
        return daemon

    def start_phone(self, port=0):
        phone = TestPhone(self.tmp, self.key, port)
        self.phones.append(phone)
        return phone

    def pitstop_files(self):
        """The stored records (a file being written is a hidden ".partial-" file until it is complete)."""
        directory = os.path.join(self.data, "pitstop")
        names = os.listdir(directory) if os.path.isdir(directory) else []
        return sorted(name for name in names if not name.startswith("."))

    def hello_serial(self, phone):
        hellos = [json.loads(line[6:]) for line in phone.lines() if line.startswith("hello ")]
        return hellos[-1][2]["info"]["device_identifier"] if hellos else None


class PitstopTest(TelemetryTest):
    def test_a_ui_record_waits_on_disk_and_leaves_with_the_statistics_when_the_phone_comes(self):
        os.makedirs(os.path.join(self.tmp, "oom"), mode=0o700)
        with open(os.path.join(self.tmp, "oom", "oom"), "w") as report:
            report.write("Out of memory\nKilled process\nvoice-thread\n912\n204800 kB\n")
        holder = refusing_port(self)  # the phone is not there yet
        port = holder.getsockname()[1]
        daemon = self.start_daemon(port, headless=False)
        self.assertTrue(daemon.wait_for(lambda: UI_LISTENING in daemon.output()), daemon.output()[-3000:])
        record = {"timestamp": int(time.time() * 1000), "type": "ui_test", "note": "from the page"}

        async def send_record():
            async with connect() as ws:
                await ws.send(json.dumps({"type": "log", "action": "pitstop_log", "message": record}))
        run(send_record())
        self.assertTrue(daemon.wait_for(lambda: len(self.pitstop_files()) == 1), daemon.output()[-3000:])
        name = self.pitstop_files()[0]
        with open(os.path.join(self.data, "pitstop", name), "rb") as stored:
            text = stored.read()
        self.assertTrue(text.endswith(b"\n"))
        self.assertEqual(hashlib.md5(text[:-1]).hexdigest(), name)
        self.assertEqual(subprocess.run(f"head -c -1 '{stored.name}' | md5sum", shell=True, capture_output=True,
                                        text=True).stdout.split()[0], name)

        holder.close()
        phone = self.start_phone(port)
        self.assertTrue(phone.wait_for(lambda: pitstop_calls(phone), 90), daemon.output()[-4000:])
        self.assertEqual(len(pitstop_calls(phone)), 1)
        _, logs = pitstop_calls(phone)[0]
        by_type = {}
        for log in logs:
            by_type.setdefault(log["type"], []).append(log)
            self.assertEqual(log["app_version"], "0.48.2")
            self.assertIn("os_version", log)
        # The OTA manager reports the A/B boot-control record when the phone connects; it may
        # join this batch or the next.
        self.assertLessEqual({log["event"] for log in by_type.pop("ota", [])}, {"avbab_metadata"}, logs)
        self.assertEqual(set(by_type), {"ui_test", "memory_v2", "storage", "out_of_memory"}, logs)
        self.assertEqual(by_type["ui_test"][0]["note"], "from the page")
        self.assertEqual(by_type["out_of_memory"][0]["info"], "process: voice-thread score:912 vmrss:204800 kB")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "oom", "oom")))

        memory = by_type["memory_v2"][0]
        system = meminfo()
        self.assertEqual(memory["mem_total"], system["MemTotal"])
        self.assertEqual(memory["swap_total"], system.get("SwapTotal", 0))
        self.assertIn("qt-quillwren-app", memory["processes"])
        self.assertGreater(memory["processes"]["qt-quillwren-app"]["vm_rss"], 0)

        mounts = by_type["storage"][0]["mounts"]
        expected = df_mounts()
        self.assertEqual(set(mounts), set(expected))
        # Other writers on a shared disk move used and available between the two readings, but
        # hardly their sum; used alone is held to a share of the whole.
        for mount, (used, available) in expected.items():
            got = mounts[mount]
            self.assertAlmostEqual(got["used_MB"] + got["available_MB"], used + available, delta=64, msg=mount)
            self.assertAlmostEqual(got["used_MB"], used, delta=max(64, (used + available) // 20), msg=mount)
        uptime, since = by_type["storage"][0]["uptime"].split()
        with open("/proc/uptime") as f:
            self.assertLessEqual(abs(int(uptime) - int(float(f.read().split()[0])) // 60), 1)
        self.assertLessEqual(int(since), 2)
        # No thermal zones on this machine: the collection ends before a temperature record.
        if not os.path.exists("/sys/class/thermal/thermal_zone4"):
            self.assertNotIn("temperature", by_type)

        # The phone's answer (its canned result) empties the disk queue.
        self.assertTrue(daemon.wait_for(lambda: not self.pitstop_files()), self.pitstop_files())


    def test_a_record_too_large_is_refused_and_the_store_keeps_the_others(self):
        port = refusing_port(self).getsockname()[1]  # no phone: the page's records wait on disk
        daemon = self.start_daemon(port, headless=False)
        self.assertTrue(daemon.wait_for(lambda: UI_LISTENING in daemon.output()), daemon.output()[-3000:])
        now = int(time.time() * 1000)

        def record(n, pad=""):
            return json.dumps({"type": "log", "action": "pitstop_log",
                               "message": {"timestamp": now, "type": "ui_test", "n": n, "pad": pad}})

        async def send(messages):
            async with connect() as ws:
                for message in messages:
                    await ws.send(message)
        run(send([record(n) for n in range(20)]))
        self.assertTrue(daemon.wait_for(lambda: len(self.pitstop_files()) == 20), daemon.output()[-3000:])
        run(send([record(20, "p" * 300000), record(21)]))
        self.assertTrue(daemon.wait_for(lambda: len(self.pitstop_files()) == 21), daemon.output()[-3000:])
        self.assertRegex(daemon.output(), r"Pitstop log of 300\d{3} bytes refused, 1 so far")
        kept = set()
        for name in self.pitstop_files():
            with open(os.path.join(self.data, "pitstop", name)) as stored:
                kept.add(json.load(stored)["n"])
        self.assertEqual(kept, set(range(20)) | {21})


class IdentityTest(TelemetryTest):
    def test_the_serial_file_names_the_device_to_the_phone_and_the_user_interface(self):
        serial = os.path.join(self.tmp, "serial")
        with open(serial, "w") as f:
            f.write("QW-SERIAL-0815\n")
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port, "--serial-number-file", serial, headless=False)
        self.assertTrue(phone.wait_for(lambda: self.hello_serial(phone) == "QW-SERIAL-0815", 30),
                        daemon.output()[-3000:])
        self.assertTrue(daemon.wait_for(lambda: UI_LISTENING in daemon.output()))

        async def version_request():
            async with connect() as ws:
                await ws.send(json.dumps({"type": "action", "action": "version_request"}))
                messages = await receive_until(ws, lambda m: m.get("type") == "version_status")
                return messages[-1]
        status = run(version_request())
        self.assertEqual(status["serial"], "QW-SERIAL-0815")
        self.assertEqual(status["app_version"], "0.48.2")
        self.assertEqual(status["model_name"], "RT4M2215")
        self.assertEqual(status["fcc_id"], "2QZ7K")
        self.assertEqual(status["ic_id"], "31875")
        self.assertIn("os_version", status)
        self.assertIn("touch_fw_version", status)
        self.assertRegex(daemon.output(), r"publish version status \{QW-SERIAL-0815, [^,]*, 0\.48\.2, RT4M2215, "
                                          r"[^,]*, [^,]*, 2QZ7K, 31875, B7, mipi-2\}")

    def test_without_a_serial_the_device_makes_one_and_keeps_it(self):
        if os.path.exists("/sys/class/efuse/usid"):
            self.skipTest("this machine has an efuse serial")
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port)
        self.assertTrue(phone.wait_for(lambda: self.hello_serial(phone) not in (None, "SERIAL"), 30),
                        daemon.output()[-3000:])
        made = self.hello_serial(phone)
        self.assertRegex(made, r"^fake[0-9a-f]{6}$")
        self.assertEqual(read_text(os.path.join(self.data, "settings", "fallback_serial")), made + "\n")
        daemon.stop()
        self.daemons.clear()
        hellos = phone.count("hello ")
        daemon = self.start_daemon(phone.port)
        self.assertTrue(phone.wait_for(lambda: phone.count("hello ") > hellos and self.hello_serial(phone) == made, 30),
                        daemon.output()[-3000:])


class MediaServiceTest(TelemetryTest):
    def test_a_change_of_the_playing_app_reaches_the_phone_as_media_service_records(self):
        settings = os.path.join(self.data, "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "rcs"), "w") as rcs:
            rcs.write('{"non_velmora_playback_android":true}\n')
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Willkommen von" in daemon.output(), 30), daemon.output()[-3000:])
        self.assertTrue(phone.wait_for(lambda: any("com.velmora.quillwren.player_state" in l for l in phone.lines()
                                                   if l.startswith("subscribe "))))
        self.assertTrue(phone.command('event com.velmora.quillwren.player_state {"is_paused": false, '
                                      '"track": {"name": "Other"}, '
                                      '"currently_active_application": {"id": "com.other.player"}}'))
        self.assertTrue(phone.wait_for(lambda: any(log["type"] == "media_service" and log["app"] == "com.other.player"
                                                   for _, logs in pitstop_calls(phone) for log in logs), 30))


if __name__ == "__main__":
    unittest.main()
