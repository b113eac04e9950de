"""The daemon holds a live, authenticated phone link against the test phone on loopback:
login, permission stored, player-state alias, reconnection after the phone went away, the
session timeout, and the kill switch."""
import os
import re
import signal
import tempfile
import time
import unittest

from daemonrun import Daemon, TestPhone, read_text, write_key_file


def daemon_args(tmp, key, port, *extra):
    data = os.path.join(tmp, "data")
    os.makedirs(data, exist_ok=True)
    return ["--phone-host", "127.0.0.1", "--phone-port", str(port), "--headless-mode", "true",
            "--wamp-key-file", key, "--data-path", data, "--cache-path", os.path.join(tmp, "cache") + "/", *extra]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class PhoneLinkTest(unittest.TestCase):
    def setUp(self):
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.phones = []
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        for phone in self.phones:
            phone.kill()
        self.tmp_dir.cleanup()

    def start_phone(self, port=0, scenario="scenarios/phone_default.json"):
        phone = TestPhone(self.tmp, self.key, port, scenario)
        self.phones.append(phone)
        return phone

    def start_daemon(self, port, *extra):
        self.daemon = Daemon(self.tmp, daemon_args(self.tmp, self.key, port, *extra))
        return self.daemon

    def store_remote_config(self, text):
        settings = os.path.join(self.tmp, "data", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "rcs"), "w") as rcs:
            rcs.write(text + "\n")

    def logins(self):
        return self.daemon.output().count("Willkommen von")

    def wait_for_login(self, count=1, timeout=20):
        self.assertTrue(self.daemon.wait_for(lambda: self.logins() >= count, timeout), self.daemon.output()[-4000:])

    def subscribed_topics(self, phone):
        return [line.split()[2] for line in phone.lines() if line.startswith("subscribe ")]


class LoginTest(PhoneLinkTest):
    def test_login_stores_the_permission_and_subscribes_the_alias_topic(self):
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port)
        self.wait_for_login()
        permission = os.path.join(self.tmp, "data", "settings", "can_use_quillwren")
        self.assertTrue(daemon.wait_for(lambda: os.path.exists(permission) and read_text(permission) == "true\n"),
                        daemon.output()[-4000:])
        self.assertTrue(phone.wait_for(lambda: phone.count("subscribe ") >= 14))
        self.assertTrue(any(l.startswith("authenticate ok ") for l in phone.lines()))
        topics = self.subscribed_topics(phone)
        # App 8.7.22: the device-specific player state replaces the generic one.
        self.assertIn("com.velmora.quillwren.player_state", topics)
        self.assertNotIn("com.velmora.player_state", topics)
        self.assertEqual(topics[0], "com.velmora.volume.volume_state")
        output = daemon.output()
        for mark in ("EventBroker created", "Settings loaded", "Event Broker Components created",
                     "Event Broker Components registered in Broker"):
            self.assertRegex(output, r"BOOTMARK: " + mark + r": \d+ms")
        # The scenario's session state logs the user in, which asks for the permission again.
        self.assertTrue(daemon.wait_for(lambda: "Logged in, requesting permission status" in daemon.output()))
        self.assertTrue(phone.wait_for(lambda: phone.count("call ") >= 2))
        self.assertNotIn("Clock set from the phone", output)  # the test phone's date is empty

        # An older app on the next connection: the generic topic.
        self.assertTrue(phone.command('set app_version "8.7.21"'))
        self.assertTrue(phone.command("close"))
        self.wait_for_login(2)
        self.assertTrue(phone.wait_for(lambda: "com.velmora.player_state" in self.subscribed_topics(phone)))

        # SIGUSR1 reaches the registered components through the broker.
        daemon.process.send_signal(signal.SIGUSR1)
        self.assertTrue(daemon.wait_for(lambda: "REMOTE_CONTROL_MANAGER->onEvent(TEST::CRASH_NOW)" in daemon.output()))
        self.assertIsNone(daemon.process.poll())

    def test_kill_switch_leaves_out_the_phone_link(self):
        phone = self.start_phone()
        self.store_remote_config('{"sunset_kill_switch":true}')
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Event Broker Components registered in Broker" in daemon.output()))
        self.assertIn("BOOTMARK: Killswitch enabled!", daemon.output())
        self.assertFalse(phone.wait_for(lambda: phone.count("connected ") > 0, 1.5))
        self.assertNotIn("WAMP session reset", daemon.output())

    def test_a_kill_switch_that_is_not_a_boolean_counts_as_false(self):
        phone = self.start_phone()
        self.store_remote_config('{"sunset_kill_switch":"yes"}')
        daemon = self.start_daemon(phone.port)
        self.wait_for_login()
        self.assertIn('Remote configuration flag "sunset_kill_switch" is not a boolean (string)', daemon.output())
        self.assertNotIn("Killswitch enabled!", daemon.output())

    def test_without_a_phone_host_there_is_no_session(self):
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        self.daemon = Daemon(self.tmp, ["--headless-mode", "true", "--data-path", data,
                                        "--cache-path", os.path.join(self.tmp, "cache") + "/"])
        self.assertTrue(self.daemon.wait_for(
            lambda: "No transport factory was created, so no WAMP session will be created" in self.daemon.output()))


