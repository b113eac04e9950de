"""The iPhone simulator (iap2_iphone.py) with the phone app inside it: the test phone's WAMP
logic (wamp_phone.py) runs in the External Accessory session of the phone app's protocol
"com.velmora.wamp.2.msgpack.batched" (protocol id 3), one 4-byte-length frame per message,
each link packet of the session starting with the 2-byte session id.

Takes the options of iap2_phone.py and iap2_iphone.py plus --key-file (the wampcra key) and
--scenario (a wamp_phone.py scenario). Prints the lines of both peers.

Extra commands (each answered with "done <verb>"):
  accessory-setup             identification start and accepted, authentication succeeded
  open-session <id>           StartExternalAccessoryProtocolSession for protocol 3 (prints
                              "wamp-connected" once sent)
  close-session               StopExternalAccessoryProtocolSession of the open session
  artwork <id> <hex> [<n>]    artwork as file transfer <id>: setup (size, type 2), then the
                              bytes as first, middle and last data (n = 3, the default) or as
                              first-and-only data (n = 1); the accessory's answers come as
                              "ft <hex>" lines
  now-playing <hex>           a NowPlayingUpdate (0x5001) whose parameters are the hex bytes
  drop                        close the accessory's connection
  wamp <command>              a wamp_phone.py command (event, result, answer, set, ...);
                              answered by it and then with "done wamp"
"""
import argparse
import asyncio
import struct
import sys

import iap2_phone
import iap2_iphone
from framing import FrameReader
from iap2_wire import control_message
from wamp_phone import Scenario, WampPhone, load_key

WAMP_PROTOCOL = 3
EA_SESSION = 3
FILE_TRANSFER_SESSION = 2
PACKET_OVERHEAD = 10  # link header and payload checksum


class SessionWriter:
    """What WampPhone writes to: the External Accessory session."""

    def __init__(self, phone):
        self.phone = phone

    def write(self, data):
        self.phone.send_ea(data)

    async def drain(self):
        pass

    def close(self):
        self.phone.drop()

    async def wait_closed(self):
        pass


class WampIPhone(iap2_iphone.IPhone):
    def __init__(self, args, wamp):
        super().__init__(args)
        self.wamp = wamp
        self.session_id = None
        self.frames = FrameReader()

    def send_ea(self, data):
        if self.session_id is None:
            raise RuntimeError("no session")
        prefix = struct.pack(">H", self.session_id)
        size = (self.acc.max_packet if self.acc else 128) - PACKET_OVERHEAD - len(prefix)
        for offset in range(0, len(data), size):
            self.queue.append((EA_SESSION, prefix + bytes(data[offset:offset + size])))
        self.pump()

    def deliver(self, pkt):
        super().deliver(pkt)
        if pkt.session == EA_SESSION and len(pkt.payload) >= 2:
            if struct.unpack(">H", pkt.payload[:2])[0] == self.session_id:
                for body in self.frames.feed(pkt.payload[2:]):
                    self.wamp.on_frame(body)
        elif pkt.session == FILE_TRANSFER_SESSION:
            self.emit("ft " + pkt.payload.hex())

    def drop(self):
        if self.writer is not None:
            self.writer.close()

    def control(self, message_id, params=()):
        self.queue_bytes(1, control_message(message_id, params))

    def file_transfer(self, transfer_id, data, pieces):
        setup = struct.pack(">BBQH", transfer_id, 0x04, len(data), 2)
        self.queue_bytes(FILE_TRANSFER_SESSION, setup)
        if pieces == 1:
            self.queue_bytes(FILE_TRANSFER_SESSION, bytes([transfer_id, 0xC0]) + data)
            return
        third = max(1, len(data) // 3)
        parts = [data[:third], data[third:2 * third], data[2 * third:]]
        for control, part in zip((0x80, 0x00, 0x40), parts):
            self.queue_bytes(FILE_TRANSFER_SESSION, bytes([transfer_id, control]) + part)

    async def run_command(self, line):
        verb, _, rest = line.strip().partition(" ")
        words = rest.split()
        if verb == "wamp":
            going = await self.wamp.command(rest)  # answers "done <its verb>"
            self.emit("done wamp")
            return going
        if verb == "accessory-setup":
            for message_id in (0x1D00, 0x1D02, 0xAA05):
                self.control(message_id)
        elif verb == "open-session":
            self.session_id = int(words[0])
            self.frames = FrameReader()
            self.control(0xEA00, [(0, bytes([WAMP_PROTOCOL])), (1, struct.pack(">H", self.session_id))])
            self.wamp.writer = SessionWriter(self)
            self.wamp.subscriptions = {}
            self.emit("wamp-connected")
        elif verb == "close-session":
            self.control(0xEA01, [(0, struct.pack(">H", self.session_id))])
            self.wamp.writer = None
            self.session_id = None
        elif verb == "artwork":
            self.file_transfer(int(words[0]), bytes.fromhex(words[1]), int(words[2]) if len(words) > 2 else 3)
        elif verb == "now-playing":
            self.queue_bytes(1, struct.pack(">BBHH", 0x40, 0x40, 6 + len(words[0]) // 2, 0x5001)
                             + bytes.fromhex(words[0]))
        elif verb == "drop":
            self.drop()
        else:
            return self.command(line)
        self.emit("done " + verb)
        return True


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--mfi-key", default="00")
    parser.add_argument("--key-file", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--max-outstanding", type=int, default=5)
    parser.add_argument("--max-packet", type=int, default=2048)
    parser.add_argument("--retransmit-ms", type=int, default=6000)
    parser.add_argument("--cum-ack-ms", type=int, default=3000)
    parser.add_argument("--max-retransmissions", type=int, default=30)
    parser.add_argument("--max-cum-ack", type=int, default=3)
    args = parser.parse_args()
    scenario = Scenario.from_file(args.scenario) if args.scenario else Scenario()
    wamp = WampPhone(load_key(args.key_file), scenario)
    phone = WampIPhone(args, wamp)
    wamp._emit = phone.emit  # one stream of lines for both peers
    server = await asyncio.start_unix_server(phone.on_connection, path=args.socket)
    phone.emit("listening " + args.socket)
    asyncio.get_running_loop().create_task(phone.retransmit_loop())
    stdin = asyncio.StreamReader(limit=64 * 1024 * 1024)  # commands may carry large payloads
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while True:
        line = await stdin.readline()
        if not line:
            break
        try:
            if not await phone.run_command(line.decode()):
                break
        except Exception as error:  # a test's bad command must not end the phone
            phone.emit(f"error {type(error).__name__}: {error}")
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
