"""Voice control in the daemon: the voice thread keeps trying a wake-word model that is not there,
once a second, while the phone link stays up; the voice configuration is dumped at start-up."""
import os
import re
import tempfile
import time
import unittest
from datetime import datetime

from daemonrun import Daemon, TestPhone, write_key_file

CONFIG_LABELS = [
    "wakeword_config.main_wakeword.wakeword_file_path", "wakeword_config.local_commands.wakeword_file_path",
    "wakeword_config.multimodel_wakeword.wakeword_file_path", "afe_model_file_path", "audio_device",
    "num_wakeword_engines", "audio_sample_size", "audio_num_channels", "audio_num_inputs", "asr_channel_index",
    "root_certificates_filename", "wakeword_config.main_wakeword.wakeword_operating_point",
    "wakeword_config.local_commands.wakeword_operating_point",
    "wakeword_config.multimodel_wakeword.wakeword_operating_point", "local_command_timeout_milliseconds",
    "connect_device_id", "timeout_milliseconds", "first_response_timeout_milliseconds",
    "ignore_audio_after_wakeword_end_milliseconds", "record_request_dir", "dump_raw_mic_audio",
    "playback_raw_mic_audio", "playback_raw_mic_audio_options",
]
RESTART = "vSDK stopped unexpectedly with error 1. Restarting."
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z ")
LOG_PREFIX = re.compile(r"^\S+Z \[[EWIDV]\] [\w.+-]+:\d+ ")


def stamps(output, text):
    """The times of the log lines that contain text, in seconds."""
    times = []
    for line in output.splitlines():
        match = STAMP.match(line)
        if match and text in line:
            times.append(datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%f").timestamp())
    return times


class VoiceStartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.phone = TestPhone(self.tmp, self.key, 0, "scenarios/phone_default.json")
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        self.model = os.path.join(self.tmp, "missing", "hey_velmora_14lb.wwe")
        self.daemon = Daemon(self.tmp, [
            "--phone-host", "127.0.0.1", "--phone-port", str(self.phone.port), "--headless-mode", "true",
            "--wamp-key-file", self.key, "--data-path", data, "--cache-path", os.path.join(self.tmp, "cache") + "/",
            "--wakeword-file", self.model, "--wakeword-sensitivity", "9", "--afe-type", "dummy",
            "--record-device", "qw_no_such_capture_device", "--record-bits", "24"])

    def tearDown(self):
        self.daemon.stop()
        self.phone.kill()
        self.tmp_dir.cleanup()

    def test_a_missing_model_is_retried_every_second_while_the_phone_link_stays_up(self):
        daemon = self.daemon
        self.assertTrue(daemon.wait_for(lambda: "Willkommen von" in daemon.output(), 20), daemon.output()[-4000:])
        self.assertTrue(daemon.wait_for(lambda: daemon.output().count(RESTART) >= 5, 20), daemon.output()[-4000:])
        output = daemon.output()
        self.assertIn("Engine #0 failure: ", output)
        self.assertEqual(output.count("Willkommen von"), 1, "the phone link stayed up")
        self.assertIsNone(daemon.process.poll())
        restarts = stamps(output, RESTART)
        gaps = [b - a for a, b in zip(restarts, restarts[1:])]
        self.assertTrue(all(0.9 <= gap <= 2.5 for gap in gaps), gaps)
        # The model never loads, so no front end is opened.
        self.assertNotIn("CreateInputStream", output)

        # The dump: the heading and the 23 fields in order, with the options' values.
        # One log entry per line, the values after " : ".
        start = output.index("vSDK Config parameters:")
        lines = [LOG_PREFIX.sub("", line, count=1) for line in output[start:].splitlines()[1:24]]
        self.assertEqual([line.split(" : ")[0].strip() for line in lines], CONFIG_LABELS)
        values = {line.split(" : ")[0].strip(): line.split(" : ", 1)[1] if " : " in line else "" for line in lines}
        self.assertEqual(values["wakeword_config.main_wakeword.wakeword_file_path"], self.model)
        self.assertEqual(values["wakeword_config.main_wakeword.wakeword_operating_point"], "9")
        self.assertEqual(values["audio_sample_size"], "3")
        self.assertEqual(values["asr_channel_index"], "-1")
        self.assertEqual(values["audio_device"], "qw_no_such_capture_device")

        # The microphone starts muted; with the phone's permission stored and setup unfinished
        # it stays muted.
        self.assertIn("restored vsdk mute 1, interapp:1", output)


if __name__ == "__main__":
    unittest.main()
