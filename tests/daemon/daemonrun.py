"""Starts and stops the daemon binary of the build tree for end-to-end tests."""
import os
import signal
import subprocess
import tempfile
import time


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def daemon_path():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "qt-quillwren-app")


class Daemon:
    """The daemon in its own temporary working directory, crash directory included."""

    def __init__(self, workdir, args=(), env=None):
        self.workdir = workdir
        self.crash_dir = os.path.join(workdir, "crashes")
        os.makedirs(self.crash_dir, mode=0o700, exist_ok=True)
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        environment = dict(os.environ, QW_CRASH_DIR=self.crash_dir)
        environment.update(env or {})
        self.stdout = open(self.stdout_path, "wb")
        self.process = subprocess.Popen([daemon_path(), *args], cwd=workdir, env=environment,
                                        stdout=self.stdout, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            if self.process.poll() is not None:
                return predicate()
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stdout.close()
        return self.process.returncode


def run_once(args, cwd=None):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, QW_CRASH_DIR=os.path.join(tmp, "crashes"))
        os.makedirs(env["QW_CRASH_DIR"], mode=0o700)
        return subprocess.run([daemon_path(), *args], cwd=cwd or tmp, env=env,
                              capture_output=True, text=True, timeout=60)
