"""The phone app's side of the daemon's WAMP link, for tests and manual runs (loopback only).

The daemon connects over TCP and sends one MessagePack message per frame (a 4-byte big-endian
length, then the body; no RawSocket handshake on this link). This peer parses what the daemon
sends with autobahn's MessagePack serializer and message classes, verifies the wampcra
signature with autobahn's compute_wcs and the shared 32-byte key, and answers like the phone
app: CHALLENGE after HELLO, WELCOME after a good AUTHENTICATE (ABORT after a bad one),
SUBSCRIBED and UNSUBSCRIBED, canned answers to CALLs, and whatever a test scripts on top.

Messages whose wire form autobahn's classes cannot express are built by hand: the WELCOME
details carry "app_version" and "date_time", and a RESULT carries its value (a JSON value or
bytes) directly as element 3.

Output, one line per event on standard output:
  listening <port>                  the WAMP listener is up
  echo-listening <port>             the raw echo listener is up (--echo-port)
  connected <n> / closed <n>        the n-th connection came / ended (the newest is current)
  hello <json>                      a HELLO that autobahn accepted: its value as received
  authenticate ok|bad <signature>   an AUTHENTICATE, checked against compute_wcs
  subscribe <request> <topic>       a SUBSCRIBE
  unsubscribe <request> <subscription>
  call <request> <procedure> <json> a CALL and its keyword arguments
  goodbye <reason>                  a GOODBYE from the daemon
  message <json>                    any other message
  invalid <error>                   a frame that does not parse
Bytes inside <json> are written as {"$bytes": "<hex>"}. With --quiet only the listening lines
and the command answers are written.

Commands, one per line on standard input (a test drives them through PythonPeer):
  event <topic> <json>              EVENT with the JSON value as payload on the topic's subscription
  result <request> <json>           RESULT whose value is the JSON value
  result-bytes <request> <hex>      RESULT whose value is binary
  error <request> <uri> [<json>]    ERROR for a CALL, with the details object
  subscribed <request> <id>         SUBSCRIBED (when automatic answers are off)
  unsubscribed <request>            UNSUBSCRIBED
  challenge <method> <text>         CHALLENGE with this challenge text
  welcome                           WELCOME with the current settings
  goodbye [<reason> [<message>]]    GOODBYE (default wamp.close.normal)
  abort <reason> [<message>]        ABORT
  answer <procedure> <json>         canned answer for later CALLs (see Scenario)
  set <name> <json>                 change a setting (see Scenario)
  send <json>                       any value as MessagePack ({"$bytes": hex} for bytes)
  raw <hex>                         a frame with exactly these body bytes
  raw-file <path>                   a frame whose body is the file's bytes
  stall                             stop reading the current connection (a phone that hangs)
  resume                            read the stalled connection again
  close                             close the current connection
  quit                              stop
Every command is answered with "done <verb>", or "error <text>" when it cannot be carried out.

Standalone: python3 wamp_phone.py --key-file KEY --port 9095 --scenario scenarios/phone_default.json --serve
runs a long-lived phone that the daemon (--phone-host 127.0.0.1 --wamp-key-file KEY) connects to;
commands typed on standard input still work, and it keeps running when the input ends.
"""
import argparse
import asyncio
import itertools
import json
import os
import secrets
import socket
import sys
import time

import msgpack
import txaio

txaio.use_asyncio()

from autobahn.wamp import message  # noqa: E402  (txaio must pick its framework first)
from autobahn.wamp.auth import compute_wcs  # noqa: E402
from autobahn.wamp.role import RoleBrokerFeatures, RoleDealerFeatures  # noqa: E402
from autobahn.wamp.serializer import MsgPackSerializer  # noqa: E402

from framing import FrameReader, frame  # noqa: E402

KEY_SIZE = 32
LOOPBACK = ("127.0.0.1", "::1")


