"""The simulator's own wire encoders against the known bytes."""
import unittest

from iap2_wire import RST, SYN, Parser, SynParams, control_message, packet, parse_control_message


class WireTest(unittest.TestCase):
    def test_syn_of_the_proposal(self):
        syn = packet(SYN, 0x2B, 0, 0, SynParams().encode())
        self.assertEqual(syn[:8], bytes.fromhex("FF5A001D802B0000"))
        self.assertEqual(syn[9:-1].hex(), "010508001770 0bb81e03010001030201020102".replace(" ", ""))
        self.assertEqual(syn[-1], 0x7A)

    def test_rst(self):
        self.assertEqual(packet(RST, 0, 0), bytes.fromhex("FF5A0009100000008E"))

    def test_control_messages(self):
        self.assertEqual(control_message(0x6803, [(0, bytes([0x14, 0xE9]))]),
                         bytes.fromhex("4040000C680300060000 14E9".replace(" ", "")))
        self.assertEqual(control_message(0x1D00), bytes.fromhex("404000061D00"))
        self.assertEqual(parse_control_message(bytes.fromhex("404000061D00")), (0x1D00, []))
        with self.assertRaises(ValueError):
            parse_control_message(bytes.fromhex("40400010 1D00 0008 0001 01020304".replace(" ", "")))

    def test_parser_resyncs(self):
        rst = packet(RST, 0, 0)
        stream = bytes.fromhex("FF5A0008100000") + b"\xff" + rst + bytes.fromhex("FF55020 0EE10".replace(" ", ""))
        kinds = [p.kind for p in Parser().feed(stream)]
        self.assertEqual(kinds, ["packet", "detect"])


if __name__ == "__main__":
    unittest.main()
