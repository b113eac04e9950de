"""Device services end to end: the remote configuration asked of the test phone, stored and
shown to the user interface (and its kill switch after a restart); idle and active detection
with the configuration's threshold; the setup state the phone drives, final once "finished";
the ambient-light readings of a light service on a Unix socket, shown to the user interface."""
import asyncio
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from daemonrun import PEER_DIR, PYTHON, Daemon, TestPhone, read_text, write_key_file
from uiclient import connect, receive_until, run

UI_LISTENING = "WebSocket server listening on loopback port 8890"
RCS_PROCEDURE = "com.velmora.quillwren.remote_configuration"
SESSION_TOPIC = "com.velmora.session_state"
SETUP_TOPIC = "com.velmora.quillwren.setup.event"
# A logged-in session state that names how the phone is connected: it asks for the configuration.
CONNECTED_SESSION = {"is_logged_in": True, "connection_type": "wifi"}


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def delivered(output, source, event):
    """The observers the broker's delivery log shows receiving source::event, one per delivery."""
    return re.findall(r"\t (\w+)->onEvent\(" + source + "::" + event + r"\)", output)


class DeviceServicesTest(unittest.TestCase):
    def setUp(self):
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.data = os.path.join(self.tmp, "data")
        self.settings = os.path.join(self.data, "settings")
        os.makedirs(self.data)
        self.serial = os.path.join(self.tmp, "serial")
        with open(self.serial, "w") as f:
            f.write("QW-DEVICE-4711\n")
        self.daemons = []
        self.phones = []
        self.processes = []

    def tearDown(self):
        try:
            self.stop_daemons()
        finally:
            for phone in self.phones:
                phone.kill()
            for process in self.processes:
                process.kill()
                process.wait()
            self.tmp_dir.cleanup()

    def start_phone(self, session_state=None, answers=None):
        """The default phone, with this session state and these canned answers on top."""
        with open(os.path.join(PEER_DIR, "scenarios", "phone_default.json")) as f:
            scenario = json.load(f)
        if session_state is not None:
            scenario["topics"][SESSION_TOPIC] = session_state
        scenario["answers"].update(answers or {})
        path = os.path.join(self.tmp, f"scenario-{len(self.phones)}.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        phone = TestPhone(self.tmp, self.key, scenario=path)
        self.phones.append(phone)
        return phone

    def start_daemon(self, port=None, headless=True):
        args = ["--wamp-key-file", self.key, "--serial-number-file", self.serial, "--data-path", self.data,
                "--cache-path", os.path.join(self.tmp, "cache") + "/"]
        if port is not None:
            args += ["--phone-host", "127.0.0.1", "--phone-port", str(port)]
        if headless:
            args += ["--headless-mode", "true"]
        daemon = Daemon(self.tmp, args, {"QW_TMP_DIR": self.tmp})
        self.daemons.append(daemon)
        if not headless:
            self.assertTrue(daemon.wait_for(lambda: UI_LISTENING in daemon.output()), daemon.output()[-3000:])
        return daemon

    def stop_daemons(self):
        """Stops them; a sanitizer's report in a daemon's output fails the test."""
        daemons, self.daemons = self.daemons, []
        for daemon in daemons:
            daemon.stop()
        for daemon in daemons:
            report = re.search(r"(ERROR|WARNING): \w+Sanitizer|runtime error:", daemon.output())
            self.assertIsNone(report, daemon.output()[report.start() - 200:report.start() + 6000] if report else "")

    def wait_for_subscription(self, phone, topic, count=1):
        """Until the topic was subscribed count times (each connection subscribes anew)."""
        self.assertTrue(phone.wait_for(lambda: subscriptions(phone, topic) >= count, 30), phone.lines()[-5:])

    def setting(self, name):
        path = os.path.join(self.settings, name)
        return read_text(path) if os.path.exists(path) else None


def subscriptions(phone, topic):
    return sum(1 for line in phone.lines() if line.startswith("subscribe ") and line.split()[2:3] == [topic])


def calls_to(phone, procedure):
    """The keyword arguments of every call of procedure the phone received, in order."""
    return [json.loads(line.split(" ", 3)[3]) for line in phone.lines()
            if line.startswith("call ") and line.split(" ", 3)[2] == procedure]


class RemoteConfigTest(DeviceServicesTest):
    CONFIG = {"developer_menu_enabled": True, "ota_inactivity_timeout": 40, "upload_wakeword": False,
              "extra": {"nested": [1, 2]}}

    def test_the_configuration_is_asked_once_stored_shown_and_its_kill_switch_holds_after_a_restart(self):
        # The phone's answer wraps the configuration in "result" (its "data" is the older form).
        phone = self.start_phone(CONNECTED_SESSION, {
            RCS_PROCEDURE: {"result": {"result": self.CONFIG, "data": {"ignored": True}}}})
        daemon = self.start_daemon(phone.port, headless=False)
        self.assertTrue(phone.wait_for(lambda: calls_to(phone, RCS_PROCEDURE), 30), daemon.output()[-4000:])
        self.assertTrue(daemon.wait_for(lambda: self.setting("rcs") == compact(self.CONFIG) + "\n"),
                        (self.setting("rcs"), daemon.output()[-3000:]))
        version = re.search(r"publish version status \{QW-DEVICE-4711, ([^,]*), 0\.48\.2,", daemon.output())
        self.assertIsNotNone(version, daemon.output()[-3000:])
        self.assertEqual(calls_to(phone, RCS_PROCEDURE), [{"client_info": {
            "serial": "QW-DEVICE-4711", "version_software": "0.48.2", "version_os": version.group(1)}}])
        # Over TCP no phone MAC is known: nothing is stored per phone.
        self.assertFalse(os.path.exists(os.path.join(self.settings, "rcs_devices")))

        async def page():
            async with connect() as ws:
                messages = await receive_until(ws, lambda m: m.get("type") == "remote_configuration_update"
                                               and m["payload"] == self.CONFIG)
                # Another logged-in session state within the hour: no request.
                self.assertTrue(phone.command("event " + SESSION_TOPIC + " " + json.dumps(CONNECTED_SESSION)))
                self.assertTrue(daemon.wait_for(lambda: "Debouncing RCS config refresh" in daemon.output()),
                                daemon.output()[-3000:])
                # The page asks: a request at once.
                await ws.send(json.dumps({"type": "action", "action": "rcs_request"}))
                self.assertTrue(phone.wait_for(lambda: len(calls_to(phone, RCS_PROCEDURE)) == 2, 10))
                return messages
        run(page())
        self.assertEqual(len(calls_to(phone, RCS_PROCEDURE)), 2)

        # The next answer switches the device off the phone, from the next start on.
        switched = dict(self.CONFIG, sunset_kill_switch=True)
        self.assertTrue(phone.command(f"answer {RCS_PROCEDURE} " + json.dumps({"result": {"data": switched}})))

        async def ask_again():
            async with connect() as ws:
                await ws.send(json.dumps({"type": "action", "action": "rcs_request"}))
                await receive_until(ws, lambda m: m.get("type") == "remote_configuration_update"
                                    and m["payload"] == switched)
        run(ask_again())
        self.assertEqual(self.setting("rcs"), compact(switched) + "\n")
        self.stop_daemons()
        connections = phone.count("connected ")
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Event Broker Components registered in Broker" in daemon.output()))
        self.assertIn("BOOTMARK: Killswitch enabled!", daemon.output())
        self.assertFalse(phone.wait_for(lambda: phone.count("connected ") > connections, 3))


class HostileAnswersTest(DeviceServicesTest):
    def test_answers_and_events_of_the_wrong_shape_change_nothing_and_a_non_object_configuration_survives_a_restart(self):
        phone = self.start_phone(CONNECTED_SESSION, {RCS_PROCEDURE: {"bytes_hex": "00ff"}})
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "Unexpected payload type, was expecting string" in daemon.output(), 30),
                        daemon.output()[-3000:])
        self.wait_for_subscription(phone, SETUP_TOPIC)

        def ask(answer):
            """A logout and a new login: a forced request, answered with answer."""
            self.assertTrue(phone.command(f"answer {RCS_PROCEDURE} " + json.dumps(answer)))
            for logged_in in (False, True):
                self.assertTrue(phone.command(f"event {SESSION_TOPIC} " +
                                              json.dumps(dict(CONNECTED_SESSION, is_logged_in=logged_in))))
        for answer in ({"result": [1, 2]}, {"result": {"neither": 1}}, {"error": "wamp.error.runtime_error"}):
            calls = len(calls_to(phone, RCS_PROCEDURE))
            ask(answer)
            self.assertTrue(phone.wait_for(lambda: len(calls_to(phone, RCS_PROCEDURE)) > calls), answer)
        self.assertTrue(daemon.wait_for(lambda: daemon.output().count("Failed to parse received RCS config") == 2))
        self.assertTrue(daemon.wait_for(lambda: "Failed to obtain RCS config: " in daemon.output()))
        self.assertIsNone(self.setting("rcs"))
        for payload in ('"finished"', '{"event": 5}', '[1, 2]', '{"state": "finished"}'):
            self.assertTrue(phone.command(f"event {SETUP_TOPIC} {payload}"))
        # Any JSON value is a configuration; the idle detector refuses one without its threshold.
        ask({"result": {"result": 5}})
        self.assertTrue(daemon.wait_for(lambda: self.setting("rcs") == "5\n"), daemon.output()[-3000:])
        self.assertTrue(daemon.wait_for(lambda: "remote configuration is not an object" in daemon.output()))
        self.assertIsNone(self.setting("setup_state"))
        self.assertNotIn("Setup next state", daemon.output())

        self.stop_daemons()
        logins = phone.count("authenticate ok")
        daemon = self.start_daemon(phone.port)
        self.assertTrue(phone.wait_for(lambda: phone.count("authenticate ok") > logins, 30), daemon.output()[-3000:])
        self.assertIn("Remote configuration is not an object (number): no kill switch", daemon.output())