def load_key(path):
    with open(path, "rb") as key_file:
        key = key_file.read()
    if len(key) != KEY_SIZE:
        raise ValueError(f"{path}: the WAMP key is {KEY_SIZE} bytes, not {len(key)}")
    return key


def to_wire(value):
    """JSON value from a test -> MessagePack-ready value ({"$bytes": hex} -> bytes)."""
    if isinstance(value, dict):
        if set(value) == {"$bytes"}:
            return bytes.fromhex(value["$bytes"])
        return {k: to_wire(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_wire(v) for v in value]
    return value


def describe(value):
    """Received value -> compact JSON text with bytes as {"$bytes": hex}."""
    return json.dumps(value, separators=(",", ":"), default=lambda b: {"$bytes": bytes(b).hex()})


class Scenario:
    """What the phone answers by itself. Every field may be set from a scenario file (a JSON
    object with these keys) or with the "set" command.

    app_version     "app_version" of the WELCOME details
    date_time       "date_time" of the WELCOME details ("" leaves the device clock alone)
    session_id      WAMP session id of the WELCOME
    challenge       challenge text; null: a fresh wampcra challenge per HELLO
    auto_challenge  answer HELLO with CHALLENGE
    auto_welcome    answer a good AUTHENTICATE with WELCOME
    auto_subscribe  answer SUBSCRIBE with SUBSCRIBED and UNSUBSCRIBE with UNSUBSCRIBED
    answers         procedure -> canned answer of a CALL, one of:
                      {"result": <json>}        RESULT with that value
                      {"bytes_hex": "<hex>"}    RESULT with those bytes
                      {"bytes_file": "<path>"}  RESULT with the file's bytes (relative to the scenario)
                      {"error": "<uri>", "details": {...}}  ERROR
                      {"echo": true}            RESULT with the CALL's keyword arguments
                      {"file_slices": "<path>", "delay": <s>}
                                                RESULT with the file's bytes from the CALL's
                                                "offset", at most "size" of them, after an
                                                optional delay (an update package's chunks)
    topics          topic -> payload published once right after the topic's SUBSCRIBED
    """

    FIELDS = {
        "app_version": "8.7.22",
        "date_time": "",
        "session_id": 4242,
        "challenge": None,
        "auto_challenge": True,
        "auto_welcome": True,
        "auto_subscribe": True,
        "answers": {},
        "topics": {},
    }

    def __init__(self, values=None, base_dir="."):
        for name, default in self.FIELDS.items():
            setattr(self, name, json.loads(json.dumps(default)))
        self.base_dir = base_dir
        for name, value in (values or {}).items():
            self.set(name, value)

    @classmethod
    def from_file(cls, path):
        with open(path, encoding="utf-8") as scenario_file:
            return cls(json.load(scenario_file), os.path.dirname(os.path.abspath(path)))

    def set(self, name, value):
        if name not in self.FIELDS:
            raise ValueError(f"unknown setting {name}")
        setattr(self, name, value)


class WampPhone:
    def __init__(self, key, scenario=None, emit=None, quiet=False):
        self.key = key
        self.scenario = scenario or Scenario()
        self._emit = emit or self._print
        self.quiet = quiet
        self.serializer = MsgPackSerializer()
        self.writer = None
        self.connections = 0
        self.challenge_text = None
        self.subscriptions = {}  # topic -> subscription id
        self.subscription_ids = itertools.count(1001)
        self.publication_ids = itertools.count(1)
        self.servers = []
        self.stalled = None  # the writer of a connection that is no longer read
        self.resumed = asyncio.Event()  # set when the stalled connection is read again

    # --- output ---------------------------------------------------------------------------

    @staticmethod
    def _print(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def emit(self, line):
        self._emit(line)

    def report(self, line):
        if not self.quiet:
            self._emit(line)

    # --- listeners ------------------------------------------------------------------------

    async def listen(self, host="127.0.0.1", port=0):
        if host not in LOOPBACK:
            raise ValueError("the test phone listens on loopback only")
        server = await asyncio.start_server(self._on_connection, host, port, reuse_address=True)
        self.servers.append(server)
        return server.sockets[0].getsockname()[1]

    async def listen_echo(self, host="127.0.0.1", port=0):
        """A raw TCP echo on the same event loop: the anchor of round-trip measurements."""
        if host not in LOOPBACK:
            raise ValueError("the test phone listens on loopback only")

        async def echo(reader, writer):
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                while data := await reader.read(65536):
                    writer.write(data)
            except ConnectionError:
                pass
            writer.close()

        server = await asyncio.start_server(echo, host, port, reuse_address=True)
        self.servers.append(server)
        return server.sockets[0].getsockname()[1]

    def close(self):
        for server in self.servers:
            server.close()
        if self.writer is not None:
            self.writer.close()

    async def _on_connection(self, reader, writer):
        self.connections += 1
        number = self.connections
        self.writer = writer
        self.subscriptions = {}
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.report(f"connected {number}")
        frames = FrameReader()
        try:
            while data := await reader.read(65536):
                for payload in frames.feed(data):
                    self.on_frame(payload)
                if self.stalled is writer:
                    await self.resumed.wait()  # whatever comes meanwhile stays in the socket
        except ConnectionError:
            pass
        if self.writer is writer:
            self.writer = None
        self.report(f"closed {number}")

    # --- sending --------------------------------------------------------------------------

    def send_bytes(self, body):
        if self.writer is None:
            raise RuntimeError("no connection")
        self.writer.write(frame(body))

    def send_message(self, msg):
        """An autobahn message object, serialized by autobahn."""
        self.send_bytes(self.serializer.serialize(msg)[0])

    def send_value(self, value):
        """A message in a form of the phone app's own, packed as it stands."""
        self.send_bytes(msgpack.packb(value, use_bin_type=True))

    def challenge(self, method="wampcra", text=None):
        self.challenge_text = text if text is not None else self._fresh_challenge()
        self.send_message(message.Challenge(method, {"challenge": self.challenge_text}))

    def _fresh_challenge(self):
        # The form of a wampcra challenge: JSON text with a nonce, bound to this session.
        return json.dumps({
            "authid": "quillwren",
            "authrole": "device",
            "authmethod": "wampcra",
            "authprovider": "static",
            "nonce": secrets.token_hex(16),
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
            "session": self.scenario.session_id,
        }, separators=(",", ":"))

    def welcome(self):
        value = message.Welcome(self.scenario.session_id, {
            "broker": RoleBrokerFeatures(), "dealer": RoleDealerFeatures()}).marshal()
        value[2]["app_version"] = self.scenario.app_version
        value[2]["date_time"] = self.scenario.date_time
        self.send_value(value)

    def subscribed(self, request, subscription):
        self.send_message(message.Subscribed(request, subscription))

    def event(self, topic, payload):
        if topic not in self.subscriptions:
            raise RuntimeError(f"not subscribed: {topic}")
        subscription = self.subscriptions[topic]
        publication = next(self.publication_ids)
        if isinstance(payload, dict):
            self.send_message(message.Event(subscription, publication, args=[], kwargs=to_wire(payload)))
        else:
            self.send_value([message.Event.MESSAGE_TYPE, subscription, publication, {}, [], to_wire(payload)])

    def result(self, request, value, details=None):
        self.send_value([message.Result.MESSAGE_TYPE, request, details or {}, to_wire(value)])

    def error(self, request, uri, details=None):
        value = message.Error(message.Call.MESSAGE_TYPE, request, uri).marshal()
        value[3] = {k: str(v) for k, v in (details or {}).items()}
        self.send_value(value)

    def goodbye(self, reason="wamp.close.normal", text=None):
        self.send_message(message.Goodbye(reason, text))

    def abort(self, reason, text=None):
        self.send_message(message.Abort(reason, text))

    # --- receiving ------------------------------------------------------------------------

    def on_frame(self, body):
        try:
            msg = self.serializer.unserialize(body)[0]
        except Exception as error:  # autobahn raises ProtocolError, msgpack its own errors
            self.report(f"invalid {type(error).__name__}: {error}")
            return
        handler = {
            message.Hello: self.on_hello,
            message.Authenticate: self.on_authenticate,
            message.Subscribe: self.on_subscribe,
            message.Unsubscribe: self.on_unsubscribe,
            message.Call: self.on_call,
            message.Goodbye: self.on_goodbye,
        }.get(type(msg))
        if handler is None:
            self.report("message " + describe(msgpack.unpackb(body, raw=False, strict_map_key=False)))
            return
        handler(msg, body)

    def on_hello(self, msg, body):
        self.report("hello " + describe(msgpack.unpackb(body, raw=False)))
        if self.scenario.auto_challenge:
            self.challenge("wampcra", self.scenario.challenge)

    def on_authenticate(self, msg, body):
        expected = None
        if self.challenge_text is not None:
            expected = compute_wcs(self.key, self.challenge_text.encode("utf-8")).decode("ascii")
        good = expected is not None and secrets.compare_digest(msg.signature, expected)
        self.report(f"authenticate {'ok' if good else 'bad'} {msg.signature}")
        if not good:
            self.abort("wamp.error.not_authorized", "wampcra signature mismatch")
        elif self.scenario.auto_welcome:
            self.welcome()

    def on_subscribe(self, msg, body):
        self.report(f"subscribe {msg.request} {msg.topic}")
        if not self.scenario.auto_subscribe:
            return
        subscription = self.subscriptions.get(msg.topic) or next(self.subscription_ids)
        self.subscriptions[msg.topic] = subscription
        self.subscribed(msg.request, subscription)
        if msg.topic in self.scenario.topics:
            self.event(msg.topic, self.scenario.topics[msg.topic])

    def on_unsubscribe(self, msg, body):
        self.report(f"unsubscribe {msg.request} {msg.subscription}")
        for topic, subscription in list(self.subscriptions.items()):
            if subscription == msg.subscription:
                del self.subscriptions[topic]
        if self.scenario.auto_subscribe:
            self.send_message(message.Unsubscribed(msg.request))

    def on_call(self, msg, body):
        self.report(f"call {msg.request} {msg.procedure} {describe(msg.kwargs)}")
        answer = self.scenario.answers.get(msg.procedure)
        if answer is not None:
            self.answer(msg.request, answer, msg.kwargs)

    def on_goodbye(self, msg, body):
        self.report(f"goodbye {msg.reason}")

    def answer(self, request, answer, kwargs):
        if "result" in answer:
            self.result(request, answer["result"])
        elif "bytes_hex" in answer:
            self.result(request, {"$bytes": answer["bytes_hex"]})
        elif "bytes_file" in answer:
            with open(os.path.join(self.scenario.base_dir, answer["bytes_file"]), "rb") as image:
                self.send_value([message.Result.MESSAGE_TYPE, request, {}, image.read()])
        elif "error" in answer:
            self.error(request, answer["error"], answer.get("details"))
        elif answer.get("echo"):
            self.send_value([message.Result.MESSAGE_TYPE, request, {}, kwargs])
        elif "file_slices" in answer:
            offset, size = int(kwargs.get("offset", 0)), int(kwargs.get("size", 0))
            with open(os.path.join(self.scenario.base_dir, answer["file_slices"]), "rb") as package:
                package.seek(offset)
                reply = [message.Result.MESSAGE_TYPE, request, {}, package.read(size)]
            if answer.get("delay"):
                asyncio.get_running_loop().call_later(answer["delay"], self._send_late, reply)
            else:
                self.send_value(reply)

    def _send_late(self, value):
        try:
            self.send_value(value)
        except RuntimeError:
            pass  # the connection went away meanwhile

    # --- commands -------------------------------------------------------------------------

    async def command(self, line):
        """Carries out one command line; False for "quit"."""
        verb, _, rest = line.strip().partition(" ")
        if not verb:
            return True
        if verb == "quit":
            return False
        try:
            await self._command(verb, rest.strip())
        except Exception as error:
            self.emit(f"error {verb}: {type(error).__name__}: {error}")
            return True
        self.emit(f"done {verb}")
        return True

    async def _command(self, verb, rest):
        words = rest.split()
        if verb == "event":
            topic, _, payload = rest.partition(" ")
            self.event(topic, json.loads(payload))
        elif verb == "result":
            request, _, value = rest.partition(" ")
            self.result(int(request), json.loads(value))
        elif verb == "result-bytes":
            self.send_value([message.Result.MESSAGE_TYPE, int(words[0]), {}, bytes.fromhex(words[1])])
        elif verb == "error":
            request, uri, *details = rest.split(" ", 2)
            self.error(int(request), uri, json.loads(details[0]) if details else None)
        elif verb == "subscribed":
            self.subscribed(int(words[0]), int(words[1]))
        elif verb == "unsubscribed":
            self.send_message(message.Unsubscribed(int(words[0])))
        elif verb == "challenge":
            method, _, text = rest.partition(" ")
            self.challenge(method, text)
        elif verb == "welcome":
            self.welcome()
        elif verb == "goodbye":
            reason, _, text = rest.partition(" ")
            self.goodbye(reason or "wamp.close.normal", text or None)
        elif verb == "abort":
            reason, _, text = rest.partition(" ")
            self.abort(reason, text or None)
        elif verb == "answer":
            procedure, _, answer = rest.partition(" ")
            self.scenario.answers[procedure] = json.loads(answer)
        elif verb == "set":
            name, _, value = rest.partition(" ")
            self.scenario.set(name, json.loads(value))
        elif verb == "send":
            self.send_value(to_wire(json.loads(rest)))
        elif verb == "raw":
            self.send_bytes(bytes.fromhex(rest))
        elif verb == "raw-file":
            with open(rest, "rb") as body:
                self.send_bytes(body.read())
        elif verb == "stall":
            if self.writer is None:
                raise RuntimeError("no connection")
            self.stalled = self.writer
            self.resumed.clear()
        elif verb == "resume":
            self.stalled = None
            self.resumed.set()
        elif verb == "close":
            writer, self.writer = self.writer, None
            if writer is None:
                raise RuntimeError("no connection")
            writer.close()
            await writer.wait_closed()
            return
        else:
            raise ValueError(f"unknown command {verb}")
        if self.writer is not None:
            await self.writer.drain()


async def run(args):
    scenario = Scenario.from_file(args.scenario) if args.scenario else Scenario()
    phone = WampPhone(load_key(args.key_file), scenario, quiet=args.quiet)
    port = await phone.listen(args.host, args.port)
    phone.emit(f"listening {port}")
    if args.echo_port is not None:
        phone.emit(f"echo-listening {await phone.listen_echo(args.host, args.echo_port)}")
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line and args.serve:
            await asyncio.Event().wait()  # no more commands: serve until interrupted
        if not line or not await phone.command(line):
            break
    phone.close()


def main():
    parser = argparse.ArgumentParser(description="The phone app's side of the daemon's WAMP link.")
    parser.add_argument("--key-file", required=True, help="the shared 32-byte wampcra key")
    parser.add_argument("--host", default="127.0.0.1", choices=LOOPBACK)
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--echo-port", type=int, help="also run a raw TCP echo on this port (0: any)")
    parser.add_argument("--scenario", help="a JSON file of Scenario settings")
    parser.add_argument("--serve", action="store_true", help="keep running when standard input ends")
    parser.add_argument("--quiet", action="store_true", help="no line per message")
    args = parser.parse_args()
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
