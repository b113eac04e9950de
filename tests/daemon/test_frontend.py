"""The user interface's side of the daemon, linked to the test phone on loopback: pages on the
WebSocket server at port 8890 get the phone state replayed, call the phone, read and write
settings; the server listens on loopback only; a page that hangs or vanishes does not starve
the others; a browser started through --browser-cmd shows the replayed state."""
import asyncio
import json
import os
import shutil
import struct
import tempfile
import time
import unittest

import msgpack
import websockets

from daemonrun import Daemon, TestPhone, daemon_path, read_text, scaled, write_key_file
import uiclient
from uiclient import connect, receive_until, receive_until_quiet, run

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_TOPICS = ("com.velmora.quillwren.player_state", "com.velmora.quillwren.signal_strength",
                "com.velmora.session_state")
STATE_DELIVERY = "FRONTEND_MANAGER->onEvent(REMOTE_CONTROL_MANAGER::REMOTE_CONTROL_STATE_UPDATE)"


def deliveries(output, delivery):
    """How many times the broker delivered it, by its line per delivery: a delivery slower than a
    millisecond (a busy machine) logs a second line that names it, a warning."""
    return sum(1 for line in output.splitlines() if delivery in line and "WARNING: SLOW" not in line)


def daemon_args(tmp, key, port, *extra):
    data = os.path.join(tmp, "data")
    os.makedirs(data, exist_ok=True)
    return ["--phone-host", "127.0.0.1", "--phone-port", str(port), "--wamp-key-file", key,
            "--data-path", data, "--cache-path", os.path.join(tmp, "cache") + "/", *extra]


class FrontEndTest(unittest.TestCase):
    def setUp(self):
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.phone = TestPhone(self.tmp, self.key)
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        self.phone.kill()
        self.tmp_dir.cleanup()

    def start_daemon(self, *extra, workdir=None, env=None):
        workdir = workdir or self.tmp
        daemon = Daemon(workdir, daemon_args(workdir, self.key, self.phone.port, *extra), env=env)
        self.daemons.append(daemon)
        return daemon

    def start_linked_daemon(self, *extra):
        """A daemon whose front end holds the phone's first states."""
        daemon = self.start_daemon(*extra)
        self.assertTrue(daemon.wait_for(lambda: deliveries(daemon.output(), STATE_DELIVERY) >= len(STATE_TOPICS)),
                        daemon.output()[-4000:])
        return daemon


