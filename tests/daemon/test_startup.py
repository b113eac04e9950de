"""Start-up of the daemon: version, help, log file and rotation, oom score, crash dumps."""
import os
import re
import signal
import stat
import tempfile
import unittest

from daemonrun import Daemon, read_text, run_once, scaled

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[[EWIDV]\] [\w.+-]+:\d+ ")


class StartupTest(unittest.TestCase):
    def test_version_prints_short_version(self):
        result = run_once(["--version"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines()[-1], "0.48.2")

    def test_help_lists_options_but_not_hidden_ones(self):
        result = run_once(["-h"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("--oom-score-adjust", result.stdout)
        self.assertNotIn("--afe-file-vod", result.stdout)
        self.assertNotIn("--afe-file-bolom", result.stdout)
        # Only the first milestone precedes the help text.
        self.assertIn("BOOTMARK: main(): ", result.stdout)
        self.assertNotIn("Config Parsed", result.stdout)

    def test_log_file_oom_score_and_rotation_on_restart(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "q.log")
            args = ["--log-file", log, "--log-level", "3", "--oom-score-adjust", "300",
                    "--data-path", os.path.join(tmp, "data"), "--cache-path", os.path.join(tmp, "cache") + "/"]
            for start in range(2):
                daemon = Daemon(tmp, args)
                try:
                    self.assertTrue(daemon.wait_for(
                        lambda: os.path.exists(log) and "BOOTMARK: ASIO thread started" in read_text(log)),
                        daemon.output())
                    # The score is written after the assembly; give it a moment.
                    path = f"/proc/{daemon.process.pid}/oom_score_adj"
                    self.assertTrue(daemon.wait_for(lambda: read_text(path).strip() == "300"))
                    self.assertIsNone(daemon.process.poll(), "the daemon keeps running")
                    lines = read_text(log).splitlines()
                    self.assertTrue(lines)
                    for line in lines:
                        self.assertRegex(line, LINE)
                    self.assertTrue(any(re.search(r"\[D\] DaemonMain\.cpp:\d+ BOOTMARK: ASIO thread started: \d+ms$", l)
                                        for l in lines))
                    self.assertTrue(any("[I] DaemonMain.cpp" in l and "Velmora Quillwren Application: HEAD-v0.48.2-g7c44b7c3" in l
                                        for l in lines))
                    self.assertNotIn("[V]", read_text(log), "level 3 drops verbose lines")
                    self.assertIn("Logging continues in: " + log, daemon.output())
                finally:
                    daemon.stop()
            rotated = [n for n in os.listdir(tmp) if n.startswith("q.log.")]
            self.assertEqual(len(rotated), 1, rotated)
            self.assertRegex(rotated[0], r"^q\.log\.\d{10}$")

    def test_segv_leaves_one_private_dump(self):
        with tempfile.TemporaryDirectory() as tmp:
            daemon = Daemon(tmp, ["--data-path", os.path.join(tmp, "data")])
            try:
                self.assertTrue(daemon.wait_for(lambda: "ASIO thread started" in daemon.output()), daemon.output())
                daemon.process.send_signal(signal.SIGSEGV)
                daemon.process.wait(timeout=scaled(20))
            finally:
                daemon.stop()
            self.assertEqual(daemon.process.returncode, -signal.SIGSEGV)
            dump_dir = os.path.join(daemon.crash_dir, "0.48.2")
            dumps = [n for n in os.listdir(dump_dir) if n.endswith(".dmp")]
            self.assertEqual(len(dumps), 1)
            path = os.path.join(dump_dir, dumps[0])
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertIn("Dump path: " + path + "\n", daemon.output())
            self.assertEqual(stat.S_IMODE(os.stat(dump_dir).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
