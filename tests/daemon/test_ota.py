"""Updates end to end: the test phone pushes a package state, the daemon copies the package from
the phone in chunks while the device is idle, checks its MD5, hands it to Debian's swupdate
(behind the record-layout adapter, in a private /tmp) and reboots through a stub on PATH; a kill
in the middle of a transfer resumes from the last batch on disk, with one fsync per batch;
versions and hashes that are not plain names create nothing; the user interface powers off and
resets to factory state. The device commands are stubs that write a marker; nothing is rebooted."""
import calendar
import hashlib
import json
import os
import signal
import subprocess
import time
import unittest

from daemonrun import PEER_DIR, PYTHON, Daemon, read_text, scaled, wait_until
from test_device_services import CONNECTED_SESSION, RCS_PROCEDURE, UI_LISTENING, DeviceServicesTest
from uiclient import connect, run

PACKAGE_TOPIC = "com.velmora.quillwren.ota.package_state"
TRANSFER = "com.velmora.quillwren.ota.transfer"
SETUP_PROCEDURE = "com.velmora.quillwren.setup.get_state"
PITSTOP = "com.velmora.quillwren.pitstop.log"
CHUNK = 31680
BATCH = 9 * CHUNK
SWUPDATE = "/usr/bin/swupdate"


def calls_to(phone, procedure):
    """(request, arguments) of the phone's calls to procedure, in order."""
    found = []
    for line in phone.lines():
        if line.startswith("call ") and line.split(" ", 3)[2] == procedure:
            _, request, _, arguments = line.split(" ", 3)
            found.append((int(request), json.loads(arguments)))
    return found


