"""The iPhone link end to end: the daemon (no phone host, headless) on a private bus with the
mocked Bluetooth daemon; the mock hands the daemon's iAP2 profile a connection to the iPhone
simulator, which runs the iAP2 link, identification and the phone app's accessory session,
and inside it the test phone's WAMP logic. Also the assembly's Bluetooth and iPhone places."""
import os
import subprocess
import tempfile
import unittest

from daemonrun import PEER_DIR, PYTHON, Daemon, wait_until, write_key_file

PHONE_MAC = "F0:99:B6:00:00:01"
DEVICE_PATH = "/org/bluez/hci0/dev_" + PHONE_MAC.replace(":", "_")
PROFILE_PATH = "/com/quillwren/iAP2"


class LinePeer:
    """A peer of tests/peer/ in its own process: commands on standard input, one "done
    <verb>" line each, every output line kept in a file."""

    def __init__(self, workdir, name, args):
        self.output_path = os.path.join(workdir, name + ".txt")
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen([PYTHON, *args], cwd=PEER_DIR, stdin=subprocess.PIPE, stdout=self.output,
                                        stderr=subprocess.STDOUT)

    def lines(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode(errors="replace").splitlines()

    def count(self, prefix):
        return sum(1 for line in self.lines() if line.startswith(prefix))

    def wait_for(self, predicate, timeout=20.0):
        return wait_until(predicate, self.process, timeout)

    def wait_line(self, prefix, timeout=20.0):
        found = self.wait_for(lambda: self.count(prefix) > 0, timeout)
        return next((line for line in self.lines() if line.startswith(prefix)), None) if found else None

    def command(self, line, timeout=20.0):
        verb = line.split()[0]
        done = self.count("done " + verb)
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return self.wait_for(lambda: self.count("done " + verb) > done, timeout)

    def result(self, line):
        before = self.count("result ")
        self.command(line)
        results = [l for l in self.lines() if l.startswith("result ")]
        return results[before][len("result "):] if len(results) > before else None

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(10)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.process.kill()
                self.process.wait()
        self.output.close()


class IphoneLinkTest(unittest.TestCase):
    def setUp(self):
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.peers = []
        self.daemon = None
        self.bus = self.peer("bus", ["bluez_bus.py"])
        address = self.bus.wait_line("bus ")
        self.assertIsNotNone(address, "\n".join(self.bus.lines()))
        self.bus_address = address.split(" ", 1)[1]
        self.assertIsNotNone(self.bus.wait_line("ready"))

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        for peer in self.peers:
            peer.stop()
        self.tmp_dir.cleanup()

    def peer(self, name, args):
        peer = LinePeer(self.tmp, name, args)
        self.peers.append(peer)
        return peer

    def start_daemon(self, *extra, bus=True):
        data = os.path.join(self.tmp, "data")
        os.makedirs(data, exist_ok=True)
        args = ["--headless-mode", "true", "--wamp-key-file", self.key, "--data-path", data,
                "--cache-path", os.path.join(self.tmp, "cache") + "/", *extra]
        env = {"DBUS_SYSTEM_BUS_ADDRESS": self.bus_address} if bus else {}
        self.daemon = Daemon(self.tmp, args, env=env)
        return self.daemon

    def log(self):
        return self.daemon.output()

    def link_log(self):
        """The daemon's lines about the phone link, which the daemon's other chatter would
        push out of a failure message."""
        words = ("iAP2", "Wamp", "ransport", "BT_INCOMING", "NewConnection", "runloop", "attach", "detect", "RST")
        return "\n".join(line for line in self.log().splitlines() if any(word in line for word in words))[-8000:]

    def wait_log(self, text, timeout=30):
        self.assertTrue(self.daemon.wait_for(lambda: text in self.log(), timeout),
                        f"no {text!r} in:\n" + self.log()[-6000:])

    def test_a_handed_over_iphone_connection_becomes_a_live_wamp_session(self):
        iphone_socket = os.path.join(self.tmp, "iphone.sock")
        iphone = self.peer("iphone", ["iap2_wamp_iphone.py", "--socket", iphone_socket, "--key-file", self.key,
                                      "--scenario", "scenarios/phone_default.json"])
        self.assertIsNotNone(iphone.wait_line("listening "), "\n".join(iphone.lines()))
        self.bus.command(f"device {PHONE_MAC} iPhone")
        self.start_daemon()
        self.wait_log("Advertising iAP2")
        self.wait_log("Register profile")
        daemon_name = self.bus.result(f"owner-of-pid {self.daemon.process.pid}")
        self.assertTrue(daemon_name and daemon_name.startswith(":"), daemon_name)

        # BlueZ (the mock, the owner of "org.bluez") hands the phone's connection over.
        self.assertTrue(self.bus.command(f"call {daemon_name} {PROFILE_PATH} org.bluez.Profile1 NewConnection "
                                         f"oha{{sv}} {DEVICE_PATH} unix:{iphone_socket}"))
        self.assertIn("NewConnection ok", self.bus.result("replies 1"))
        self.assertIsNotNone(iphone.wait_line("link up"), "\n".join(iphone.lines()) + "\n" + self.link_log())
        self.wait_log("Using existing fd")

        self.assertTrue(iphone.command("accessory-setup"))
        self.assertIsNotNone(iphone.wait_line("ident "))
        self.assertTrue(iphone.command("open-session 7"))
        self.assertIsNotNone(iphone.wait_line("ea-status 7 0"))
        self.wait_log("iAP2SocketTransport::onEAConnected")
        self.assertIsNotNone(iphone.wait_line("hello "), "\n".join(iphone.lines()))
        self.assertIsNotNone(iphone.wait_line("authenticate ok"), "\n".join(iphone.lines()))
        self.wait_log("Willkommen von")
        self.assertIsNotNone(iphone.wait_line("subscribe "))
        permission = os.path.join(self.tmp, "data", "settings", "can_use_quillwren")
        self.assertTrue(self.daemon.wait_for(lambda: os.path.exists(permission), 20), self.log()[-4000:])

        # The iPhone goes away: the transport is destroyed and BlueZ asked to disconnect it.
        self.assertTrue(iphone.command("drop"))
        self.wait_log("iAP2BtSocketTransport::onSocketErrorOccurred")
        self.wait_log(" destroying")
        self.assertRegex(self.log(), r"iAP2BtSocketTransport \d+ destroying")
        self.assertTrue(wait_until(lambda: self.bus.result(f"calls Disconnect {DEVICE_PATH}") not in ("", None),
                                   self.daemon.process, 20), self.log()[-4000:])
        self.assertIsNone(self.daemon.process.poll())

    def test_the_assembly_marks_its_steps_and_leaves_bluetooth_out_with_a_phone_host(self):
        self.start_daemon("--phone-host", "127.0.0.1", "--phone-port", "9")
        for mark in ("EventBroker created", "Settings loaded", "Event Broker Components created",
                     "Event Broker Components registered in Broker"):
            self.wait_log("BOOTMARK: " + mark)
        self.assertNotIn("Advertising iAP2", self.log())

    def test_without_a_system_bus_the_daemon_starts(self):
        self.start_daemon(bus=False)
        self.wait_log("Not able to get system bus")
        self.wait_log("BOOTMARK: Event Broker Components registered in Broker")
        self.assertIsNone(self.daemon.process.poll())

    def test_the_kill_switch_leaves_the_phone_link_out(self):
        settings = os.path.join(self.tmp, "data", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "rcs"), "w") as rcs:
            rcs.write('{"sunset_kill_switch": true}\n')
        self.start_daemon()
        self.wait_log("BOOTMARK: Event Broker Components registered in Broker")
        self.assertIn("Killswitch enabled!", self.log())
        self.assertNotIn("Advertising iAP2", self.log())


if __name__ == "__main__":
    unittest.main()