class ReconnectTest(PhoneLinkTest):
    CYCLES = 20

    def test_the_phone_going_away_and_coming_back_twenty_times(self):
        phone = self.start_phone()
        port = phone.port
        daemon = self.start_daemon(port)
        self.wait_for_login()
        self.assertTrue(phone.wait_for(lambda: phone.count("subscribe ") >= 14))
        # The session that logged in: the one made once the device's serial was known.
        at_login = daemon.output()
        pid = daemon.process.pid
        baseline = None
        for cycle in range(1, self.CYCLES + 1):
            phone.kill()
            # Once a few seconds away, otherwise briefly (the reconnect delay starts at 500 ms).
            if cycle == 1:
                self.assertTrue(daemon.wait_for(lambda: "Setting up default reset of Wamp on timer" in daemon.output()))
                time_away = 3.0
            else:
                time_away = 0.2
            time.sleep(time_away)
            phone = self.start_phone(port)
            self.wait_for_login(cycle + 1)
            # Subscribed again on the new connection (the volume topic and the 13 defaults).
            self.assertTrue(phone.wait_for(lambda: phone.count("subscribe ") >= 14), f"cycle {cycle}")
            self.assertTrue(phone.wait_for(lambda: phone.count("call ") >= 1), f"cycle {cycle}")
            if baseline is None:
                # Settings are written through short-lived files: the least count seen is the
                # steady one.
                baseline = min(open_fds(pid) for _ in range(25) if time.sleep(0.02) is None)
            self.assertTrue(daemon.wait_for(lambda: open_fds(pid) <= baseline, 3),
                            f"open descriptors after cycle {cycle}: {open_fds(pid)}, at first {baseline}")
        output = daemon.output()
        self.assertIn("actOnSocketDisconnected creating timer for reset of inner transport in 500 ms", output)
        # One session and one reconnecting transport throughout; every TCP transport but the
        # current one is gone.
        for line in ("Created new WampSession", "Destroying WampSession", "AutoReconnectTransport created instance id"):
            self.assertEqual(output.count(line), at_login.count(line), line)
        opened = len(re.findall(r"Opening TcpSocketTransport instance id \d+", output))
        closed = len(re.findall(r"TcpSocketTransport \d+ destroyed", output))
        self.assertGreaterEqual(opened, self.CYCLES + 1)
        self.assertEqual(opened - closed, 1)
        self.assertEqual(output.count("Logged in, requesting permission status"), 1)  # the login survives
        self.assertIsNone(daemon.process.poll())


class SessionTimeoutTest(PhoneLinkTest):
    def test_a_session_without_welcome_is_replaced_after_fifteen_seconds(self):
        phone = self.start_phone()
        self.assertTrue(phone.command("set auto_challenge false"))
        daemon = self.start_daemon(phone.port)
        # The first session already names the device by its serial: start-up makes one session.
        self.assertTrue(phone.wait_for(lambda: phone.count("hello ") >= 1), phone.lines()[-5:])
        self.assertFalse(any(line.startswith("hello ") and '"SERIAL"' in line for line in phone.lines()))
        self.assertTrue(daemon.wait_for(lambda: "WAMP session reset done" in daemon.output()))
        before = daemon.output()
        self.assertEqual(before.count("WAMP session reset done"), 1, before[-4000:])
        hellos, closed = phone.count("hello "), phone.count("closed ")
        # The timer's own callback replaces the timer (and the session, and its transport).
        self.assertTrue(daemon.wait_for(lambda: daemon.output().count("WAMP session reset done") >= 2, 25),
                        daemon.output()[-4000:])
        self.assertTrue(phone.wait_for(lambda: phone.count("hello ") > hellos))
        self.assertTrue(phone.wait_for(lambda: phone.count("closed ") > closed))
        output = daemon.output()
        self.assertEqual(output.count("Created new WampSession") - before.count("Created new WampSession"), 1)
        self.assertEqual(output.count("Destroying WampSession") - before.count("Destroying WampSession"), 1)
        # The new session logs in once the phone answers again.
        self.assertTrue(phone.command("set auto_challenge true"))
        self.assertTrue(phone.command("close"))
        self.wait_for_login()
        self.assertIsNone(daemon.process.poll())


if __name__ == "__main__":
    unittest.main()
