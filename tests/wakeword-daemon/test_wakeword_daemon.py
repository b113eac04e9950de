"""The product daemon hears its wake word through a car's microphones, said by voices of the
split's test share (tests/keyword/voices.py) from both synthesizers: festival's
statistical-parametric (HTS) voice and an espeak-ng variant no choice of the model was made on
(the model of recipe "test" never heard them; the committed one, of recipe "all", trained on
every voice). With the committed model (models/wakeword, made by scripts/make-wakeword-model.py)
on a FIFO-fed capture device, each voice says a near miss ("hey velma, open the window", "hey
bell more, are you there": the name's head and tail in other words) and then one of them
"hey velmora, play some jazz" (or the model's other phrase, "ok velmora, play some jazz"). Each
microphone hears the speech through a cabin response of its own, with car noise of its own 15 dB
below the speech, at 48 kHz. The near misses open no session; the wake word opens one, as
HEY_VELMORA (OK_VELMORA), whose Opus stream decodes to the speech that followed it. On the dummy
front end (microphone 0 alone) and through the production voice layout
(tools/fixtures/voice_layout.py, built into <build>/tools/fixtures/voice.dlb) on the DSP-runtime
front end, all four microphones; each front end hears each voice say one of the phrases."""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join(HERE, os.pardir, os.pardir)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "daemon"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "keyword"))
import augment  # noqa: E402
import festival_speech  # noqa: E402
import uiclient  # noqa: E402
import voices  # noqa: E402
from daemonrun import Daemon, TestPhone, scaled, write_key_file  # noqa: E402
from test_voice import VoiceDaemonCase, dummy_decimation, speech16k  # noqa: E402
from fifo_capture import FifoCapture  # noqa: E402

MODEL = os.path.join(SOURCE_DIR, "models", "wakeword", "hey-velmora.wwe")
NEAR_MISSES = ("hey velma, open the window", "hey bell more, are you there")
WAKE = "hey velmora, play some jazz"
OK_WAKE = "ok velmora, play some jazz"
# The test share's voices: festival's HTS voice and espeak-ng's first test variant on the American
# base, the accent the phrases are spelt in.
HTS_VOICE = ("festival", next(v for v in voices.FESTIVAL_SPLIT["test"] if v in voices.HTS_WARPS))
ESPEAK_VOICE = ("espeak-ng", "en-us" + voices.ESPEAK_SPLIT_VARIANTS["test"][0])
SNR_DB = 15.0  # car noise below the speech, on every microphone
PEAK = 20000.0  # the clean speech's peak, in 16-bit steps


def missing(speaker):
    """Why `speaker` cannot speak here, or None."""
    synthesizer, voice = speaker
    if shutil.which(synthesizer) is None:
        return "%s is not installed" % synthesizer
    if synthesizer == "festival" and voice not in festival_speech.available():
        return "festival's %s is not installed" % voice
    return None


_spoken = {}


def said16k(speaker, text, directory):
    """`speaker` saying `text`, at 16 kHz as floats peaking at PEAK; festival says every line of
    the tests in one run."""
    synthesizer, voice = speaker
    if (speaker, text) not in _spoken:
        if synthesizer == "espeak-ng":
            _spoken[speaker, text] = speech16k(text, directory, voice).astype(np.float64) / 20000 * PEAK
        else:
            said = list(NEAR_MISSES) + [WAKE, OK_WAKE]
            results = festival_speech.speak_all([("said-%d" % k, voice, festival_speech.NORMAL_RATE, 50, line)
                                                 for k, line in enumerate(said)], os.path.join(directory, "festival"))
            for line, result in zip(said, results):
                if result is None:
                    raise AssertionError("festival's %s did not say \"%s\"" % (voice, line))
                samples = result[0].astype(np.float64)
                _spoken[speaker, line] = samples / (np.max(np.abs(samples)) or 1.0) * PEAK
    return _spoken[speaker, text]


def microphones(speech, spoken, mics):
    """What each of `mics` microphones hears of the 16 kHz `speech`: (speech through a cabin
    response of its own, car noise of its own SNR_DB below that speech's power over the
    `spoken` samples). Both are made at 16 kHz, the rate the responses are designed for (their
    reflections' delays and their tail's darkening) and the one the wake word is heard at."""
    heard = []
    for k in range(mics):
        rng = augment.rng_of("daemon-mic-%d" % k)
        reverberant = augment.through(augment.cabin_response(rng), speech)
        noise = augment.car(rng, len(speech))
        gain = np.sqrt(np.mean(reverberant[spoken] ** 2) / np.mean(noise ** 2) / 10 ** (SNR_DB / 10))
        heard.append((reverberant, gain * noise))
    return heard