class IdleTest(DeviceServicesTest):
    def test_a_one_second_threshold_makes_the_device_idle_once_and_a_play_queue_event_active(self):
        phone = self.start_phone(CONNECTED_SESSION, {RCS_PROCEDURE: {"result": {"result": {"ota_inactivity_timeout": 1}}}})
        daemon = self.start_daemon(phone.port)
        self.assertTrue(daemon.wait_for(lambda: "RCS config received" in daemon.output(), 30), daemon.output()[-4000:])
        received = time.monotonic()
        self.assertTrue(daemon.wait_for(lambda: "BackgroundActivityManager: Device IDLE" in daemon.output(), 10),
                        daemon.output()[-4000:])
        self.assertLessEqual(time.monotonic() - received, 10)
        self.wait_for_subscription(phone, "com.velmora.play_queue")
        time.sleep(6)  # more than one check period: still idle, announced once
        self.assertEqual(daemon.output().count("BackgroundActivityManager: Device IDLE"), 1)
        self.assertNotIn("BackgroundActivityManager: Device ACTIVE", daemon.output())

        self.assertTrue(phone.command('event com.velmora.play_queue {"tracks": []}'))
        self.assertTrue(daemon.wait_for(lambda: "BackgroundActivityManager: Device ACTIVE" in daemon.output(), 5),
                        daemon.output()[-3000:])
        # Idle again after the next quiet second.
        self.assertTrue(daemon.wait_for(
            lambda: daemon.output().count("BackgroundActivityManager: Device IDLE") == 2, 10))


