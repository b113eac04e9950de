#!/usr/bin/python3
"""A tuning client streams audio into a running layout over the loopback tuning listener.

The layout holds a stream buffer with commands feeding a stream player. The client writes a
sox-made sine block by block into the buffer's mailbox with tuning packets, pumps the layout one
block at a time with the pump-with-data packet and reads the player's output from its reply: the
sine comes back sample for sample. The client also lies: an oversize mailbox header is
discarded, a block with a wrong checksum and a write whose count exceeds its words are refused,
and a stream that is no longer fed counts its underruns and resumes when fed again.

usage: stream_client_test.py <dsp_tuning_host> <dsp-layout> <pass phrase>
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tuning_client_test import check, packet, read_reply, signed, start_host, stop_host  # noqa: E402

MAILBOX, RING, BLOCK = 64, 512, 64
PREFILL = 2 * BLOCK
START, CONTINUE, END = 1, 2, 3
BUFFER_ID, PLAYER_ID, OUT_WIRE_ID = 30040, 30041, 30042
MAILBOX_MEMBER = 8 + 13  # private word 0 of the stream buffer
FILL, STATE, DISCARDED = 4, 8, 10
IDLE = 4
OP_READ_WORD, OP_READ_VALUES, OP_WRITE_VALUES, OP_PUMP_WITH_DATA = 8, 29, 30, 58
BAD_CHECKSUM, WRONG_WORD_COUNT = -76, -4

LAYOUT = {
    "idTable": 64,
    "wires": [
        {"name": "in", "channels": 1, "blockSize": BLOCK},
        {"name": "id", "channels": 1, "blockSize": 1},
        {"name": "out", "channels": 1, "blockSize": BLOCK, "id": OUT_WIRE_ID},
    ],
    "modules": [
        {"name": "buffer", "class": "0xBEEF0FDB", "outputs": ["id"], "id": BUFFER_ID,
         "words": [MAILBOX, RING, PREFILL, 0, 0, 0, 1, 0, IDLE, 0, 0, 0, 0]},
        {"name": "player", "class": "0xBEEF0FF2", "inputs": ["id"], "outputs": ["out"], "id": PLAYER_ID,
         "words": [0, 0]},
    ],
    "layouts": [{"name": "main", "modules": ["buffer", "player"]}],
    "bindings": [{"wire": "in", "pin": "input"}, {"wire": "out", "pin": "output"}],
    "start": True,
}


def sox_sine(samples):
    raw = subprocess.run(["sox", "-n", "-r", "48000", "-b", "32", "-e", "signed-integer", "-t", "raw", "-",
                          "synth", f"{samples}s", "sine", "997", "vol", "0.5"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i4")


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call(self, opcode, *args):
        self.sock.sendall(packet(opcode, *args))
        return read_reply(self.sock)

    def status(self, opcode, *args):
        return signed(self.call(opcode, *args)[1])

    def word(self, address):
        reply = self.call(OP_READ_WORD, address, 0)
        check(reply[1] == 0, "reading the word at 0x%X: %s" % (address, reply[:3]))
        return reply[2]

    def buffer_word(self, k):
        return self.word(BUFFER_ID << 12 | 8 + k)

    def player_underruns(self):
        return self.word(PLAYER_ID << 12 | 8)

    def mailbox(self):
        """The mailbox array: payload words, then the header."""
        reply = self.call(OP_READ_VALUES, BUFFER_ID << 12 | 0x800 | MAILBOX_MEMBER, 0, MAILBOX + 1)
        check(reply[1] == 0, "reading the mailbox: %s" % reply[:3])
        return reply[2:3 + MAILBOX]

    def post(self, command, samples):
        """Payload first, then the header, as the buffer expects them."""
        address = BUFFER_ID << 12 | 0x800 | MAILBOX_MEMBER
        payload = [int(w) for w in samples.astype("<i4").view("<u4")]
        check(self.status(OP_WRITE_VALUES, address, 0, len(payload), *payload) == 0, "payload written")
        check(self.status(OP_WRITE_VALUES, address, MAILBOX, 1, command << 24 | 4 * len(payload)) == 0,
              "header written")

    def pump(self):
        """One block through the layout; answers the output wire's samples."""
        reply = self.call(OP_PUMP_WITH_DATA, 0, OUT_WIRE_ID << 12 | 3, 0, OUT_WIRE_ID << 12 | 3, 0, 0, BLOCK)
        check(reply[1] == 0, "pump with data: %s" % reply[:4])
        return np.array(reply[4:4 + BLOCK], dtype=np.uint32).view(np.int32)


