"""Crash reports and the boot-success mark, end to end: dumps of the daemon (one under an older
version), of the browser and a planted link wait in the test's crash directories; when the test
phone's session gets a connection type the phone receives the three newest, the crash records
reach a pitstop batch, and once the phone has answered no dump is left while the link and its
target stay untouched. SIGUSR1 leaves a new dump behind a daemon that goes on, and the next
connection uploads it. Ten seconds after start the A/B record is marked."""
import json
import os
import signal
import struct
import time
import unittest
import zlib

from test_telemetry import TelemetryTest, pitstop_calls

REPORT = "com.velmora.quillwren.crashes.report"
SESSION = "com.velmora.session_state"
VERSION = "0.48.2"


def report_calls(phone):
    calls = []
    for line in phone.lines():
        if line.startswith("call ") and f" {REPORT} " in line:
            calls.append(json.loads(line.split(" ", 3)[3]))
    return calls


def minidump(report):
    """The report's dump bytes: the link sends a long array of byte values as binary."""
    value = report["minidump"]
    return bytes.fromhex(value["$bytes"]) if isinstance(value, dict) else bytes(value)


def write_dump(path, content, age):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    moment = time.time() - age
    os.utime(path, (moment, moment))
    return path


class CrashReportTest(TelemetryTest):
    def test_the_three_newest_dumps_reach_the_phone_and_leave_the_disk(self):
        crashes = os.path.join(self.tmp, "crashes")
        browser = os.path.join(self.tmp, "browser-crashes")
        own = os.path.join(crashes, VERSION)
        older = os.path.join(crashes, "0.40.0")
        body = b"MDMP" + bytes(range(256))
        dumps = {
            "old": write_dump(os.path.join(older, "old.dmp"), b"MDMP older", 5),
            "own": write_dump(os.path.join(own, "own.dmp"), body, 10),
            "browser": write_dump(os.path.join(browser, "browser.dmp"), os.urandom(200) + body, 15),
            "oldest": write_dump(os.path.join(own, "oldest.dmp"), body, 20),
        }
        with open(os.path.join(older, "os_version"), "w") as f:
            f.write("0.1.0\n")
        secret = os.path.join(self.tmp, "secret.dmp")
        with open(secret, "wb") as f:
            f.write(b"MDMP not yours")
        link = os.path.join(own, "link.dmp")
        os.symlink(secret, link)

        phone = self.start_phone()
        self.assertTrue(phone.command('answer %s {"result": true}' % REPORT))
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Willkommen von" in daemon.output(), 30), daemon.output()[-3000:])
        self.assertTrue(phone.wait_for(lambda: any(SESSION in l for l in phone.lines() if l.startswith("subscribe "))))
        self.assertEqual(report_calls(phone), [])
        self.assertTrue(phone.command('event %s {"connection_type": "tcp", "is_logged_in": true}' % SESSION))

        self.assertTrue(phone.wait_for(lambda: len(report_calls(phone)) == 3, 30), daemon.output()[-3000:])
        reports = {call["parameters"]["crash.id"]: call for call in report_calls(phone)}
        self.assertEqual(set(reports), {"old", "own", "browser"})
        self.assertEqual(list(minidump(reports["browser"])[:4]), [77, 68, 77, 80])
        self.assertEqual(minidump(reports["browser"]), body)
        self.assertEqual(minidump(reports["own"]), body)
        self.assertEqual((reports["old"]["version_software"], reports["old"]["version_os"]), ("0.40.0", "0.1.0"))
        self.assertEqual(reports["own"]["version_software"], VERSION)
        self.assertEqual(reports["own"]["parameters"]["lang.name"], "c++")
        self.assertTrue(daemon.wait_for(lambda: not any(os.path.exists(p) for p in dumps.values()), 20))
        self.assertTrue(os.path.islink(link))
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), b"MDMP not yours")
        with open(os.path.join(own, "os_version")) as f:
            self.assertTrue(f.read().endswith("\n"))

        # The four crash records leave with a pitstop batch.
        def crash_records():
            return [log for _, logs in pitstop_calls(phone) for log in logs if log.get("type") == "crash"]
        self.assertTrue(phone.wait_for(lambda: len(crash_records()) == 4, 30))
        records = {json.loads(log["stacktrace"])["guid"]: log for log in crash_records()}
        self.assertEqual(set(records), {"old", "own", "browser", "oldest"})
        self.assertFalse(json.loads(records["oldest"]["stacktrace"])["to_be_uploaded"])
        self.assertEqual(records["browser"]["process"], "chrome")
        self.assertEqual(records["own"]["process"], "quillwren")

        # A dump on request: the daemon goes on, and the next connection sends it.
        daemon.process.send_signal(signal.SIGUSR1)
        self.assertTrue(daemon.wait_for(lambda: "Dump path: " in daemon.output(), 10))
        time.sleep(0.5)
        self.assertIsNone(daemon.process.poll())
        path = daemon.output().split("Dump path: ", 1)[1].splitlines()[0]
        self.assertTrue(path.startswith(own + "/"))
        self.assertTrue(phone.command('event %s {"connection_type": "none"}' % SESSION))
        self.assertTrue(phone.command('event %s {"connection_type": "bluetooth"}' % SESSION))
        self.assertTrue(phone.wait_for(lambda: len(report_calls(phone)) == 4, 30))
        fresh = report_calls(phone)[3]
        self.assertEqual(minidump(fresh)[:23], b"signal: 0 (on request)\n")
        self.assertTrue(daemon.wait_for(lambda: not os.path.exists(path), 20))
        self.assertIsNone(daemon.process.poll())

    def test_a_phone_toggling_its_session_state_gets_one_registration_and_each_dump_is_recorded_once(self):
        own = os.path.join(self.tmp, "crashes", VERSION)
        for age in (1, 2, 3):
            write_dump(os.path.join(own, f"d{age}.dmp"), b"MDMP" + bytes(64), age)
        phone = self.start_phone()
        # A phone that answers the permission call only.
        self.assertTrue(phone.command('set answers {"com.velmora.quillwren.permissions": '
                                      '{"result": {"can_use_quillwren": true}}}'))
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Willkommen von" in daemon.output(), 30), daemon.output()[-3000:])
        self.assertTrue(phone.wait_for(lambda: any(SESSION in l for l in phone.lines() if l.startswith("subscribe "))))

        toggles = 129
        done = phone.count("done event")
        for _ in range(toggles):
            for kind in ("none", "bluetooth"):
                phone.process.stdin.write(('event %s {"connection_type": "%s"}\n' % (SESSION, kind)).encode())
        phone.process.stdin.flush()
        self.assertTrue(phone.wait_for(lambda: phone.count("done event") == done + 2 * toggles, 60))
        # One report waits; every run after the first finds it unanswered, which the log says
        # at the first such run and then as their count doubles: 8 lines for 128 runs.
        unanswered = "is being uploaded, not sent again"
        self.assertTrue(daemon.wait_for(lambda: f"{unanswered}, 128 runs so far" in daemon.output(), 60),
                        daemon.output().count(unanswered))
        self.assertEqual(daemon.output().count(unanswered), 8)

        def calls(procedure):
            return [int(line.split()[1]) for line in phone.lines()
                    if line.startswith("call ") and line.split()[2] == procedure]
        registrations = calls("com.velmora.quillwren.register_device")
        self.assertEqual(len(registrations), 1)
        self.assertEqual(len(report_calls(phone)), 1)
        self.assertLessEqual(len(pitstop_calls(phone)), 1, "a batch waits for its answer before the next")
        crash_records = [line for line in daemon.output().splitlines()
                         if "Interapp pitstop log" in line and '"type":"crash"' in line]
        self.assertEqual(len(crash_records), 3)

        # The answer lets the registration asked for meanwhile go, once.
        self.assertTrue(phone.command(f"result {registrations[0]} {{}}"))
        self.assertTrue(phone.wait_for(lambda: len(calls("com.velmora.quillwren.register_device")) == 2, 30))
        self.assertIsNone(daemon.process.poll())

    def test_large_reports_go_one_at_a_time_and_cost_no_small_call_its_place(self):
        """Three dumps of 1.7 MB (about 6 MB of report text each) and a phone that leaves the
        reports unanswered: one report waits, and the calls of the session's start (the
        registration, the update check, the remote configuration) go beside it."""
        own = os.path.join(self.tmp, "crashes", VERSION)
        for age in (1, 2, 3):
            write_dump(os.path.join(own, f"d{age}.dmp"), b"MDMP" + os.urandom(1700000), age)
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Willkommen von" in daemon.output(), 30), daemon.output()[-3000:])
        self.assertTrue(phone.wait_for(lambda: any(SESSION in l for l in phone.lines() if l.startswith("subscribe "))))
        self.assertTrue(phone.command('event %s {"connection_type": "tcp", "is_logged_in": true}' % SESSION))

        def called(procedure):
            return [int(line.split()[1]) for line in phone.lines()
                    if line.startswith("call ") and line.split()[2] == procedure]
        small = ("com.velmora.quillwren.register_device", "com.velmora.quillwren.ota.check_for_updates",
                 "com.velmora.quillwren.remote_configuration")
        self.assertTrue(phone.wait_for(lambda: report_calls(phone) and all(called(p) for p in small), 60),
                        daemon.output()[-3000:])
        for n in (2, 3):
            time.sleep(1)
            self.assertEqual(len(report_calls(phone)), n - 1, "the next report waits for the answer")
            self.assertTrue(phone.command(f"result {called(REPORT)[-1]} {{}}"))
            self.assertTrue(phone.wait_for(lambda: len(report_calls(phone)) == n, 60), daemon.output()[-3000:])
        output = daemon.output()
        self.assertNotIn("too many calls pending", output)
        self.assertNotIn("does not read", output)
        self.assertEqual(output.count("Willkommen von"), 1, "one link all along")
        self.assertEqual([call["parameters"]["crash.id"] for call in report_calls(phone)], ["d1", "d2", "d3"])

    def test_a_dump_too_large_to_send_is_recorded_once_and_removed_and_no_dump_is_recorded_again_after_a_restart(self):
        own = os.path.join(self.tmp, "crashes", VERSION)
        big = write_dump(os.path.join(own, "big.dmp"), b"", 1)
        with open(big, "r+b") as f:
            f.truncate(30 * 1000 * 1000)  # sparse: never written, and never to be read
        keep = write_dump(os.path.join(own, "keep.dmp"), b"MDMP" + bytes(64), 5)
        phone = self.start_phone()

        def crash_records():
            return [json.loads(log["stacktrace"]) for _, logs in pitstop_calls(phone) for log in logs
                    if log.get("type") == "crash"]

        def connect(daemon, logins):
            self.assertTrue(daemon.wait_for(lambda: phone.count("authenticate ok") == logins, 30),
                            daemon.output()[-3000:])
            self.assertTrue(phone.wait_for(lambda: sum(SESSION in l for l in phone.lines()
                                                       if l.startswith("subscribe ")) == logins))
            self.assertTrue(phone.command('event %s {"connection_type": "none"}' % SESSION))
            self.assertTrue(phone.command('event %s {"connection_type": "tcp"}' % SESSION))

        daemon = self.start_daemon(phone.port)
        connect(daemon, 1)
        self.assertTrue(phone.wait_for(lambda: len(crash_records()) == 2, 30), daemon.output()[-3000:])
        self.assertEqual(crash_records()[0], {"guid": "big", "size": 30000000, "to_be_uploaded": False,
                                              "too_large": True})
        self.assertEqual(crash_records()[1], {"guid": "keep", "to_be_uploaded": True})
        self.assertFalse(os.path.exists(big))
        self.assertNotIn("bytes from " + big, daemon.output())
        self.assertTrue(phone.wait_for(lambda: len(report_calls(phone)) == 1, 30))

        # The report of "keep" is left unanswered; after a restart it goes again, but the dump
        # is not recorded again. A dump on request after that is.
        daemon.stop()
        daemon = self.start_daemon(phone.port)
        connect(daemon, 2)
        self.assertTrue(phone.wait_for(lambda: len(report_calls(phone)) == 2, 30), daemon.output()[-3000:])
        daemon.process.send_signal(signal.SIGUSR1)
        self.assertTrue(daemon.wait_for(lambda: "Dump path: " in daemon.output(), 10))
        fresh = os.path.splitext(os.path.basename(daemon.output().split("Dump path: ", 1)[1].splitlines()[0]))[0]
        self.assertTrue(phone.command('event %s {"connection_type": "none"}' % SESSION))
        self.assertTrue(phone.command('event %s {"connection_type": "tcp"}' % SESSION))
        self.assertTrue(phone.wait_for(lambda: any(r["guid"] == fresh for r in crash_records()), 30),
                        daemon.output()[-3000:])
        self.assertEqual([r["guid"] for r in crash_records()], ["big", "keep", fresh])
        self.assertTrue(os.path.exists(keep))

    def test_the_boot_is_marked_good_ten_seconds_after_start(self):
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port)
        with open(daemon.ab_metadata, "rb") as f:
            before = f.read()
        self.assertTrue(daemon.wait_for(lambda: "Boot result timer started..." in daemon.output(), 20))
        self.assertTrue(daemon.wait_for(lambda: "Boot marked as successful!" in daemon.output(), 30))
        with open(daemon.ab_metadata, "rb") as f:
            after = f.read()
        self.assertEqual(len(after), len(before))
        record = after[2048:2080]
        self.assertEqual(zlib.crc32(record[:28]), struct.unpack(">I", record[28:32])[0])
        changed = [i for i in range(len(after)) if after[i] != before[i]]
        self.assertTrue(set(changed) <= {2048 + 9, 2048 + 10, *range(2048 + 28, 2048 + 32)}, changed)
        self.assertEqual((record[9], record[10]), (7, 1))


if __name__ == "__main__":
    unittest.main()