def ota_records(phone):
    return [log for _, arguments in calls_to(phone, PITSTOP) for log in arguments["logs"] if log.get("type") == "ota"]


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class OtaTest(DeviceServicesTest):
    def setUp(self):
        super().setUp()
        self.ota = os.path.join(self.tmp, "ota") + "/"
        # The device commands: each appends the time and its arguments to a marker file.
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.markers = os.path.join(self.tmp, "markers")
        os.makedirs(self.markers)
        for name, status in (("reboot", 0), ("poweroff", 0), ("uenv", 1)):
            stub = os.path.join(self.bin, name)
            with open(stub, "w") as script:
                script.write(f'#!/bin/sh\necho "$(date +%s.%N) $*" >> {self.markers}/{name}\nexit {status}\n')
            os.chmod(stub, 0o755)

    def tearDown(self):
        # swupdate forks helpers: its whole process group goes.
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        super().tearDown()

    def start_phone(self, answers):
        # Idle one second after the last sign of use: the transfer starts at once.
        return super().start_phone(CONNECTED_SESSION, {
            RCS_PROCEDURE: {"result": {"result": {"ota_inactivity_timeout": 1}}}, **answers})

    def start_daemon(self, port, headless=True, wrapper=None):
        args = ["--wamp-key-file", self.key, "--serial-number-file", self.serial, "--data-path", self.data,
                "--cache-path", os.path.join(self.tmp, "cache") + "/", "--ota-path", self.ota,
                "--phone-host", "127.0.0.1", "--phone-port", str(port)]
        if headless:
            args += ["--headless-mode", "true"]
        previous = os.environ.get("QW_BINARY_DIR")
        if wrapper:
            os.environ["QW_BINARY_DIR"] = wrapper
        try:
            # Only the stubs: the sbin directories stay off the daemon's PATH.
            daemon = Daemon(self.tmp, args, {"QW_TMP_DIR": self.tmp, "PATH": self.bin + ":/usr/bin:/bin"})
        finally:
            if wrapper:
                os.environ.pop("QW_BINARY_DIR") if previous is None else os.environ.update(QW_BINARY_DIR=previous)
        self.daemons.append(daemon)
        if not headless:
            self.assertTrue(daemon.wait_for(lambda: UI_LISTENING in daemon.output()), daemon.output()[-3000:])
        return daemon

    def start_update_daemon(self):
        """Debian's swupdate in a dry run, in a mount namespace whose /tmp is a directory of this
        test, and the adapter in front of it on QW_TMP_DIR, where the daemon looks."""
        if not os.path.exists(SWUPDATE):
            self.skipTest("Debian's swupdate is not installed")
        daemon_tmp = os.path.join(self.tmp, "swupdate-tmp")
        os.makedirs(daemon_tmp, mode=0o700)
        package = os.path.join(self.tmp, "update.swu")
        subprocess.run([PYTHON, os.path.join(PEER_DIR, "swu_package.py"), os.path.join(self.tmp, "key.pem"),
                        os.path.join(daemon_tmp, "cert.pem"), package], check=True)
        log = os.path.join(self.tmp, "swupdate.log")
        with open(log, "wb") as out:
            self.processes.append(subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 f"mount --bind {daemon_tmp} /tmp && exec {SWUPDATE} -v -n -k /tmp/cert.pem -H test:1.0"],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True))
        sockets = [os.path.join(daemon_tmp, name) for name in ("sockinstctrl", "swupdateprog")]
        if not wait_until(lambda: all(map(os.path.exists, sockets)), self.processes[-1], 10):
            self.skipTest("swupdate did not come up in a private /tmp (a mount namespace needs CAP_SYS_ADMIN): " +
                          read_text(log)[-2000:])
        adapter_log = os.path.join(self.tmp, "adapter.log")
        with open(adapter_log, "wb") as out:
            self.processes.append(subprocess.Popen([PYTHON, os.path.join(PEER_DIR, "swupdate_adapter.py"), daemon_tmp,
                                                    self.tmp], stdout=out, stderr=subprocess.STDOUT,
                                                   start_new_session=True))
        self.assertTrue(wait_until(lambda: "ready" in read_text(adapter_log), self.processes[-1], 10))
        return package

    def make_package(self, size, seed=7):
        path = os.path.join(self.tmp, f"package-{size}.swu")
        with open(path, "wb") as f:
            f.write(hashlib.shake_256(str(seed).encode()).digest(size))
        return path

    def package_state(self, phone, version, digest, size, critical=False):
        state = {"name": "quillwren-os", "version": version, "hash": digest, "size": size,
                 "state": "download_success", "critical": critical}
        self.assertTrue(phone.command(f"event {PACKAGE_TOPIC} " + json.dumps(state)))

    def wait_for_subscription(self, phone, count=1):
        """Until the package topic was subscribed count times (each connection subscribes anew)."""
        self.assertTrue(phone.wait_for(lambda: sum(1 for line in phone.lines() if line.startswith("subscribe ")
                                                   and line.split()[2:3] == [PACKAGE_TOPIC]) >= count, 30),
                        phone.lines()[-5:])

    def marker(self, name):
        path = os.path.join(self.markers, name)
        if not os.path.exists(path):
            return []
        return [(float(line.split(" ", 1)[0]), line.split(" ", 1)[1] if " " in line else "")
                for line in read_text(path).splitlines()]

    def logged_at(self, daemon, text):
        """The wall-clock time of the daemon's first log line holding text (its UTC stamp)."""
        for line in daemon.output().splitlines():
            if text in line:
                stamp = time.strptime(line[:19], "%Y-%m-%dT%H:%M:%S")
                return calendar.timegm(stamp) + int(line[20:23]) / 1000
        return None


