"""Checks of the test phone itself, with a client made of autobahn's message classes."""
import asyncio
import os
import tempfile
import unittest

import msgpack

from framing import frame, read_frame
from timescale import scaled
from wamp_phone import Scenario, WampPhone, load_key

from autobahn.wamp import message  # noqa: E402
from autobahn.wamp.auth import compute_wcs  # noqa: E402
from autobahn.wamp.role import RoleCallerFeatures, RoleSubscriberFeatures  # noqa: E402

KEY = bytes(range(32))


class Client:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def send(self, value):
        self.writer.write(frame(msgpack.packb(value, use_bin_type=True)))
        await self.writer.drain()

    async def receive(self):
        return msgpack.unpackb(await asyncio.wait_for(read_frame(self.reader), scaled(5)), raw=False)


class WampPhoneTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.lines = []
        self.phone = WampPhone(KEY, Scenario({
            "app_version": "8.7.21",
            "answers": {"com.velmora.get_image": {"bytes_hex": "00ff10"},
                        "com.velmora.fail": {"error": "x.y", "details": {"a": 1}}},
            "topics": {"com.velmora.status": {"ok": True}},
        }), emit=self.lines.append)
        port = await self.phone.listen()
        self.client = Client(*await asyncio.open_connection("127.0.0.1", port))

    async def asyncTearDown(self):
        self.client.writer.close()
        self.phone.close()

    async def hello(self):
        roles = {"subscriber": RoleSubscriberFeatures(), "caller": RoleCallerFeatures()}
        await self.client.send(message.Hello("velmora", roles, authmethods=["wampcra"], authid="a" * 32).marshal())
        challenge = await self.client.receive()
        self.assertEqual(challenge[:2], [4, "wampcra"])
        return challenge[2]["challenge"]

    async def test_handshake_with_the_right_key_is_welcomed(self):
        challenge = await self.hello()
        await self.client.send([5, compute_wcs(KEY, challenge.encode()).decode(), {}])
        welcome = await self.client.receive()
        self.assertEqual(welcome[0], 2)
        self.assertEqual(welcome[1], 4242)
        self.assertEqual(welcome[2]["app_version"], "8.7.21")
        self.assertEqual(welcome[2]["date_time"], "")
        self.assertIn("authenticate ok", " ".join(self.lines))

    async def test_handshake_with_a_wrong_key_is_aborted(self):
        challenge = await self.hello()
        await self.client.send([5, compute_wcs(b"\x01" * 32, challenge.encode()).decode(), {}])
        abort = await self.client.receive()
        self.assertEqual(abort[0], 3)
        self.assertEqual(abort[2], "wamp.error.not_authorized")

    async def test_subscribe_call_and_event(self):
        await self.client.send([32, 7, {}, "com.velmora.status"])
        subscribed = await self.client.receive()
        self.assertEqual(subscribed[:2], [33, 7])
        event = await self.client.receive()
        self.assertEqual(event[0], 36)
        self.assertEqual(event[1], subscribed[2])
        self.assertEqual(event[5], {"ok": True})

        await self.client.send([48, 8, {}, "com.velmora.get_image", [], {"id": "abc"}])
        self.assertEqual(await self.client.receive(), [50, 8, {}, b"\x00\xff\x10"])
        await self.client.send([48, 9, {}, "com.velmora.fail", [], {}])
        self.assertEqual(await self.client.receive(), [8, 48, 9, {"a": "1"}, "x.y"])
        self.assertIn('call 8 com.velmora.get_image {"id":"abc"}', self.lines)

    async def test_commands_answer_done_or_error(self):
        await self.phone.command("event com.velmora.nothing {}")
        self.assertTrue(self.lines[-1].startswith("error event"))
        while self.phone.writer is None:  # until the connection is accepted
            await asyncio.sleep(0.005)
        await self.phone.command("result 3 {\"a\": [1, 2]}")
        self.assertEqual(self.lines[-1], "done result")
        self.assertEqual(await self.client.receive(), [50, 3, {}, {"a": [1, 2]}])

    def test_key_file_must_hold_32_bytes(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "k")
            with open(path, "wb") as key_file:
                key_file.write(KEY + b"\n")
            with self.assertRaises(ValueError):
                load_key(path)


if __name__ == "__main__":
    unittest.main()
