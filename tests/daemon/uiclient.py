"""Clients of the daemon's user-interface WebSocket server (port 8890) for end-to-end tests:
Python websockets for a well-behaved page, a raw socket for one that stops reading, and the
DevTools protocol to read back what a headless chromium page shows."""
import asyncio
import base64
import json
import os
import re
import socket
import time
import urllib.request

import websockets

from daemonrun import scaled

UI_PORT = 8890


def ui_uri(host="127.0.0.1"):
    return f"ws://[{host}]:{UI_PORT}" if ":" in host else f"ws://{host}:{UI_PORT}"


def connect(host="127.0.0.1"):
    """For `async with connect() as ws` or `ws = await connect()`."""
    # No keepalive pings: a sanitizer build of the daemon that works through tens of megabytes
    # on a busy machine may answer a ping later than the client library's 20 s, and the tests
    # wait on what they need with deadlines of their own.
    return websockets.connect(ui_uri(host), open_timeout=scaled(10), max_size=None, ping_interval=None)


async def receive_until_quiet(ws, quiet=0.5):
    """Every message until none came for `quiet` seconds (stretched by the tests' time
    factor), parsed."""
    messages = []
    while True:
        try:
            messages.append(json.loads(await asyncio.wait_for(ws.recv(), scaled(quiet))))
        except asyncio.TimeoutError:
            return messages


async def receive_until(ws, predicate, timeout=10.0):
    """Parsed messages up to and including the first one that satisfies predicate."""
    messages = []
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no matching message within {timeout} s; got {messages[-5:]}")
        message = json.loads(await asyncio.wait_for(ws.recv(), left))
        messages.append(message)
        if predicate(message):
            return messages


def run(coroutine, timeout=120):
    return asyncio.run(asyncio.wait_for(coroutine, scaled(timeout)))


def stalled_client(receive_buffer=4096):
    """Opens a WebSocket connection on a plain socket with a tiny receive buffer and never reads
    from it: a page that hangs."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(scaled(10))
    sock.connect(("127.0.0.1", UI_PORT))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{UI_PORT}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)  # byte by byte: nothing past the answer is taken off the socket
        if not chunk:
            raise AssertionError("the server closed during the handshake")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101"):
        raise AssertionError(answer.decode(errors="replace"))
    return sock


def wait_for_eof(sock, timeout=20.0):
    """True when the server closes the connection (what arrives before is read and dropped)."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            if not sock.recv(1 << 20):
                return True
        except socket.timeout:
            return False
        except ConnectionError:
            return True
    return False


def listening_addresses(port=UI_PORT):
    """Local addresses of the TCP sockets listening on port, as `ss -ltn` shows them."""
    import subprocess
    out = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.strip())


class DevTools:
    """The DevTools endpoint of a chromium started with --remote-debugging-port=0, found from
    the line it writes to its standard error."""

    def __init__(self, stderr_path, timeout=30.0):
        deadline = time.monotonic() + scaled(timeout)
        self.port = None
        while self.port is None:
            if os.path.exists(stderr_path):
                with open(stderr_path, errors="replace") as f:
                    found = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", f.read())
                if found:
                    self.port = int(found.group(1))
                    break
            if time.monotonic() > deadline:
                raise AssertionError("chromium did not open its DevTools port")
            time.sleep(0.1)

    def _json(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=scaled(10)) as answer:
            return json.load(answer)

    async def _call(self, url, method, params=None):
        async with websockets.connect(url, max_size=None) as ws:
            await ws.send(json.dumps({"id": 1, "method": method, "params": params or {}}))
            while True:
                answer = json.loads(await ws.recv())
                if answer.get("id") == 1:
                    return answer

    def evaluate(self, page_url_suffix, expression):
        pages = [p for p in self._json("/json/list") if p["type"] == "page" and p["url"].endswith(page_url_suffix)]
        if not pages:
            return None
        answer = run(self._call(pages[0]["webSocketDebuggerUrl"], "Runtime.evaluate",
                                {"expression": expression, "returnByValue": True}), 20)
        return answer["result"]["result"].get("value")

    def close_browser(self):
        url = self._json("/json/version")["webSocketDebuggerUrl"]
        try:
            run(self._call(url, "Browser.close"), 20)
        except (websockets.ConnectionClosed, OSError):
            pass  # the browser may go before it answers