class InstallTest(OtaTest):
    def install(self, stored_state):
        package = self.start_update_daemon()
        if stored_state:
            os.makedirs(self.settings, exist_ok=True)
            with open(os.path.join(self.settings, "setup_state"), "w") as f:
                f.write(stored_state)
        size, digest = os.path.getsize(package), md5_of(package)
        self.assertEqual(subprocess.run(["md5sum", package], capture_output=True, text=True).stdout.split()[0], digest)
        phone = self.start_phone({TRANSFER: {"file_slices": package}})
        daemon = self.start_daemon(phone.port)
        self.wait_for_subscription(phone)
        self.package_state(phone, "1.0.0", digest, size, critical=True)
        self.assertTrue(daemon.wait_for(lambda: "OtaManager::onPackageInstallComplete" in daemon.output(), 60),
                        daemon.output()[-5000:])
        self.assertIn(f"OtaManager::verifyPackageHash computed {digest} expected {digest}", daemon.output())
        offsets = [arguments["offset"] for _, arguments in calls_to(phone, TRANSFER)]
        self.assertEqual(offsets, list(range(0, size, CHUNK)))
        self.assertFalse(os.listdir(self.ota), "the installed package is removed")
        return phone, daemon

    def test_a_critical_package_is_copied_checked_installed_and_reboots_5s_later(self):
        phone, daemon = self.install("finished")
        installed = self.logged_at(daemon, "OtaManager::onPackageInstallComplete")
        self.assertTrue(wait_until(lambda: self.marker("reboot"), daemon.process, 15), daemon.output()[-3000:])
        self.assertAlmostEqual(self.marker("reboot")[0][0] - installed, 5.0, delta=1.5)
        self.assertTrue(phone.wait_for(lambda: "install_complete" in [r["event"] for r in ota_records(phone)], 30))
        events = [record["event"] for record in ota_records(phone)]
        self.assertEqual([e for e in events if e != "avbab_metadata"],
                         ["transfer_start", "transfer_completed", "install_start", "install_complete"])
        for record in ota_records(phone):
            if record["event"] != "avbab_metadata":
                self.assertEqual((record["package_name"], record["to_version"]), ("quillwren-os", "1.0.0"))

    def test_without_a_stored_setup_state_only_the_phones_finished_answer_reboots(self):
        phone, daemon = self.install(None)
        self.assertTrue(phone.wait_for(
            lambda: any(args.get("ota") == "complete" for _, args in calls_to(phone, SETUP_PROCEDURE)), 20))
        # The setup manager's call goes out while the install is being handled, so the
        # decision's line may follow it.
        decision = "shouldReboot: critical 1 installed 1 first_time 1 finished_setup 0 invoked_by_setup 0"
        self.assertTrue(daemon.wait_for(lambda: decision in daemon.output(), 10), daemon.output()[-3000:])
        self.assertNotIn("REBOOTING DEVICE", daemon.output())
        request = next(r for r, args in calls_to(phone, SETUP_PROCEDURE) if args.get("ota") == "complete")
        answered = time.time()
        self.assertTrue(phone.command(f'result {request} {{"state": "finished"}}'))
        self.assertTrue(wait_until(lambda: self.marker("reboot"), daemon.process, 15), daemon.output()[-3000:])
        self.assertAlmostEqual(self.marker("reboot")[0][0] - answered, 5.0, delta=1.5)


