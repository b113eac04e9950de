"""Starts and stops the daemon binary of the build tree for end-to-end tests. Every wait here
(and in the tests through wait_until) is stretched by the tests' time factor (scaled)."""
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import time

PEER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peer")
sys.path.append(PEER_DIR)
from timescale import scaled  # noqa: E402


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_until(predicate, process, timeout):
    """Polls predicate until it holds, the timeout (stretched) passes or the process ends."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return True
        if process.poll() is not None:
            return predicate()
        time.sleep(0.02)
    return False


# The user-interface port is fixed, and daemons of other build trees and test runs on this machine
# listen there too: each daemon that does takes its turn under this lock file (as the C++ assembly
# test does). A test's second daemon, which must find the port taken, shares its first one's turn.
UI_PORT_LOCK = "/tmp/qw-8890.lock"
_ui_port_turn = {"file": None, "holders": 0}


def _inherited_ui_port_turn():
    """A run started under `flock /tmp/qw-8890.lock` hands its locked descriptor down."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == UI_PORT_LOCK:
                return True
        except OSError:
            pass
    return False


def take_ui_port_turn():
    """Waits for the turn on the user-interface port; release_ui_port_turn() gives it back."""
    if _ui_port_turn["holders"] == 0 and not _inherited_ui_port_turn():
        lock = open(UI_PORT_LOCK, "a+")
        fcntl.flock(lock, fcntl.LOCK_EX)
        _ui_port_turn["file"] = lock
    _ui_port_turn["holders"] += 1


def release_ui_port_turn():
    _ui_port_turn["holders"] -= 1
    if _ui_port_turn["holders"] == 0 and _ui_port_turn["file"] is not None:
        _ui_port_turn["file"].close()
        _ui_port_turn["file"] = None


def listens_for_the_ui(args):
    """Whether a daemon with these arguments opens the user-interface port (not headless)."""
    args = list(args)
    headless = "false"
    for at, arg in enumerate(args):
        if arg == "--headless-mode" and at + 1 < len(args):
            headless = args[at + 1]
        elif arg.startswith("--headless-mode="):
            headless = arg.split("=", 1)[1]
    return headless.lower() not in ("true", "1", "yes", "on")


# Without a phone host the daemon talks to the Bluetooth daemon on the system bus: tests
# point it at a bus that does not exist, never the machine's.
NO_SYSTEM_BUS = "unix:path=/nonexistent/quillwren-test-bus"


def daemon_path():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "qt-quillwren-app")


# Device commands the daemon runs through the shell: stand-ins that do nothing come first on
# the daemon's PATH, so that no test reaches the host's.
DEVICE_COMMANDS = ("uenv", "reboot", "poweroff")


def stub_directory(workdir):
    path = os.path.join(workdir, "device-stubs")
    os.makedirs(path, exist_ok=True)
    for name in DEVICE_COMMANDS:
        stub = os.path.join(path, name)
        with open(stub, "w") as script:
            script.write("#!/bin/sh\nexit 0\n")
        os.chmod(stub, 0o755)
    return path


def write_ab_metadata(path, priorities=(15, 14)):
    """A 4096-byte A/B metadata file with a valid boot-control record at 2048, neither slot
    yet marked good."""
    import struct
    import zlib
    record = bytes([0x00, 0x41, 0x42, 0x30, 1, 0, 0, 0, priorities[0], 3, 0, 0, priorities[1], 3, 0, 0]) + bytes(12)
    data = bytearray(4096)
    data[2048:2080] = record + struct.pack(">I", zlib.crc32(record))
    with open(path, "wb") as f:
        f.write(data)
    return path


