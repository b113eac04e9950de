"""A 64 MiB package copied by the daemon from the test phone on loopback: the time per chunk
(31680 bytes, one call in flight) between the first and the last chunk the daemon logs, against
round trips of 31680-byte frames through the raw TCP echo of the same phone process, in the
same run.

    ota_transfer_bench.py DAEMON [--size-mib 64]

Prints one JSON object per line: {"name", "per_chunk_ms", "mib_per_s", "chunks"}."""
import argparse
import calendar
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_DIR = os.path.join(HERE, os.pardir, "tests", "peer")
CHUNK = 31680


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def stamp(line):
    return calendar.timegm(time.strptime(line[:19], "%Y-%m-%dT%H:%M:%S")) + int(line[20:23]) / 1000


def echo_round_trips(port, count):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frame = os.urandom(CHUNK)
        start = time.perf_counter()
        for _ in range(count):
            sock.sendall(frame)
            got = 0
            while got < CHUNK:
                got += len(sock.recv(CHUNK - got))
        return (time.perf_counter() - start) / count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--log-level", default="2", help="the daemon's; its log is copied to --keep-log")
    parser.add_argument("--keep-log")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        size = args.size_mib << 20
        package = os.path.join(tmp, "package.swu")
        with open(package, "wb") as f:
            f.write(os.urandom(size))
        with open(package, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        key = os.path.join(tmp, "wamp.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, os.urandom(32))
        os.close(fd)
        with open(os.path.join(PEER_DIR, "scenarios", "phone_default.json")) as f:
            scenario = json.load(f)
        scenario["topics"]["com.velmora.session_state"] = {"is_logged_in": True, "connection_type": "wifi"}
        scenario["answers"]["com.velmora.quillwren.remote_configuration"] = {
            "result": {"result": {"ota_inactivity_timeout": 1}}}
        scenario["answers"]["com.velmora.quillwren.ota.transfer"] = {"file_slices": package}
        with open(os.path.join(tmp, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        phone_out = os.path.join(tmp, "phone.txt")
        with open(phone_out, "wb") as out:
            phone = subprocess.Popen(["/usr/bin/python3", "wamp_phone.py", "--key-file", key, "--serve",
                                      "--echo-port", "0", "--scenario", os.path.join(tmp, "scenario.json")],
                                     cwd=PEER_DIR, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        daemon = None
        try:
            wait_for(lambda: "echo-listening" in read(phone_out), 20)
            lines = read(phone_out).splitlines()
            port = int(next(l for l in lines if l.startswith("listening ")).split()[1])
            echo_port = int(next(l for l in lines if l.startswith("echo-listening ")).split()[1])
            stubs = os.path.join(tmp, "bin")
            os.makedirs(stubs)
            for name in ("reboot", "poweroff", "uenv"):
                with open(os.path.join(stubs, name), "w") as f:
                    f.write("#!/bin/sh\nexit 0\n")
                os.chmod(os.path.join(stubs, name), 0o755)
            log = os.path.join(tmp, "daemon.txt")
            env = dict(os.environ, QW_TMP_DIR=tmp, QW_CRASH_DIR=os.path.join(tmp, "crashes"),
                       QW_BROWSER_CRASH_DIR=os.path.join(tmp, "browser"), PATH=stubs + ":/usr/bin:/bin",
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/quillwren-bench-bus")
            with open(log, "wb") as out:
                daemon = subprocess.Popen([args.daemon, "--headless-mode", "true", "--phone-host", "127.0.0.1",
                                           "--phone-port", str(port), "--wamp-key-file", key, "--data-path",
                                           os.path.join(tmp, "data"), "--cache-path", tmp + "/cache/",
                                           "--ota-path", tmp + "/ota/", "--ab-metadata-path", tmp + "/none",
                                           "--log-level", args.log_level],
                                          cwd=tmp, env=env, stdout=out, stderr=subprocess.STDOUT)
            if not wait_for(lambda: "com.velmora.quillwren.ota.package_state" in read(phone_out), 30):
                sys.exit("the daemon did not subscribe:\n" + read(log)[-3000:])
            state = {"name": "quillwren-os", "version": "9.9", "hash": digest, "size": size,
                     "state": "download_success"}
            phone.stdin.write(("event com.velmora.quillwren.ota.package_state " + json.dumps(state) + "\n").encode())
            phone.stdin.flush()
            if not wait_for(lambda: "onPackageReadyToInstall Download complete" in read(log), 600):
                sys.exit("the transfer did not complete:\n" + read(log)[-3000:])
            chunks = [stamp(l) for l in read(log).splitlines() if "onChunkDownloadSuccess Downloading" in l]
            per_chunk = (chunks[-1] - chunks[0]) / (len(chunks) - 1)
            echo = echo_round_trips(echo_port, 2000)
        finally:
            if daemon:
                daemon.terminate()
                daemon.wait()
                if args.keep_log:
                    subprocess.run(["cp", log, args.keep_log])
            phone.kill()
            phone.wait()
    for name, seconds in (("daemon_transfer_per_chunk", per_chunk), ("tcp_echo_31680_anchor", echo)):
        print(json.dumps({"name": name, "per_chunk_ms": round(seconds * 1000, 3),
                          "mib_per_s": round(CHUNK / seconds / 1048576, 1), "chunks": len(chunks)}))


if __name__ == "__main__":
    main()
