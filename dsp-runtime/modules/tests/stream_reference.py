#!/usr/bin/python3
"""A sine made by sox streamed into a stream buffer's mailbox block by block, as a tuning client
writes it, and played back by a stream player sample for sample.

Usage: stream_reference.py <path of the module harness library>
"""
import shutil
import subprocess
import sys
import unittest

import numpy as np

import module_reference as ref
import spectral_reference

MAILBOX, RING, BLOCK = 64, 512, 64
MAILBOX_MEMBER = 8 + 13
START, CONTINUE, END = 1, 2, 3
FILL, PREFILLING, STATE, DISCARDED = 4, 6, 8, 10


def sox_sine(samples):
    raw = subprocess.run(["sox", "-n", "-r", "48000", "-b", "32", "-e", "signed-integer", "-t", "raw", "-",
                          "synth", f"{samples}s", "sine", "997", "vol", "0.5"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i4")


@unittest.skipUnless(shutil.which("sox"), "sox is not installed")
class Streaming(spectral_reference.Test):
    def setUp(self):
        self.layout = self.open({"id": (1, 1, False), "y": (BLOCK, 1, False)},
                                [("sb", 0xBEEF0FDB, [], ["id"], [MAILBOX, RING, 2 * BLOCK, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0]),
                                 ("pl", 0xBEEF0FF2, ["id"], ["y"], [0, 0])])

    def word(self, module, k):
        return int(self.layout.get(module, 8 + k)[0])

    def post(self, command, payload):
        mailbox = np.zeros(MAILBOX + 1, np.uint32)
        mailbox[:len(payload)] = payload.view(np.uint32)
        self.assertEqual(self.layout.set("sb", MAILBOX_MEMBER, mailbox[:MAILBOX], pointer=True), 0)
        mailbox[MAILBOX] = (command << 24) | (4 * len(payload))
        self.assertEqual(self.layout.set("sb", MAILBOX_MEMBER, mailbox, pointer=True), 0)

    def pump(self):
        self.layout.pump()
        return self.layout.read("y", np.int32)[:, 0].copy()

    def test_sine_plays_back_sample_for_sample_and_underruns_are_counted(self):
        sine = sox_sine(40 * BLOCK)
        blocks = sine.reshape(-1, BLOCK)
        played = []
        for k, block in enumerate(blocks):
            self.post(START if k == 0 else END if k == len(blocks) - 1 else CONTINUE, block)
            played.append(self.pump())
            self.assertEqual(self.layout.get("sb", MAILBOX_MEMBER, MAILBOX + 1, pointer=True)[-1], 0, "accepted")
        for _ in range(3):
            played.append(self.pump())
        out = np.concatenate(played)
        np.testing.assert_array_equal(out[:BLOCK], 0, "silent until the prefill threshold")
        np.testing.assert_array_equal(out[BLOCK:BLOCK + len(sine)], sine)
        np.testing.assert_array_equal(out[BLOCK + len(sine):], 0)
        self.assertEqual(self.word("pl", 0), 0)
        self.assertEqual(self.word("sb", STATE), 4, "drained back to idle")

        # A stream that stops being fed runs dry: the player counts one underrun per short block.
        for k in range(3):
            self.post(START if k == 0 else CONTINUE, blocks[k])
            self.pump()
        self.pump()
        self.pump()
        self.assertGreaterEqual(self.word("pl", 0), 1)

    def test_oversize_headers_are_discarded(self):
        mailbox = np.zeros(MAILBOX + 1, np.uint32)
        mailbox[MAILBOX] = (START << 24) | (4 * MAILBOX + 4)
        self.assertEqual(self.layout.set("sb", MAILBOX_MEMBER, mailbox, pointer=True), 0)
        self.pump()
        self.assertEqual(self.layout.get("sb", MAILBOX_MEMBER, MAILBOX + 1, pointer=True)[-1], 0)
        self.assertEqual(self.word("sb", DISCARDED), 1)
        self.assertEqual(self.word("sb", FILL), 0)
        self.assertEqual(self.word("sb", STATE), 4)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
