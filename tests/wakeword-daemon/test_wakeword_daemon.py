"""The product daemon hears its wake word: with the committed model (models/wakeword, made by
scripts/make-wakeword-model.py) and the dummy front end on a FIFO-fed capture device, espeak-ng
says a near miss ("hey velma, open the window") and then "hey velmora, play some jazz" (or the
model's other phrase, "ok velmora, play some jazz"). The near miss opens no session; the wake
word opens one, as HEY_VELMORA (OK_VELMORA), whose Opus stream decodes to the speech that
followed it. The same again through the production voice layout
(tools/fixtures/voice_layout.py, built into <build>/tools/fixtures/voice.dlb) on the DSP-runtime
front end, the speech on all four microphones."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join(HERE, os.pardir, os.pardir)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "daemon"))
import uiclient  # noqa: E402
from daemonrun import Daemon, TestPhone, scaled, write_key_file  # noqa: E402
from test_voice import VoiceDaemonCase, capture_frames, dummy_decimation, speech16k  # noqa: E402
from fifo_capture import FifoCapture  # noqa: E402

MODEL = os.path.join(SOURCE_DIR, "models", "wakeword", "hey-velmora.wwe")
NEAR_MISS = "hey velma, open the window"
WAKE = "hey velmora, play some jazz"
OK_WAKE = "ok velmora, play some jazz"


def window_correlation(decoded, reference):
    """The largest correlation of the decoded audio with any stretch of the reference as long as
    it, each normalised by that stretch's own energy."""
    a = decoded.astype(np.float64) - np.mean(decoded)
    b = np.concatenate([reference.astype(np.float64), np.zeros(len(a))])
    size = 1 << (len(a) + len(b) - 1).bit_length()
    corr = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)[:len(b) - len(a) + 1]
    energy = np.concatenate([[0.0], np.cumsum(b * b)])
    windows = np.sqrt(np.maximum(energy[len(a):] - energy[:-len(a)], 1e-9))
    return float(np.max(np.abs(corr) / (np.linalg.norm(a) * windows + 1e-9)))


class WakewordDaemonTest(VoiceDaemonCase):
    """The product daemon in place of the test daemon; the voice tests' phone, capture device,
    calls, decoding and stop."""

    mics = 1  # microphones the speech is captured on

    def front_end_args(self):
        return ["--afe-type", "dummy"]

    def setUp(self):
        self.daemon = None
        for program in ("espeak-ng", "ffmpeg", "ffprobe"):
            if shutil.which(program) is None:
                self.skipTest("%s is not installed" % program)
        if not os.path.exists(MODEL):
            self.skipTest("no wake-word model in models/wakeword (scripts/make-wakeword-model.py)")
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        key = write_key_file(self.tmp)
        self.phone = TestPhone(self.tmp, key, 0, "scenarios/phone_default.json")
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "settings"))
        with open(os.path.join(data, "settings", "setup_state"), "w") as f:
            f.write("finished\n")
        self.capture = FifoCapture(np.zeros((48000, 4), dtype="<i4"), 16, 48000, speed=1.0)
        self.capture.__enter__()
        env = self.capture.env()
        env["QW_AUDIO_NO_REALTIME"] = "1"
        self.daemon = Daemon(self.tmp, [
            "--phone-host", "127.0.0.1", "--phone-port", str(self.phone.port), "--wamp-key-file", key,
            "--data-path", data, "--cache-path", os.path.join(self.tmp, "cache") + "/",
            "--wakeword-file", MODEL, "--record-device", "filecap"] + self.front_end_args(), env=env)
        if not self.daemon.wait_for(lambda: "WebSocket server listening" in self.daemon.output(), 30):
            output = self.daemon.output()
            self.stop()
            self.fail("the daemon does not listen for the user interface:\n" + output[-4000:])

    def decoded(self, session_id):
        try:
            return self.decode(self.session_audio(session_id))
        except (subprocess.CalledProcessError, AssertionError, IndexError, KeyError, ValueError):
            return np.zeros(0, dtype="<i2")  # not yet a stream ffmpeg reads

    def test_the_wake_word_opens_a_session_of_its_speech_and_a_near_miss_does_not(self):
        self.hears(WAKE, "HEY_VELMORA")

    def test_the_second_phrase_opens_a_session_as_its_own_kind(self):
        self.hears(OK_WAKE, "OK_VELMORA")

    def hears(self, wake_text, reason):
        daemon = self.daemon
        quiet = np.zeros(16000, dtype="<i2")
        near, wake = speech16k(NEAR_MISS, self.tmp), speech16k(wake_text, self.tmp)
        speech = np.concatenate([quiet, near, quiet, quiet, wake, quiet])
        segment = capture_frames(speech, self.mics)

        async def scenario():
            async with uiclient.connect() as ws:
                self.assertTrue(daemon.wait_for(lambda: "restored vsdk mute 0" in daemon.output(), 30),
                                daemon.output()[-4000:])
                self.capture.append(segment)
                messages = await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_wakeword", 40)
                self.assertEqual(messages[-1]["reason"], reason)
                self.assertTrue(self.phone.wait_for(
                    lambda: self.voice_calls("com.velmora.quillwren.voice.start_session"), 10))
                start = self.voice_calls("com.velmora.quillwren.voice.start_session")
                self.assertEqual(len(start), 1, "only the wake word opened a session")
                session_id = start[0]["session_id"]
                # Once the speech after the wake word has gone out (the pages' granule positions
                # tell, without decoding), the phone answers, well inside the session's first
                # seven seconds on a busy machine; what the audio holds is checked afterwards.
                deadline = time.monotonic() + scaled(30)
                while self.sent_seconds(session_id) < len(wake) / 16000 + 0.5:
                    self.assertLess(time.monotonic(), deadline, daemon.output()[-3000:])
                    await asyncio.sleep(0.1)
                self.assertTrue(self.phone.command('event com.velmora.quillwren.voice.session_updates '
                                                   '{"nlu":{"custom":{"intent":"PLAY","query":"play"}}}'))
                await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_intent", 10)
                return session_id

        session_id = uiclient.run(scenario())
        # The session's audio is what followed the wake word, not the near miss's words (each
        # 16 kHz sample is captured three times: any decimation phase keeps it). It holds the
        # last second of the request only, through Opus: about 0.75 like the speech it came
        # from, about 0.2 like the near miss.
        reference = speech if self.mics > 1 else dummy_decimation(segment, self.capture.segment_starts[0] // 16)
        after_near = len(quiet) + len(near)
        audio = self.decoded(session_id)
        best = window_correlation(audio, reference[after_near:])
        near_best = window_correlation(audio, reference[:after_near])
        self.assertGreater(best, 0.65, "session audio %.2f like the speech\n%s" % (best, daemon.output()[-3000:]))
        self.assertLess(near_best, best / 2, "session audio %.2f like the near miss" % near_best)
        self.assertEqual(len(self.voice_calls("com.velmora.quillwren.voice.start_session")), 1)


def voice_layout():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "tools", "fixtures", "voice.dlb")


class WakewordVoiceLayoutTest(WakewordDaemonTest):
    """The production voice layout in front of the wake word: the DSP-runtime front end runs
    it (high-pass, beams, echo cancellers, gain table) and hands its outputs to the engine."""

    mics = 4

    def front_end_args(self):
        return ["--afe-type", "vod", "--afe-file-vod", voice_layout()]

    def setUp(self):
        if not os.path.exists(voice_layout()):
            self.skipTest("the voice layout is not built in this tree (%s)" % voice_layout())
        super().setUp()


if __name__ == "__main__":
    unittest.main()