class ResumeTest(OtaTest):
    def test_a_killed_transfer_resumes_from_the_last_batch_with_one_fsync_per_batch(self):
        package = self.make_package(1500000)
        size, digest = os.path.getsize(package), md5_of(package)
        phone = self.start_phone({TRANSFER: {"file_slices": package, "delay": 0.05}})
        daemon = self.start_daemon(phone.port)
        self.wait_for_subscription(phone)
        self.package_state(phone, "2.0.0", digest, size)
        target = os.path.join(self.ota, f"quillwren-os_2.0.0_{digest}.swu")
        self.assertTrue(daemon.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) >= 2 * BATCH
                                        and len(calls_to(phone, TRANSFER)) % 9 == 4, 60), daemon.output()[-3000:])
        daemon.stop(signal.SIGKILL)
        written = os.path.getsize(target)
        self.assertEqual(written % BATCH, 0)
        before = len(calls_to(phone, TRANSFER))

        # Again, under strace: the package file is synchronised once per batch and at the end.
        wrapper = os.path.join(self.tmp, "traced")
        os.makedirs(wrapper)
        trace = os.path.join(self.tmp, "fsync.trace")
        real = os.path.join(os.path.abspath(os.environ.get("QW_BINARY_DIR", "build-test")), "qt-quillwren-app")
        with open(os.path.join(wrapper, "qt-quillwren-app"), "w") as script:
            script.write(f'#!/bin/sh\nexec strace -f -y -qq -e trace=fsync -o {trace} {real} "$@"\n')
        os.chmod(os.path.join(wrapper, "qt-quillwren-app"), 0o755)
        daemon = self.start_daemon(phone.port, wrapper=wrapper)
        self.wait_for_subscription(phone, 2)
        self.package_state(phone, "2.0.0", digest, size)
        self.assertTrue(daemon.wait_for(lambda: f"Resuming transfer of {target} from {written}" in daemon.output(), 30),
                        daemon.output()[-3000:])
        self.assertTrue(daemon.wait_for(lambda: "OtaManager::verifyPackageHash computed" in daemon.output(), 60),
                        daemon.output()[-3000:])
        self.assertEqual(calls_to(phone, TRANSFER)[before][1]["offset"], written)
        self.assertEqual(subprocess.run(["cmp", package, target]).returncode, 0)
        self.assertEqual(subprocess.run(["md5sum", target], capture_output=True, text=True).stdout.split()[0], digest)
        # No update daemon listens here: the installation fails and the package stays.
        self.assertTrue(daemon.wait_for(lambda: "OtaManager::onPackageInstallFailed" in daemon.output(), 30))
        self.assertTrue(os.path.exists(target))
        remaining = size - written
        batches = remaining // BATCH + (1 if remaining % BATCH else 0)
        # strace leaves the daemon running when it is stopped itself: the daemon is stopped first.
        strace = daemon.process.pid
        for child in read_text(f"/proc/{strace}/task/{strace}/children").split():
            os.kill(int(child), signal.SIGTERM)
        self.stop_daemons()
        self.assertEqual(read_text(trace).count(f"<{target}>"), batches, read_text(trace)[-3000:])


class HostileStateTest(OtaTest):
    def test_names_that_are_not_plain_create_nothing_and_an_uppercase_hash_is_a_silent_mismatch(self):
        package = self.make_package(100000)
        size, digest = os.path.getsize(package), md5_of(package)
        phone = self.start_phone({TRANSFER: {"file_slices": package}})
        daemon = self.start_daemon(phone.port)
        self.wait_for_subscription(phone)
        self.package_state(phone, "../x", digest, size)
        self.package_state(phone, "3.0", "ab/../cd", size)
        self.assertTrue(daemon.wait_for(
            lambda: daemon.output().count("OtaManager::onPackageStateUpdate Malformed data!") == 2, 20))
        time.sleep(2)
        self.assertEqual(calls_to(phone, TRANSFER), [])
        self.assertFalse(os.path.exists(self.ota))
        self.assertFalse([name for name in os.listdir(self.tmp) if name.startswith("x")])

        self.package_state(phone, "3.0", digest.upper(), size)
        self.assertTrue(daemon.wait_for(lambda: "Package hash verification failed" in daemon.output(), 60),
                        daemon.output()[-3000:])
        self.assertTrue(phone.wait_for(lambda: "package_mismatch" in [r["event"] for r in ota_records(phone)], 30))
        self.assertEqual(os.listdir(self.ota), [])
        mismatch = next(r for r in ota_records(phone) if r["event"] == "package_mismatch")
        self.assertEqual(mismatch["error"], "Hash verification failed")
        # No OTA_FAILED: the setup flow never hears "failed".
        self.assertFalse(any(args.get("ota") == "failed" for _, args in calls_to(phone, SETUP_PROCEDURE)))
        self.assertNotIn("OtaManager::onPackageInstallFailed", daemon.output())


