"""The simulator's own reading of identification, against hand-made parameter bytes."""
import struct
import unittest

from iap2_iphone import decode_identification, split_params


def param(pid, data):
    return struct.pack(">HH", len(data) + 4, pid) + data


class IdentificationDecoding(unittest.TestCase):
    def test_strings_groups_and_mac(self):
        group = param(0, b"\x03") + param(1, b"proto\0") + param(2, b"\x01")
        bt = param(0, b"\x10\x92") + param(1, b"n\0") + param(2, b"") + param(3, bytes.fromhex("001a7dda7113"))
        body = param(0, b"name\0") + param(6, b"\xea\x02\x68\x00") + param(10, group) + param(17, bt)
        result = decode_identification(split_params(body))
        self.assertEqual(result["errors"], [])
        self.assertEqual(result["ids"], [0, 6, 10, 17])
        self.assertEqual(result["params"], [[0, "name"], [6, ["EA02", "6800"]],
                                            [10, [[0, 3], [1, "proto"], [2, 1]]],
                                            [17, [[0, 4242], [1, "n"], [2, None], [3, "00:1a:7d:da:71:13"]]]])

    def test_flags_what_breaks_the_format(self):
        cases = [
            (param(0, b"no terminator"), "0 not one NUL-terminated string"),
            (param(0, b"two\0parts\0"), "0 not one NUL-terminated string"),
            (param(8, b"\x00\x00"), "8 not 1 byte"),
            (param(17, param(2, b"x")), "17.2 carries data"),
            (param(17, param(3, b"\x00" * 5)), "17.3 not 6 bytes"),
            (param(99, b""), "99 unknown"),
        ]
        for body, error in cases:
            with self.subTest(error=error):
                self.assertIn(error, decode_identification(split_params(body))["errors"])

    def test_parameter_past_the_end_is_refused(self):
        with self.assertRaises(ValueError):
            split_params(struct.pack(">HH", 10, 0) + b"ab")


if __name__ == "__main__":
    unittest.main()