class SetupTest(DeviceServicesTest):
    def test_finished_is_stored_shown_published_once_at_the_next_start_and_final(self):
        phone = self.start_phone()
        daemon = self.start_daemon(phone.port, headless=False)
        self.wait_for_subscription(phone, SETUP_TOPIC)

        async def finish():
            async with connect() as ws:
                self.assertTrue(phone.command(f'event {SETUP_TOPIC} {{"event": "finished"}}'))
                await receive_until(ws, lambda m: m.get("type") == "setup_status" and m["payload"] == "finished")
        run(finish())
        self.assertEqual(self.setting("setup_state"), "finished\n")
        self.assertIn("Setup next state: finished", daemon.output())

        self.stop_daemons()
        subscribed = subscriptions(phone, SETUP_TOPIC)
        daemon = self.start_daemon(phone.port, headless=False)
        self.assertTrue(daemon.wait_for(lambda: "Event Broker Components registered in Broker" in daemon.output()))

        async def page():
            async with connect() as ws:
                await receive_until(ws, lambda m: m.get("type") == "setup_status" and m["payload"] == "finished")
        run(page())
        # The stored state went out once, to every observer (the same ones as the configuration
        # that the start-up publishes once too).
        self.assertTrue(daemon.wait_for(lambda: "Willkommen von" in daemon.output(), 30), daemon.output()[-3000:])
        self.wait_for_subscription(phone, SETUP_TOPIC, subscribed + 1)
        start_up = daemon.output()
        observers = delivered(start_up, "SETUP_MANAGER", "SETUP_STATUS")
        self.assertEqual(sorted(observers), sorted(set(observers)), observers)
        # The broker delivers no event to its own source.
        self.assertEqual(set(observers) | {"SETUP_MANAGER"},
                         set(delivered(start_up, "RCS", "RCS_CONFIG_UPDATE")) | {"RCS"})
        self.assertIn("FRONTEND_MANAGER", observers)
        self.assertIn("REMOTE_CONTROL_MANAGER", observers)

        # Once finished, the phone's setup events are only logged.
        self.assertTrue(phone.command(f'event {SETUP_TOPIC} {{"event": "welcome"}}'))
        self.assertTrue(daemon.wait_for(lambda: "Setup flow finished, ignoring event" in daemon.output()))
        self.assertEqual(self.setting("setup_state"), "finished\n")
        self.assertEqual(delivered(daemon.output(), "SETUP_MANAGER", "SETUP_STATUS"), observers)
        self.assertNotIn("Setup next state: welcome", daemon.output())


