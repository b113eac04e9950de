"""Stands between the device's software-update client and Debian's software-update daemon.

    swupdate_adapter.py DAEMON_DIR CLIENT_DIR

The client speaks the device's record layout; Debian's daemon (2022.12) a newer one. The
adapter listens on CLIENT_DIR/sockinstctrl and CLIENT_DIR/swupdateprog and, per connection,
connects to the same name in DAEMON_DIR:
  control:  a 2072-byte request goes on as 3120 bytes (magic and type kept, API version 1,
            the rest zero); the reply comes back as its first 2072 bytes; then the image
            bytes are piped to the daemon until the client closes.
  progress: each 2416-byte record comes back as 2400 bytes: bytes 0-11, 24-363 and
            364-2411 (the daemon's 64-bit byte count after the step percentage dropped).
Prints "ready" once both listeners are up. A request waits (up to 5 s) until a progress
connection has reached the daemon, which registers it a moment after the connect: a short
installation would otherwise end before anyone hears of it.
"""
import os
import socket
import struct
import sys
import threading
import time

from timescale import scaled

DEVICE_IPC, DEBIAN_IPC = 2072, 3120
DEVICE_PROGRESS, DEBIAN_PROGRESS = 2400, 2416
progress_relays = threading.Semaphore(0)


def receive(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


def serve_control(client, daemon_path):
    with client, connect(daemon_path) as daemon:
        request = receive(client, DEVICE_IPC)
        if request is None:
            return
        progress_relays.acquire(timeout=scaled(5))
        daemon.sendall(request[:8] + struct.pack("<I", 1) + bytes(DEBIAN_IPC - 12))
        reply = receive(daemon, DEBIAN_IPC)
        if reply is None:
            return
        client.sendall(reply[:DEVICE_IPC])
        while chunk := client.recv(65536):
            daemon.sendall(chunk)


def serve_progress(client, daemon_path):
    with client, connect(daemon_path) as daemon:
        time.sleep(scaled(0.2))
        progress_relays.release()
        while (record := receive(daemon, DEBIAN_PROGRESS)) is not None:
            try:
                client.sendall(record[0:12] + record[24:364] + record[364:2412])
            except OSError:
                return


def listen(path, serve, daemon_path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)

    def accept_loop():
        while True:
            client, _ = server.accept()
            threading.Thread(target=guarded, args=(serve, client, daemon_path), daemon=True).start()
    threading.Thread(target=accept_loop, daemon=True).start()


def guarded(serve, client, daemon_path):
    try:
        serve(client, daemon_path)
    except OSError as error:
        print(f"connection ended: {error}", flush=True)


def main():
    daemon_dir, client_dir = sys.argv[1], sys.argv[2]
    listen(os.path.join(client_dir, "sockinstctrl"), serve_control, os.path.join(daemon_dir, "sockinstctrl"))
    listen(os.path.join(client_dir, "swupdateprog"), serve_progress, os.path.join(daemon_dir, "swupdateprog"))
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
