"""A scriptable phone-side peer for the framed link, on loopback only.

Listens on --host (127.0.0.1 or ::1) and --port (0: any free port), prints
"listening <port>", and then, one line per event on standard output:
  connected <n>        the n-th connection was accepted (it becomes the current one)
  frame <hex>          a complete frame arrived on the current connection (payload in hex)
  closed <n>           connection n ended
Commands, one per line on standard input, act on the current connection:
  send <hex>           write the raw bytes as they are
  frame <hex>          write the payload behind its length header
  chunks <size> <hex>  write the raw bytes in pieces of <size> bytes, each its own TCP segment
  close                close the current connection
  listen               start listening (with --listen-later)
  quit                 stop
With --listen-later the port is bound at once, printed as "bound <port>", and refuses
connections until the listen command: nobody else can take it meanwhile.
Every command is answered with "done <command>" once carried out.
"""
import argparse
import asyncio
import socket
import sys

from framing import FrameReader, frame


class Peer:
    def __init__(self, sock):
        self.writer = None
        self.count = 0
        self.sock = sock
        self.server = None

    async def listen(self):
        self.server = await asyncio.start_server(self.on_connection, sock=self.sock)
        self.emit(f"listening {self.sock.getsockname()[1]}")

    def emit(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    async def on_connection(self, reader, writer):
        self.count += 1
        number = self.count
        self.writer = writer
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.emit(f"connected {number}")
        frames = FrameReader()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                for payload in frames.feed(data):
                    self.emit("frame " + payload.hex())
        except ConnectionError:
            pass
        self.emit(f"closed {number}")

    async def command(self, line):
        words = line.split()
        if not words:
            return True
        verb = words[0]
        if verb == "quit":
            return False
        if verb == "listen":
            if self.server is None:
                await self.listen()
            self.emit("done listen")
            return True
        if self.writer is None:
            self.emit(f"error no connection for {verb}")
            return True
        writer = self.writer
        if verb == "send":
            writer.write(bytes.fromhex(words[1]))
        elif verb == "frame":
            writer.write(frame(bytes.fromhex(words[1]) if len(words) > 1 else b""))
        elif verb == "chunks":
            size, data = int(words[1]), bytes.fromhex(words[2])
            for start in range(0, len(data), size):
                writer.write(data[start:start + size])
                await writer.drain()
                await asyncio.sleep(0.005)
        elif verb == "close":
            self.writer = None
            writer.close()
        else:
            self.emit(f"error unknown command {verb}")
            return True
        try:
            await (writer.wait_closed() if verb == "close" else writer.drain())
        except ConnectionError:
            pass
        self.emit(f"done {verb}")
        return True


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--listen-later", action="store_true")
    args = parser.parse_args()
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    if not args.listen_later:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    peer = Peer(sock)
    if args.listen_later:
        peer.emit(f"bound {sock.getsockname()[1]}")
    else:
        await peer.listen()
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or not await peer.command(line):
            break
    if peer.server is not None:
        peer.server.close()


if __name__ == "__main__":
    asyncio.run(main())
