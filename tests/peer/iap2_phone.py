"""A scriptable iPhone for the accessory's iAP2 link, over a Unix stream socket.

Listens on --socket, prints "listening <path>", and then one line per event:
  connected                  the accessory connected
  detect                     the accessory's detect bytes arrived (answered with ours)
  syn <hex>                  the accessory's SYN payload (answered with our SYN+ACK)
  synack <hex>               the accessory's SYN+ACK payload (answered by echoing its values)
  link up                    the accessory acknowledged our last SYN+ACK
  eak <hex>                  an EAK from the accessory, with the sequence numbers it holds
  rst                        an RST from the accessory
  control <hex>              a complete control-session message (session type 0)
  closed                     the accessory disconnected
Commands, one per line, each answered with "done <verb>" once carried out:
  send <session> <hex>       queue session bytes (cut into packets of the accessory's size)
  send-random <session> <n> <seed>
                             queue n seeded random bytes; answers "sent <session> <n> <sha256>"
  control <hex>              queue a control message on the control session
  digest <session>           answers "digest <session> <bytes received> <sha256>"
  rst | sus                  send an RST or a SUS packet
  loss <share>               drop this share of packets each way from now on (seeded)
  quit                       stop
--loss applies once the link is up; the handshake itself is never dropped.
"""
import argparse
import asyncio
import hashlib
import random
import sys

from iap2_wire import ACK, DETECT, EAK, RST, SUS, SYN, Parser, SynParams, packet


def ahead(a, b):
    return (a - b) & 0xFF