class AmbientLightTest(DeviceServicesTest):
    def test_readings_of_a_late_light_service_reach_the_page_on_change(self):
        daemon = self.start_daemon(headless=False)
        light = os.path.join(self.tmp, "light")
        self.assertTrue(daemon.wait_for(
            lambda: "AmbientLightManager failed to connect to IPC socket " + light in daemon.output()))

        async def page():
            async with connect() as ws:
                # Started late: reached at the next attempt. The first connection ends in the middle
                # of a reading; the second repeats the last value shown, then changes it.
                service = subprocess.Popen([PYTHON, os.path.join(PEER_DIR, "light_service.py"), light, "--keep-last",
                                            "100,100,150,100,999+", "100,42"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
                self.processes.append(service)
                messages = await receive_until(ws, lambda m: m.get("type") == "ambient_light_update"
                                               and m["payload"] == 42, 30)
                await asyncio.sleep(0.5)  # nothing after the last change
                return messages + [json.loads(m) for m in await drain(ws)]
        messages = run(page())
        values = [m["payload"] for m in messages if m.get("type") == "ambient_light_update"]
        self.assertEqual(values, [100, 150, 100, 42], daemon.output()[-3000:])
        self.assertEqual(daemon.output().count("AmbientLightManager IPC connected"), 2)


async def drain(ws):
    """Whatever already arrived, without waiting for more."""
    texts = []
    while True:
        try:
            texts.append(await asyncio.wait_for(ws.recv(), 0.05))
        except asyncio.TimeoutError:
            return texts


if __name__ == "__main__":
    unittest.main()