class WebSocketTest(FrontEndTest):
    def test_a_page_gets_the_cached_states_first_then_calls_the_phone(self):
        daemon = self.start_linked_daemon()

        async def page(host):
            async with connect(host) as ws:
                replay = await receive_until_quiet(ws)
                await ws.send(json.dumps({"msgId": 7, "method": "com.velmora.echo", "args": {"a": 1}}))
                answer = (await receive_until(ws, lambda m: m.get("type") == "call_result"))[-1]
                # A msgId written as text is no call: it travels as a front-end action.
                await ws.send(json.dumps({"msgId": "8", "method": "com.velmora.echo", "args": {"a": 2}}))
                late = await receive_until_quiet(ws)
                return replay, answer, late

        for host in ("127.0.0.1", "::1"):
            replay, answer, late = run(page(host))
            types = [m["type"] for m in replay]
            self.assertEqual(types, sorted(types, key=lambda t: t.encode()), "replayed in byte order of types")
            self.assertEqual(len(types), len(set(types)), "one message per type")
            for topic in STATE_TOPICS + ("remote_control_connection_status", "transport_connection_status",
                                         "device_permissions"):
                self.assertIn(topic, types)
            player = next(m for m in replay if m["type"] == "com.velmora.quillwren.player_state")
            self.assertEqual(player["payload"]["track"]["name"], "Test Track")
            self.assertEqual(answer, {"type": "call_result", "msgId": 7, "payload": {"a": 1}})
            self.assertFalse([m for m in late if m.get("type") in ("call_result", "call_error")])
        echo_calls = [l for l in self.phone.lines() if l.startswith("call ") and " com.velmora.echo " in l]
        self.assertEqual(len(echo_calls), 2, "one echo call per page")
        output = daemon.output()
        self.assertIn("FRONTEND_MANAGER::UI_CONNECTED", output)
        self.assertIn('action msg from JSBridge {"msgId": "8"', output)
        self.assertIn("FRONTEND_MANAGER::FRONTEND_ACTION", output)

    def test_settings_requests_stay_inside_the_settings_folder(self):
        self.start_linked_daemon()
        settings = os.path.join(self.tmp, "data", "settings")
        escaped = os.path.join(self.tmp, "escaped")

        async def page():
            async with connect() as ws:
                await receive_until_quiet(ws)

                async def request(**fields):
                    await ws.send(json.dumps({"type": "settings", **fields}))
                    return (await receive_until(ws, lambda m: m.get("type") == "settings_response"))[-1]["payload"]

                return [
                    await request(action="post", key="notes/", value_type="string", value="first"),
                    await request(action="post", key="notes/", value_type="string", value="second"),
                    await request(action="get", key="notes/0", value_type="string"),
                    await request(action="get", key="notes/", value_type="list"),
                    await request(action="put", key="../escaped", value_type="string", value="x"),
                    await request(action="put", key=escaped, value_type="string", value="x"),
                    await request(action="get", key="../", value_type="list"),
                    await request(action="put", key="big", value_type="int", value=1e12),
                    await request(action="put", key="big", value_type="int", value=3.5e9),
                    await request(action="put", key="small", value_type="int", value=-42),
                ]

        answers = run(page())
        self.assertEqual(answers[0], {"key": "notes/0", "value": "first", "value_type": "string"})
        self.assertEqual(answers[1]["key"], "notes/1")
        self.assertEqual(answers[2], {"key": "notes/0", "value": "first", "value_type": "string"})
        self.assertEqual(answers[3]["value"], {"0": "first", "1": "second"})
        for refused in answers[4:9]:
            self.assertIs(refused.get("error"), True, refused)
        self.assertEqual(answers[9], {"key": "small", "value": -42, "value_type": "int"})
        self.assertEqual(read_text(os.path.join(settings, "notes", "0")), "first\n")
        self.assertEqual(read_text(os.path.join(settings, "small")), "-42\n")
        self.assertFalse(os.path.exists(escaped))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "data", "escaped")))
        self.assertFalse(os.path.exists(os.path.join(settings, "big")))

    def test_a_value_near_the_message_limit_is_stored_and_answered_byte_for_byte(self):
        # Every component reads the action; the page's answers are the same bytes whatever its
        # size. The put is 880 KB of JSON, escapes and all.
        self.start_linked_daemon()
        settings = os.path.join(self.tmp, "data", "settings")
        value = "caf\u00e9 \"quoted\" back\\slash\ttab\u0001;" * 20000

        def answer_text(payload):
            return json.dumps({"payload": payload, "type": "settings_response"}, ensure_ascii=False,
                              separators=(",", ":"), sort_keys=True)

        async def page():
            async with connect() as ws:
                await receive_until_quiet(ws)
                answers = []
                for fields in ({"action": "put", "value": value}, {"action": "get"}):
                    await ws.send(json.dumps({"type": "settings", "key": "big", "value_type": "string", **fields}))
                    while True:
                        text = await asyncio.wait_for(ws.recv(), scaled(30))
                        if '"type":"settings_response"' in text[-40:]:
                            answers.append(text)
                            break
                return answers

        put, get = run(page())
        expected = answer_text({"key": "big", "value": value, "value_type": "string"})
        self.assertEqual(put, expected)
        self.assertEqual(get, expected)
        with open(os.path.join(settings, "big"), encoding="utf-8") as stored:
            self.assertEqual(stored.read(), value + "\n")

    def test_large_texts_from_the_page_reach_the_log_cut(self):
        # Every level is logged: the lines of every component that reads the page's messages.
        daemon = self.start_linked_daemon()
        big = "x" * 1000000
        texts = [json.dumps(message) for message in (
            {"type": big, "action": "reboot"},
            {"type": "device", "action": big},
            {"type": "settings", "action": "put", "key": big, "value_type": "string", "value": "v"},
            {"type": "bluetooth", "action": "pair", "attributes": {"mac": big}},
            {"type": "log", "action": "pitstop_log", "message": {"text": big}},
            {"msgId": 9, "method": big},
            {"msgId": 10, "method": "com.velmora.echo", "args": {"a": big}},
        )]
        # Not JSON: the parser's error quotes what it read.
        texts.append('{"type": "' + big + '\x01"}')

        async def page():
            # The request itself: a long path, a long Origin (refused).
            async with websockets.connect(uiclient.ui_uri() + "/" + "p" * 10000, open_timeout=scaled(10)):
                pass
            with self.assertRaises(websockets.exceptions.InvalidStatusCode):
                async with websockets.connect(uiclient.ui_uri(), origin="http://" + "o" * 10000,
                                              open_timeout=scaled(10)):
                    pass
            async with connect() as ws:
                await receive_until_quiet(ws)
                for text in texts:
                    await ws.send(text)
                # Handled in order: once this is answered, so are the texts before it.
                await ws.send(json.dumps({"msgId": 11, "method": "com.velmora.echo", "args": {}}))
                await receive_until(ws, lambda m: m.get("msgId") == 11, 60)

        run(page())
        output = daemon.output()
        long_lines = [line[:200] for line in output.splitlines() if len(line) >= 1000]
        self.assertFalse(long_lines, "\n".join(long_lines))
        self.assertIn('FrontEndEvent::parseEvent ERROR unknown type "' + "x" * 100, output)
        self.assertIn("action msg from JSBridge {", output)

    def test_the_port_is_on_loopback_only_and_a_second_daemon_gives_up(self):
        self.start_linked_daemon()
        self.assertEqual(uiclient.listening_addresses(), ["127.0.0.1:8890", "[::1]:8890"])

        other = os.path.join(self.tmp, "second")
        os.makedirs(other)
        second = self.start_daemon(workdir=other)
        second.process.wait(timeout=scaled(30))
        self.assertEqual(second.process.returncode, 1)
        self.assertIn("Cannot start: WebSocket server cannot listen on 127.0.0.1 port 8890: Address already in use",
                      second.output())

        async def still_served():
            async with connect("::1") as ws:
                return await receive_until_quiet(ws)

        self.assertTrue(run(still_served()), "the first daemon still serves its pages")

    def test_a_page_that_hangs_or_vanishes_does_not_starve_the_others(self):
        daemon = self.start_linked_daemon()
        topic = "com.velmora.volume.volume_state"
        count = 200
        pad = "v" * 100_000  # 20 MB in all: more than a page may leave unread

        def publish_states():
            for seq in range(count):
                assert self.phone.command(f"event {topic} " + json.dumps({"seq": seq, "pad": pad}), 30)

        async def pages():
            stalled = uiclient.stalled_client()
            healthy = await connect("::1")
            leaving = await connect()
            await receive_until_quiet(healthy)
            sender = asyncio.get_running_loop().run_in_executor(None, publish_states)
            seqs = []
            while len(seqs) < count:
                message = json.loads(await asyncio.wait_for(healthy.recv(), scaled(30)))
                if message.get("type") != topic:
                    continue
                seqs.append(message["payload"]["seq"])
                if len(seqs) == count // 4:
                    leaving.transport.abort()  # gone without a closing handshake
            await sender
            # A page that connects now still gets the replay (and UI_CONNECTED follows).
            async with connect() as late:
                replay = await receive_until_quiet(late)
            await healthy.close()
            return seqs, replay, uiclient.wait_for_eof(stalled)

        seqs, replay, stalled_closed = run(pages(), 240)
        self.assertEqual(seqs, list(range(count)))
        latest = next(m for m in replay if m["type"] == topic)
        self.assertEqual(latest["payload"]["seq"], count - 1)
        self.assertTrue(stalled_closed, "the hanging page is closed")
        output = daemon.output()
        self.assertIn("does not read", output)
        self.assertEqual(deliveries(output, "REMOTE_CONTROL_MANAGER->onEvent(FRONTEND_MANAGER::UI_CONNECTED)"), 4,
                         "UI_CONNECTED for each of the four pages")
        self.assertIsNone(daemon.process.poll())