class Phone:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.loss = args.loss
        self.writer = None
        self.received = {}
        self.reset_link()

    def reset_link(self):
        self.up = False
        self.recv_seq = 0
        self.send_seq = self.rng.randrange(256)
        self.last_synack_seq = None
        self.acc = None  # the accessory's parameters
        self.unacked = {}  # seq -> [bytes, time sent]
        self.queue = []  # (session, payload)
        self.held = {}  # out-of-order accessory packets by seq

    def emit(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def write(self, data, droppable=True):
        if self.writer is None:
            return
        if droppable and self.up and self.loss and self.rng.random() < self.loss:
            return
        self.writer.write(data)

    def params(self):
        a = self.args
        return SynParams(1, a.max_outstanding, a.max_packet, a.retransmit_ms, a.cum_ack_ms,
                         a.max_retransmissions, a.max_cum_ack)

    # --- the link -------------------------------------------------------------------------

    def send_synack(self, values, ack):
        self.send_seq = (self.send_seq + 1) & 0xFF
        self.last_synack_seq = self.send_seq
        self.write(packet(SYN | ACK, self.send_seq, ack, 0, values.encode()), droppable=False)

    def on_syn(self, pkt):
        self.reset_link()
        self.acc = SynParams.decode(pkt.payload)
        self.recv_seq = pkt.seq
        mine = self.params()
        mine.sessions = self.acc.sessions
        self.send_synack(mine, pkt.seq)

    def on_synack(self, pkt):
        values = SynParams.decode(pkt.payload)
        self.acc = SynParams.decode(pkt.payload)
        self.recv_seq = pkt.seq
        echo = SynParams(1, self.args.max_outstanding, self.args.max_packet, values.retransmit_ms,
                         values.cum_ack_ms, values.max_retransmissions, values.max_cum_ack, values.sessions)
        self.send_synack(echo, pkt.seq)

    def apply_ack(self, ack):
        window = self.acc.max_outstanding if self.acc else 1
        for seq in list(self.unacked):
            if ahead(ack, seq) <= window:
                del self.unacked[seq]

    def send_ack(self):
        self.write(packet(ACK, self.send_seq, self.recv_seq))

    def send_eak(self):
        self.write(packet(ACK | EAK, self.send_seq, self.recv_seq, 0, bytes(sorted(self.held))))

    def deliver(self, pkt):
        self.recv_seq = pkt.seq
        if pkt.session == 1:
            self.emit("control " + pkt.payload.hex())
        self.received.setdefault(pkt.session, bytearray()).extend(pkt.payload)

    def on_data(self, pkt):
        expected = ahead(pkt.seq, self.recv_seq)
        window = self.args.max_outstanding
        if expected == 1:
            self.deliver(pkt)
            while (self.recv_seq + 1) & 0xFF in self.held:
                self.deliver(self.held.pop((self.recv_seq + 1) & 0xFF))
            self.held = {s: p for s, p in self.held.items() if 1 <= ahead(s, self.recv_seq) <= window}
            self.send_ack() if not self.held else self.send_eak()
        elif expected == 0 or expected > window:
            self.send_ack()  # a duplicate: acknowledge again
        else:
            self.held[pkt.seq] = pkt
            self.send_eak()

    def on_eak(self, pkt):
        self.apply_ack(pkt.ack)
        held = set(pkt.payload)
        furthest = max((ahead(s, pkt.ack) for s in held if 1 <= ahead(s, pkt.ack) <= 127), default=0)
        for d in range(1, furthest):
            seq = (pkt.ack + d) & 0xFF
            if seq not in held and seq in self.unacked:
                self.resend(seq)

    def resend(self, seq):
        entry = self.unacked[seq]
        entry[1] = asyncio.get_running_loop().time()
        session, payload = entry[0]
        # A resend carries the current acknowledgement, as every sender must.
        self.write(packet(ACK, seq, self.recv_seq, session, payload))

    def pump(self):
        if not self.up:
            return
        window = self.acc.max_outstanding
        while self.queue and len(self.unacked) < window:
            session, payload = self.queue.pop(0)
            self.send_seq = (self.send_seq + 1) & 0xFF
            self.unacked[self.send_seq] = [(session, payload), asyncio.get_running_loop().time()]
            self.write(packet(ACK, self.send_seq, self.recv_seq, session, payload))

    async def retransmit_loop(self):
        while True:
            await asyncio.sleep(0.02)
            if not self.up or not self.unacked:
                continue
            now = asyncio.get_running_loop().time()
            timeout = self.acc.retransmit_ms / 1000.0
            oldest = min(entry[1] for entry in self.unacked.values())
            if now - oldest >= timeout:
                for seq in sorted(self.unacked, key=lambda s: ahead(s, self.recv_seq)):
                    self.resend(seq)

    def on_packet(self, pkt):
        if pkt.kind == "detect":
            self.emit("detect")
            self.write(DETECT, droppable=False)
            return
        if self.up and self.loss and self.rng.random() < self.loss:
            return
        if pkt.control & SYN:
            if pkt.control & ACK:
                self.emit("synack " + pkt.payload.hex())
                self.on_synack(pkt)
            else:
                self.emit("syn " + pkt.payload.hex())
                self.on_syn(pkt)
            return
        if pkt.control & RST:
            self.emit("rst")
            self.reset_link()
            return
        if pkt.control & EAK:
            self.emit("eak " + pkt.payload.hex())
            self.on_eak(pkt)
        elif pkt.control & ACK:
            if not self.up and pkt.ack == self.last_synack_seq:
                self.up = True
                self.emit("link up")
            self.apply_ack(pkt.ack)
            if pkt.payload:
                self.on_data(pkt)
        self.pump()

    def queue_bytes(self, session, data):
        size = (self.acc.max_packet if self.acc else 128) - 10
        for offset in range(0, len(data), size):
            self.queue.append((session, bytes(data[offset:offset + size])))
        self.pump()

    # --- the socket and the script ----------------------------------------------------------

    async def on_connection(self, reader, writer):
        self.writer = writer
        self.emit("connected")
        parser = Parser(max(128, self.args.max_packet))
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                for pkt in parser.feed(data):
                    self.on_packet(pkt)
        except ConnectionError:
            pass
        self.writer = None
        self.emit("closed")

    def command(self, line):
        words = line.split()
        if not words:
            return True
        verb = words[0]
        if verb == "quit":
            return False
        if verb == "send":
            self.queue_bytes(int(words[1]), bytes.fromhex(words[2]))
        elif verb == "send-random":
            session, count, seed = int(words[1]), int(words[2]), int(words[3])
            data = random.Random(seed).randbytes(count)
            self.queue_bytes(session, data)
            self.emit("sent %d %d %s" % (session, count, hashlib.sha256(data).hexdigest()))
        elif verb == "control":
            self.queue_bytes(1, bytes.fromhex(words[1]))
        elif verb == "digest":
            data = bytes(self.received.get(int(words[1]), b""))
            self.emit("digest %s %d %s" % (words[1], len(data), hashlib.sha256(data).hexdigest()))
        elif verb == "rst":
            self.write(packet(RST, 0, 0), droppable=False)
        elif verb == "sus":
            self.write(packet(SUS, self.send_seq, 0), droppable=False)
        elif verb == "loss":
            self.loss = float(words[1])
        else:
            self.emit("error unknown command " + verb)
        self.emit("done " + verb)
        return True


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--max-outstanding", type=int, default=5)
    parser.add_argument("--max-packet", type=int, default=2048)
    parser.add_argument("--retransmit-ms", type=int, default=6000)
    parser.add_argument("--cum-ack-ms", type=int, default=3000)
    parser.add_argument("--max-retransmissions", type=int, default=30)
    parser.add_argument("--max-cum-ack", type=int, default=3)
    args = parser.parse_args()
    phone = Phone(args)
    server = await asyncio.start_unix_server(phone.on_connection, path=args.socket)
    phone.emit("listening " + args.socket)
    asyncio.get_running_loop().create_task(phone.retransmit_loop())
    stdin = asyncio.StreamReader()
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while True:
        line = await stdin.readline()
        if not line or not phone.command(line.decode()):
            break
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