class DeviceActionsTest(OtaTest):
    def test_power_off_and_factory_reset_from_the_user_interface(self):
        phone = self.start_phone({})
        daemon = self.start_daemon(phone.port, headless=False)

        async def send(action):
            async with connect() as ws:
                await ws.send(json.dumps({"type": "device", "action": action}))
        sent = time.time()
        run(send("power_off"))
        self.assertTrue(wait_until(lambda: self.marker("poweroff"), daemon.process, 10), daemon.output()[-3000:])
        # Never before the delay (counted from the request, which left after `sent`); a busy machine
        # may start the command late.
        self.assertGreaterEqual(self.marker("poweroff")[0][0] - sent, 1.95)
        self.assertLessEqual(self.marker("poweroff")[0][0] - sent, 2.0 + scaled(1.0))
        self.assertEqual(self.marker("reboot"), [])

        sent = time.time()
        run(send("factory_reset"))
        self.assertTrue(wait_until(lambda: self.marker("reboot"), daemon.process, 15), daemon.output()[-3000:])
        resets = [(at, args) for at, args in self.marker("uenv") if args.startswith("set")]
        self.assertEqual([args for _, args in resets], ["set firstboot 1"])
        self.assertLess(resets[0][0], self.marker("reboot")[0][0])
        self.assertGreaterEqual(self.marker("reboot")[0][0] - sent, 4.95)
        self.assertLessEqual(self.marker("reboot")[0][0] - sent, 5.0 + scaled(1.5))
        self.assertIn("OtaManager::factoryReset failed to set uenv, exit code 1", daemon.output())

    def test_a_command_the_daemon_runs_holds_none_of_its_sockets(self):
        """With the phone linked, the light service and a page connected, the stand-in poweroff
        lists the descriptors it was started with: no socket among them."""
        listing = os.path.join(self.tmp, "poweroff-descriptors")
        poweroff = os.path.join(self.bin, "poweroff")
        with open(poweroff, "w") as script:
            script.write(f"""#!{PYTHON}
import os
held = []
for fd in os.listdir("/proc/self/fd"):
    try:
        held.append(fd + " " + os.readlink("/proc/self/fd/" + fd))
    except OSError:
        pass  # the directory listing's own descriptor, closed by now
with open({listing!r} + ".part", "w") as out:
    out.write("\\n".join(held) + "\\n")
os.rename({listing!r} + ".part", {listing!r})
""")
        os.chmod(poweroff, 0o755)
        light = subprocess.Popen([PYTHON, os.path.join(PEER_DIR, "light_service.py"), os.path.join(self.tmp, "light"),
                                  "--keep-last", "100"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.processes.append(light)
        self.addCleanup(light.stdout.close)
        self.assertEqual(light.stdout.readline().strip(), b"listening")
        phone = self.start_phone({})
        daemon = self.start_daemon(phone.port, headless=False)
        self.wait_for_subscription(phone)
        self.assertTrue(daemon.wait_for(lambda: "AmbientLightManager IPC connected" in daemon.output()))

        def daemon_sockets():
            fds = f"/proc/{daemon.process.pid}/fd"
            held = []
            for fd in os.listdir(fds):
                try:
                    held.append(os.readlink(os.path.join(fds, fd)))
                except OSError:
                    pass  # closed in the meantime
            return [target for target in held if target.startswith("socket:")]

        async def power_off():
            async with connect() as ws:
                await ws.send(json.dumps({"type": "device", "action": "power_off"}))
                held = daemon_sockets()
                self.assertTrue(wait_until(lambda: os.path.exists(listing), daemon.process, 10), daemon.output()[-3000:])
                return held

        daemon_held = run(power_off())
        # Two listening, the page's, the phone's and the light service's at least.
        self.assertGreaterEqual(len(daemon_held), 5, daemon_held)
        held = [entry for entry in read_text(listing).split("\n") if entry]
        self.assertEqual([entry for entry in held if "socket:" in entry], [], held)
        # Nothing but the standard streams, in fact.
        self.assertEqual(sorted(int(entry.split()[0]) for entry in held), [0, 1, 2], held)


if __name__ == "__main__":
    unittest.main()