def capture48k(heard):
    """48 kHz frames of four 32-bit channels: each microphone's speech and noise resampled
    (polyphase, its low-pass against the images), the channels past them silent."""
    frames = np.zeros((len(heard[0][0]) * 3, 4), dtype="<i4")
    for k, (speech, noise) in enumerate(heard):
        samples = resample_poly(speech + noise, 3, 1) * 65536
        frames[:, k] = np.clip(np.round(samples), -2 ** 31, 2 ** 31 - 1).astype("<i4")
    return frames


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
    # Who says each phrase (both voices say the near misses first).
    speakers = {WAKE: HTS_VOICE, OK_WAKE: ESPEAK_VOICE}

    def front_end_args(self):
        return ["--afe-type", "dummy"]

    def setUp(self):
        self.daemon = None
        for program in ("ffmpeg", "ffprobe"):
            if shutil.which(program) is None:
                self.skipTest("%s is not installed" % program)
        for speaker in (HTS_VOICE, ESPEAK_VOICE):
            why = missing(speaker)
            if why:
                self.skipTest(why)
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
        quiet = np.zeros(16000)
        speaker = self.speakers[wake_text]
        near = [said16k(s, text, self.tmp) for s, text in zip((HTS_VOICE, ESPEAK_VOICE), NEAR_MISSES)]
        wake = said16k(speaker, wake_text, self.tmp)
        before = [quiet, near[0], quiet, near[1], quiet, quiet]
        parts = before + [wake, quiet]
        speech = np.concatenate(parts)
        spoken = np.concatenate([np.full(len(p), any(p is q for q in near + [wake])) for p in parts])
        heard = microphones(speech, spoken, self.mics)
        segment = capture48k(heard)

        async def scenario():
            async with uiclient.connect() as ws:
                self.assertTrue(daemon.wait_for(lambda: "restored vsdk mute 0" in daemon.output(), 30),
                                daemon.output()[-4000:])
                self.capture.append(segment)
                try:
                    messages = await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_wakeword", 40)
                except (AssertionError, asyncio.TimeoutError):
                    self.fail("no session opened for %s's \"%s\": no voice_wakeword within %g s, %d "
                              "sessions started\n%s" % (
                                  speaker[1], wake_text, scaled(40),
                                  len(self.voice_calls("com.velmora.quillwren.voice.start_session")),
                                  daemon.output()[-2000:]))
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
        # The session's audio is what followed the wake word, not the near misses' words, as the
        # front end passed it on.
        reference = self.reference(heard, segment)
        after_near = sum(len(p) for p in before[:-1])
        audio = self.decoded(session_id)
        best = window_correlation(audio, reference[after_near:])
        near_best = window_correlation(audio, reference[:after_near])
        self.assertGreater(best, self.likeness,
                           "session audio %.2f like the speech\n%s" % (best, daemon.output()[-3000:]))
        self.assertLess(near_best, best / 2, "session audio %.2f like the near misses" % near_best)
        self.assertEqual(len(self.voice_calls("com.velmora.quillwren.voice.start_session")), 1)

    # The dummy front end passes on microphone 0 alone, every third frame of it (no filter: the
    # capture is band-limited to 8 kHz), so the session holds that channel as captured, cabin and
    # noise included, through Opus: 0.66-0.67 like it with espeak-ng's voice (the rest lost to a
    # 10 ms jump in the session's audio a fifth of a second in), 0.2 like the near miss.
    likeness = 0.5

    def reference(self, heard, segment):
        """What the front end makes of the speech on the microphones, at 16 kHz."""
        return dummy_decimation(segment, self.capture.segment_starts[0] // 16)


def voice_layout():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "tools", "fixtures", "voice.dlb")


class WakewordVoiceLayoutTest(WakewordDaemonTest):
    """The production voice layout in front of the wake word: the DSP-runtime front end runs
    it (high-pass, beams, echo cancellers, gain table) and hands its outputs to the engine."""

    mics = 4
    speakers = {WAKE: ESPEAK_VOICE, OK_WAKE: HTS_VOICE}

    def front_end_args(self):
        return ["--afe-type", "vod", "--afe-file-vod", voice_layout()]

    # The layout's beams add the four microphones: the session is 0.97 like the mean of their
    # speech (each through its cabin, the noise left out), 0.8 like the clean speech or
    # microphone 0 alone, 0.2 like the near miss (espeak-ng's voice).
    likeness = 0.75

    def reference(self, heard, segment):
        return sum(speech for speech, _ in heard) / len(heard)

    def setUp(self):
        if not os.path.exists(voice_layout()):
            self.skipTest("the voice layout is not built in this tree (%s)" % voice_layout())
        super().setUp()


if __name__ == "__main__":
    unittest.main()