def memory_kib(pid, field):
    """VmRSS or VmHWM (the peak) of a process, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def sanitizer_of_build():
    """QW_SANITIZE of the tree the daemon under test was built in ("none", "address", ...)."""
    cache = os.path.join(os.path.dirname(os.path.abspath(daemon_path())), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as text:
            for line in text:
                if line.startswith("QW_SANITIZE:"):
                    return line.strip().split("=", 1)[1]
    return "unknown"


class HostilePhoneTest(FrontEndTest):
    """A phone that sends what it should not: a frame that would take gigabytes, text that is
    not UTF-8, and a phone that stops reading once logged in."""

    # The daemon's peak memory with one hostile frame or a stalled phone, for a build without
    # sanitizers; AddressSanitizer's redzones and shadow come on top. Under ThreadSanitizer
    # (shadow several times the heap) the peak is only reported.
    PEAK_MIB = {"none": 100, "address": 200}

    def start_daemon(self, *extra, workdir=None, env=None):
        # AddressSanitizer keeps 256 MB of freed memory by default; a small quarantine lets
        # the peak show what the daemon itself holds.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = dict(env or {}, ASAN_OPTIONS=(options + ":" if options else "") + "quarantine_size_mb=4")
        return super().start_daemon(*extra, workdir=workdir, env=env)

    def check_peak(self, daemon, what):
        peak = memory_kib(daemon.process.pid, "VmHWM")
        sanitizer = sanitizer_of_build()
        print(f"daemon peak {what}: {peak // 1024} MiB ({sanitizer} build)", flush=True)
        if sanitizer in self.PEAK_MIB:
            self.assertLess(peak, self.PEAK_MIB[sanitizer] * 1024)

    async def call_until_answered(self, ws, message, timeout=10.0):
        await ws.send(json.dumps(message))
        return (await receive_until(ws, lambda m: m.get("msgId") == message["msgId"], timeout))[-1]

    def test_a_frame_that_would_build_gigabytes_is_refused(self):
        daemon = self.start_linked_daemon()
        # array 32 of 16,777,211 empty maps: one byte each, the largest frame the link takes.
        count = 16 * 1024 * 1024 - 5
        frame_path = os.path.join(self.tmp, "maps.bin")
        with open(frame_path, "wb") as body:
            body.write(b"\xdd" + struct.pack(">I", count))
            body.write(b"\x80" * count)
        self.assertTrue(self.phone.command("raw-file " + frame_path, 60))
        self.assertTrue(daemon.wait_for(lambda: "exceeds its memory budget" in daemon.output(), 60),
                        daemon.output()[-4000:])
        self.check_peak(daemon, "after the frame of empty maps")

        async def page():
            async with connect() as ws:
                await receive_until_quiet(ws)
                return await self.call_until_answered(ws, {"msgId": 5, "method": "com.velmora.echo", "args": {"a": 1}})

        self.assertEqual(run(page()), {"type": "call_result", "msgId": 5, "payload": {"a": 1}}, "the link goes on")
        self.assertIsNone(daemon.process.poll())

    def test_a_result_with_a_latin1_title_reaches_the_page(self):
        daemon = self.start_linked_daemon()

        async def page():
            async with connect() as ws:
                await receive_until_quiet(ws)
                await ws.send(json.dumps({"msgId": 11, "method": "com.velmora.title", "args": {}}))
                assert self.phone.wait_for(lambda: any(" com.velmora.title " in l for l in self.phone.lines()))
                request = int(next(l for l in self.phone.lines() if " com.velmora.title " in l).split()[1])
                # MessagePack str (not bin) holding Latin-1 bytes, as a phone app may send a tag.
                body = msgpack.packb([50, request, {}, {"title": b"Caf\xe9"}], use_bin_type=False)
                assert self.phone.command("raw " + body.hex())
                return (await receive_until(ws, lambda m: m.get("msgId") == 11))[-1]

        answer = run(page())
        self.assertEqual(answer, {"type": "call_result", "msgId": 11, "payload": {"title": "Caf\ufffd"}})
        self.assertIsNone(daemon.process.poll())

    def test_a_phone_that_stops_reading_after_login_is_given_up(self):
        daemon = self.start_linked_daemon()
        calls = 2000
        pad = "p" * 20000  # 40 MB of calls in all

        async def page():
            async with connect() as ws:
                await receive_until_quiet(ws)
                assert self.phone.command("stall")
                answers = {}

                async def receive():
                    while len(answers) < calls:
                        message = json.loads(await asyncio.wait_for(ws.recv(), scaled(30)))
                        if message.get("type") in ("call_result", "call_error"):
                            answers[message["msgId"]] = message

                # The page reads while it sends, as a page does: calls made once the link is
                # back are answered by the phone.
                receiver = asyncio.create_task(receive())
                for msg_id in range(1, calls + 1):
                    await ws.send(json.dumps({"msgId": msg_id, "method": "com.velmora.echo", "args": {"pad": pad}}))
                sent = time.monotonic()
                await receiver
                return answers, time.monotonic() - sent

        answers, answered_within = run(page(), 240)
        output = daemon.output()
        self.assertIn("the peer does not read", output)
        errors = [m for m in answers.values() if m["type"] == "call_error"]
        self.assertTrue(errors)
        # Calls past the session's bound on waiting calls (40 MB here against 16 MiB) fail first,
        # the oldest first; the rest fail when the link is given up.
        self.assertTrue(all(m["payload"] in ("WampSession destroyed", "WampSession too many calls pending")
                            for m in errors), errors[:3])
        print(f"{len(errors)} of {calls} calls failed, all answered {answered_within:.1f} s after the last was sent",
              flush=True)
        # The answers come from giving the link up, not from a call timer; the bound only says
        # that nothing waits for a timeout (it is loose for loaded sanitizer runs).
        self.assertLess(answered_within, 60)
        self.check_peak(daemon, "with the stalled phone")
        # The link came back on a new connection: logged in again, and calls are answered.
        self.assertTrue(daemon.wait_for(lambda: daemon.output().count("Willkommen von") >= 2, 20))

        async def later():
            async with connect() as ws:
                await receive_until_quiet(ws)
                return await self.call_until_answered(ws, {"msgId": 9000, "method": "com.velmora.echo", "args": {"b": 2}})

        self.assertEqual(run(later())["type"], "call_result")
        self.assertIsNone(daemon.process.poll())


class BrowserTest(FrontEndTest):
    def test_a_browser_started_by_the_daemon_shows_the_replayed_phone_state(self):
        if not shutil.which("chromium"):
            self.skipTest("chromium is not installed")
        shutil.copy(os.path.join(HERE, "ui_probe.html"), self.tmp)
        profile = os.path.join(self.tmp, "chromium-profile")
        err = os.path.join(self.tmp, "chromium.err")
        # Root needs --no-sandbox; the page is named relative to the daemon's working directory.
        command = (f"chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir={profile} "
                   f"--remote-debugging-port=0 file://./ui_probe.html > {self.tmp}/chromium.out 2> {err}")
        daemon = self.start_linked_daemon("--browser-cmd", command)
        self.assertIn("Starting a browser: chromium --headless", daemon.output())
        self.assertIn(f"file://{os.path.realpath(self.tmp)}/./ui_probe.html", daemon.output())

        devtools = uiclient.DevTools(err)
        try:
            shown = None
            deadline = time.monotonic() + scaled(20)
            while time.monotonic() < deadline:
                shown = devtools.evaluate("/ui_probe.html", "document.getElementById('messages').innerText")
                # The player's state and the link's status come as separate messages: a busy
                # machine may show the page between them.
                if shown and "Test Track" in shown and "remote_control_connection_status" in shown:
                    break
                asyncio.run(asyncio.sleep(0.2))
            self.assertIsNotNone(shown)
            messages = [json.loads(line) for line in shown.splitlines() if line.strip()]
            player = next(m for m in messages if m["type"] == "com.velmora.quillwren.player_state")
            self.assertEqual(player["payload"]["track"]["artist"], "Test Artist")
            self.assertIn("remote_control_connection_status", [m["type"] for m in messages])
        finally:
            devtools.close_browser()
        self.assertTrue(daemon.wait_for(lambda: "Browser command ended with status" in daemon.output(), 30))
        self.assertIsNone(daemon.process.poll(), "the daemon outlives its browser")


if __name__ == "__main__":
    unittest.main()