def build_layout(tool, phrase, directory):
    description = os.path.join(directory, "stream.json")
    layout = os.path.join(directory, "stream.dlb")
    with open(description, "w") as f:
        json.dump(LAYOUT, f)
    subprocess.run([tool, "build", description, "-o", layout, "--encipher", "--pass-phrase", phrase], check=True,
                   capture_output=True)
    return layout


def lying_peers(client):
    # A header whose length exceeds the mailbox: discarded and counted, nothing enters the ring.
    address = BUFFER_ID << 12 | 0x800 | MAILBOX_MEMBER
    check(client.status(OP_WRITE_VALUES, address, MAILBOX, 1, START << 24 | 4 * MAILBOX + 4) == 0, "oversize header")
    check(not client.pump().any(), "silence after an oversize header")
    check(client.mailbox()[MAILBOX] == 0, "the oversize header is cleared")
    check(client.buffer_word(DISCARDED) == 1 and client.buffer_word(FILL) == 0, "discarded and counted, ring empty")
    check(client.buffer_word(STATE) == IDLE, "still idle")
    print("ok: an oversize header is discarded")

    # A payload block whose checksum is wrong is refused before any word of it is written.
    damaged = bytearray(packet(OP_WRITE_VALUES, address, 0, 4, 0x11111111, 0x22222222, 0x33333333, 0x44444444))
    damaged[-1] ^= 0x01
    client.sock.sendall(bytes(damaged))
    check(signed(read_reply(client.sock)[1]) == BAD_CHECKSUM, "a wrong checksum answers -76")
    check(client.mailbox()[:4] == [0, 0, 0, 0], "nothing of the refused block reached the mailbox")
    # A write that claims more words than the packet carries.
    check(client.status(OP_WRITE_VALUES, address, 0, MAILBOX, 1, 2, 3) == WRONG_WORD_COUNT,
          "a count beyond the packet's words is refused")
    print("ok: a block with a wrong checksum and a short write are refused")


def stream_sine(client, sine):
    blocks = sine.reshape(-1, BLOCK)
    played = []
    for k, block in enumerate(blocks):
        client.post(START if k == 0 else END if k == len(blocks) - 1 else CONTINUE, block)
        played.append(client.pump())
        check(client.mailbox()[MAILBOX] == 0, "block %d accepted" % k)
    played += [client.pump() for _ in range(3)]
    out = np.concatenate(played)
    check(not out[:BLOCK].any(), "silent until the prefill threshold")
    check(np.array_equal(out[BLOCK:BLOCK + len(sine)], sine), "the sine plays back sample for sample")
    check(not out[BLOCK + len(sine):].any(), "silence after the end of the stream")
    check(client.player_underruns() == 0, "no underrun while the stream was fed")
    check(client.buffer_word(STATE) == IDLE, "drained back to idle")
    print("ok: %d samples of a sox sine played back sample for sample" % len(sine))


def starve(client, sine):
    blocks = sine.reshape(-1, BLOCK)
    played = []
    for k in range(3):
        client.post(START if k == 0 else CONTINUE, blocks[k])
        played.append(client.pump())
    played += [client.pump() for _ in range(3)]  # one more block in the ring, then two dry pumps
    check(client.player_underruns() == 2, "two dry pumps count two underruns: %d" % client.player_underruns())
    client.post(CONTINUE, blocks[3])
    played.append(client.pump())
    out = np.concatenate(played)
    check(np.array_equal(out[BLOCK:4 * BLOCK], sine[:3 * BLOCK]), "what was fed played in order")
    check(not out[4 * BLOCK:6 * BLOCK].any(), "the dry pumps are silent")
    check(np.array_equal(out[6 * BLOCK:], blocks[3]), "the stream resumes when fed again")
    print("ok: underruns are counted and the stream resumes")


def main():
    host_binary, tool, phrase = sys.argv[1:4]
    if not shutil.which("sox"):
        print("SKIPPED: sox is not installed")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as directory:
        layout = build_layout(tool, phrase, directory)
        host, port = start_host(host_binary, "--module-library", "--client-pumps", layout, phrase)
        try:
            client = Client(port)
            lying_peers(client)
            stream_sine(client, sox_sine(40 * BLOCK))
            starve(client, sox_sine(8 * BLOCK))
            check(host.poll() is None, "the host keeps running")
            client.sock.close()
        finally:
            stop_host(host)


if __name__ == "__main__":
    main()