class Daemon:
    """The daemon in its own temporary working directory, crash directories and A/B metadata
    file included. Directories in bins come first on its PATH (a test's own device
    stand-ins), then the do-nothing ones. `binary` replaces the product daemon (a test build of it)."""

    def __init__(self, workdir, args=(), env=None, bins=(), binary=None):
        self.workdir = workdir
        self.crash_dir = os.path.join(workdir, "crashes")
        os.makedirs(self.crash_dir, mode=0o700, exist_ok=True)
        self.browser_crash_dir = os.path.join(workdir, "browser-crashes")
        os.makedirs(self.browser_crash_dir, mode=0o700, exist_ok=True)
        self.ab_metadata = write_ab_metadata(os.path.join(workdir, "misc.img"))
        args = ["--ab-metadata-path", self.ab_metadata, *args]
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        environment = dict(os.environ, QW_CRASH_DIR=self.crash_dir, QW_BROWSER_CRASH_DIR=self.browser_crash_dir,
                           DBUS_SYSTEM_BUS_ADDRESS=NO_SYSTEM_BUS)
        environment["PATH"] = os.pathsep.join([*bins, stub_directory(workdir), os.environ.get("PATH", "")])
        environment.update(env or {})
        self.stdout = open(self.stdout_path, "wb")
        self.ui_port_turn = listens_for_the_ui(args)
        if self.ui_port_turn:
            take_ui_port_turn()
        self.process = subprocess.Popen([binary or daemon_path(), *args], cwd=workdir, env=environment,
                                        stdout=self.stdout, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, predicate, timeout=20.0):
        return wait_until(predicate, self.process, timeout)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=scaled(20))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.stdout.closed:
            self.stdout.close()
            if self.ui_port_turn:
                release_ui_port_turn()
        return self.process.returncode


def run_once(args, cwd=None):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, QW_CRASH_DIR=os.path.join(tmp, "crashes"),
                   QW_BROWSER_CRASH_DIR=os.path.join(tmp, "browser-crashes"),
                   DBUS_SYSTEM_BUS_ADDRESS=NO_SYSTEM_BUS)
        env["PATH"] = stub_directory(tmp) + os.pathsep + os.environ.get("PATH", "")
        os.makedirs(env["QW_CRASH_DIR"], mode=0o700)
        metadata = write_ab_metadata(os.path.join(tmp, "misc.img"))
        ui = listens_for_the_ui(args)
        if ui:
            take_ui_port_turn()
        try:
            return subprocess.run([daemon_path(), "--ab-metadata-path", metadata, *args], cwd=cwd or tmp, env=env,
                                  capture_output=True, text=True, timeout=scaled(60))
        finally:
            if ui:
                release_ui_port_turn()


PYTHON = "/usr/bin/python3"


def write_key_file(directory):
    """A fresh 32-byte wampcra key, mode 0600, shared by the daemon and the test phone."""
    path = os.path.join(directory, "wamp.key")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as key:
        key.write(os.urandom(32))
    return path


class TestPhone:
    """tests/peer/wamp_phone.py in a process of its own, serving on loopback until killed.
    Each start writes its lines to a file of its own in workdir."""

    starts = 0

    def __init__(self, workdir, key_file, port=0, scenario="scenarios/phone_default.json"):
        TestPhone.starts += 1
        self.output_path = os.path.join(workdir, f"phone-{TestPhone.starts}.txt")
        self.output = open(self.output_path, "wb")
        args = [PYTHON, "wamp_phone.py", "--key-file", key_file, "--port", str(port), "--serve"]
        if scenario:
            args += ["--scenario", scenario]
        self.process = subprocess.Popen(args, cwd=PEER_DIR, stdin=subprocess.PIPE, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        self.port = None
        if not self.wait_for(lambda: any(l.startswith("listening ") for l in self.lines()), 20):
            raise RuntimeError("the test phone did not start:\n" + "\n".join(self.lines()))
        self.port = int(next(l for l in self.lines() if l.startswith("listening ")).split()[1])

    def lines(self):
        """The complete lines so far: one the peer is still writing waits for the next read."""
        with open(self.output_path, "rb") as f:
            text = f.read().decode(errors="replace")
        return text[:text.rfind("\n") + 1].splitlines()

    def count(self, prefix):
        return sum(1 for line in self.lines() if line.startswith(prefix))

    def wait_for(self, predicate, timeout=20.0):
        return wait_until(predicate, self.process, timeout)

    def command(self, line, timeout=30.0):
        verb = line.split()[0]
        done = self.count("done " + verb)
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return self.wait_for(lambda: self.count("done " + verb) > done, timeout)

    def kill(self):
        """SIGKILL, as if the phone had gone away; its sockets are closed by the kernel."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.output.close()
