"""Voice control in the daemon: the voice thread keeps trying a wake-word model that is not there,
once a second, while the phone link stays up; the voice configuration is dumped at start-up.
With the test daemon (the test element types known), speech from espeak-ng on a FIFO-fed capture
device wakes the onset spotter, the session streams Opus to the test phone and ends on the phone's
intent or on the first-response timeout."""
import asyncio
import json
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave
from datetime import datetime

import numpy as np
from scipy.signal import resample_poly

import uiclient
from daemonrun import Daemon, TestPhone, scaled, write_key_file

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
sys.path.insert(0, os.path.join(SOURCE_DIR, "vsdk-curl", "src", "audio", "tests"))
from fifo_capture import FifoCapture  # noqa: E402
from vod_capture_test import address, float_word, packet  # noqa: E402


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
LOG_PREFIX = re.compile(r"^\S+Z \[[EWIDV]\] ([\w.+-]+:\d+) ")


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
        # One log entry per line, the values after " : "; other threads' entries may fall
        # between them, so the dump is the entries logged from the heading's place in the code.
        heading = next(line for line in output.splitlines() if line.endswith("vSDK Config parameters:"))
        place = LOG_PREFIX.match(heading).group(1)
        lines = [LOG_PREFIX.sub("", line, count=1) for line in output[output.index(heading):].splitlines()[1:]
                 if (match := LOG_PREFIX.match(line)) and match.group(1) == place][:23]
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


def test_daemon_path():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "tests", "qt-quillwren-app-voice-test")


def speech16k(text, directory, voice="en"):
    """espeak-ng's `voice` saying text, at 16 kHz as int16."""
    path = os.path.join(directory, "speech.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", path, text], check=True, capture_output=True)
    with wave.open(path) as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    resampled = resample_poly(samples, 16000 // np.gcd(16000, rate), rate // np.gcd(16000, rate))
    peak = np.max(np.abs(resampled)) or 1.0
    return np.clip(resampled / peak * 20000, -32768, 32767).astype("<i2")


def capture_frames(samples16k, mics=1):
    """48 kHz frames of four 32-bit channels whose first `mics` channels hold each sample three
    times."""
    frames = np.zeros((len(samples16k) * 3, 4), dtype="<i4")
    for mic in range(mics):
        frames[:, mic] = np.repeat(samples16k.astype(np.int32), 3) << 16
    return frames


def dummy_decimation(frames48k, start):
    """What the dummy front end makes of a 48 kHz channel read from frame `start` of its input:
    after the first 768 frames, frames 0, 3 ... 1020 of every 1024, upper 16 bits."""
    channel = frames48k[:, 0]
    body = channel[768 - start:] if start < 768 else channel
    phase = (start - 768) % 1024 if start >= 768 else 0
    padded = np.concatenate([np.zeros(phase, dtype=channel.dtype), body])
    blocks = len(padded) // 1024
    picked = padded[:blocks * 1024].reshape(blocks, 1024)[:, 0:1021:3].reshape(-1)
    return (picked >> 16).astype(np.int16)[phase // 3:]


def best_correlation(decoded, reference):
    """The largest normalised correlation of the decoded audio against the reference at any lag."""
    a = decoded.astype(np.float64) - np.mean(decoded)
    b = reference.astype(np.float64) - np.mean(reference)
    n = len(a) + len(b)
    size = 1 << (n - 1).bit_length()
    corr = np.fft.irfft(np.fft.rfft(a, size) * np.conj(np.fft.rfft(b, size)), size)
    # Energy of the reference under the decoded window at each lag is close to its whole energy
    # when the decoded audio covers the speech, which the session does.
    return float(np.max(np.abs(corr)) / (np.linalg.norm(a) * np.linalg.norm(b)))


class VoiceDaemonCase(unittest.TestCase):
    """The test daemon with the dummy front end on a FIFO-fed ALSA PCM, the test phone and a
    user-interface client."""

    rcs = None  # remote configuration stored before the daemon starts

    def setUp(self):
        if not os.path.exists(test_daemon_path()):
            self.skipTest("the test daemon is not built in this tree")
        self.daemon = None
        self.start()

    def tearDown(self):
        if self.daemon:
            self.stop()

    def front_end(self):
        """The daemon's front-end options; the test models are in self.models by now."""
        return ["--afe-type", "dummy"]

    def start(self, local_command=None):
        """A fresh phone, capture device and test daemon; `local_command` is the phrase the
        command detector hears half a second into every session."""
        self.tmp_dir = tempfile.TemporaryDirectory()
        self.tmp = self.tmp_dir.name
        self.key = write_key_file(self.tmp)
        self.phone = TestPhone(self.tmp, self.key, 0, "scenarios/phone_default.json")
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "settings"))
        with open(os.path.join(data, "settings", "setup_state"), "w") as f:
            f.write("finished\n")
        if self.rcs is not None:
            with open(os.path.join(data, "settings", "rcs"), "w") as f:
                f.write(json.dumps(self.rcs) + "\n")
        self.data = data
        self.records = os.path.join(self.tmp, "records")
        os.makedirs(self.records)
        models = self.models = os.path.join(self.tmp, "models")
        os.makedirs(models)
        subprocess.run([test_daemon_path(), "--write-test-models", models], check=True, capture_output=True)
        self.capture = FifoCapture(np.zeros((48000, 4), dtype="<i4"), 16, 48000, speed=1.0)
        self.capture.__enter__()
        env = self.capture.env()
        env["QW_AUDIO_NO_REALTIME"] = "1"
        if local_command:
            env["QW_TEST_LOCAL_COMMAND"] = local_command
        self.daemon = Daemon(self.tmp, [
            "--phone-host", "127.0.0.1", "--phone-port", str(self.phone.port),
            "--wamp-key-file", self.key, "--data-path", data, "--cache-path", os.path.join(self.tmp, "cache") + "/",
            "--wakeword-file", os.path.join(models, "onset.wwe"), *self.front_end(),
            "--local-command-file", os.path.join(models, "command.wwe"),
            "--record-device", "filecap", "--record-requests-dir", self.records], env=env, binary=test_daemon_path())
        if not self.daemon.wait_for(lambda: "WebSocket server listening" in self.daemon.output(), 20):
            output = self.daemon.output()
            self.stop()
            self.fail("the test daemon does not listen for the user interface:\n" + output[-4000:])

    def stop(self):
        self.daemon.stop()
        self.daemon = None
        self.capture.__exit__(None, None, None)
        shutil.rmtree(self.capture.dir, ignore_errors=True)
        self.phone.kill()
        self.tmp_dir.cleanup()

    def voice_calls(self, procedure):
        calls = []
        for line in self.phone.lines():
            parts = line.split(" ", 3)
            if len(parts) == 4 and parts[0] == "call" and parts[2] == procedure:
                calls.append(json.loads(parts[3]))
        return calls

    def session_audio(self, session_id):
        """The joined voice.data bytes of the session."""
        data = bytearray()
        for call in self.voice_calls("com.velmora.quillwren.voice.data"):
            if call["session_id"] == session_id:
                # The byte array reaches the phone as binary (the test phone shows it as hex).
                data += bytes.fromhex(call["voice_data"]["$bytes"])
        return bytes(data)

    def spoken_reference(self, speech):
        """What the dummy front end makes of the one segment spoken so far (a second of quiet,
        then the speech)."""
        frames = capture_frames(np.concatenate([np.zeros(16000, dtype="<i2"), speech]))
        return dummy_decimation(frames, self.capture.segment_starts[0] // 16)

    def sent_seconds(self, session_id):
        """Seconds of audio in the session's complete Ogg pages that reached the phone so far
        (the last granule position, at Opus's 48 kHz)."""
        ogg = self.session_audio(session_id)
        position, last = 0, 0
        while position + 27 <= len(ogg) and ogg[position:position + 4] == b"OggS":
            segments = ogg[position + 26]
            body = sum(ogg[position + 27:position + 27 + segments])
            end = position + 27 + segments + body
            if position + 27 + segments > len(ogg) or end > len(ogg):
                break
            granule = int.from_bytes(ogg[position + 6:position + 14], "little", signed=True)
            last = max(last, granule)
            position = end
        return last / 48000

    def decode(self, ogg):
        path = os.path.join(self.tmp, "session.ogg")
        with open(path, "wb") as f:
            f.write(ogg)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate",
                                "-of", "json", path], capture_output=True, text=True, check=True)
        stream = json.loads(probe.stdout)["streams"][0]
        self.assertEqual(stream["codec_name"], "opus")
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"],
                             capture_output=True, check=True).stdout
        return np.frombuffer(raw, dtype="<i2")

    async def send_intent(self, intent):
        self.assertTrue(self.phone.command('event com.velmora.quillwren.voice.session_updates '
                                           + json.dumps({"nlu": {"custom": {"intent": intent}}})))

    mics = 1  # microphones that hear the speech

    async def speak(self, ws, text):
        daemon = self.daemon
        self.assertTrue(daemon.wait_for(lambda: "restored vsdk mute 0" in daemon.output(), 30),
                        daemon.output()[-4000:])
        speech = speech16k(text, self.tmp)
        # A second of quiet first: the spotter wants speech after half a second of it.
        self.segment = capture_frames(np.concatenate([np.zeros(16000, dtype="<i2"), speech]), self.mics)
        self.capture.append(self.segment)
        messages = await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_wakeword", 20)
        self.assertEqual(messages[-1]["reason"], "HEY_VELMORA")
        return speech


class VoiceSessionTest(VoiceDaemonCase):
    def test_the_phone_intent_ends_the_session_and_the_audio_is_the_speech(self):
        async def scenario():
            async with uiclient.connect() as ws:
                self.ws = ws
                speech = await self.speak(ws, "play some music by the velvet underground please")
                phone = self.phone
                self.assertTrue(phone.wait_for(lambda: len(self.voice_calls("com.velmora.quillwren.voice.start_session")) == 1, 10))
                start = self.voice_calls("com.velmora.quillwren.voice.start_session")[0]
                self.assertEqual(start["audio_mime_type"], "audio/ogg; codecs=opus; rate=16000")
                session_id = start["session_id"]
                self.assertNotIn(":", session_id)
                self.assertTrue(session_id.endswith(".ogg"), session_id)
                # Once the speech has gone out, the phone answers with an intent. The pages'
                # granule positions tell how much audio went out without decoding it, so that a
                # busy machine answers well inside the session's seven seconds; what the audio
                # holds is checked after the session.
                reference = self.spoken_reference(speech)
                deadline = time.monotonic() + scaled(30)
                while self.sent_seconds(session_id) < len(reference) / 16000 + 0.5:
                    self.assertLess(time.monotonic(), deadline, self.daemon.output()[-3000:])
                    await asyncio.sleep(0.1)
                self.assertTrue(phone.command('event com.velmora.quillwren.voice.session_updates '
                                              '{"nlu":{"custom":{"intent":"PLAY","query":"play"}}}'))
                await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_intent", 10)
                return speech, session_id

        speech, session_id = uiclient.run(scenario())
        daemon = self.daemon
        self.assertTrue(daemon.wait_for(lambda: "VsdkManager::OnAnalytics" in daemon.output(), 10))
        self.assertEqual(self.voice_calls("com.velmora.quillwren.voice.cancel_session"), [])
        # The session's telemetry record reaches the phone with the next batch (5 s later).
        records = lambda: [log for call in self.voice_calls("com.velmora.quillwren.pitstop.log")  # noqa: E731
                           for log in call["logs"] if log.get("type") == "voice_request"]
        self.assertTrue(self.phone.wait_for(records, 15), daemon.output()[-3000:])
        record = records()[0]
        self.assertEqual((record["reason_start"], record["reason_end"]), ("HEY_VELMORA", "INTENT_FOUND"))
        self.assertEqual(record["afe_type"], "dummy")
        self.assertEqual(len(record), 21, "the voice record's 20 members and the app version the log manager adds")

        audio = self.session_audio(session_id)
        recording = os.path.join(self.records, session_id)
        with open(recording, "rb") as f:
            self.assertEqual(f.read(), audio, "the recording holds the bytes sent")
        self.assertEqual(stat.S_IMODE(os.stat(recording).st_mode), 0o600)
        decoded = self.decode(audio)
        self.assertEqual(len(self.capture.segment_starts), 1)
        reference = self.spoken_reference(speech)
        correlation = best_correlation(decoded, reference)
        self.assertGreater(correlation, 0.75, f"decoded session audio against the spoken input: {correlation:.3f}")

    def test_without_an_answer_the_session_times_out_after_seven_seconds(self):
        async def scenario():
            async with uiclient.connect() as ws:
                await self.speak(ws, "what is the weather like")
                await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_timeout", 15)

        uiclient.run(scenario())
        phone = self.phone
        self.assertTrue(phone.wait_for(lambda: len(self.voice_calls("com.velmora.quillwren.voice.cancel_session")) == 1, 10))
        session_id = self.voice_calls("com.velmora.quillwren.voice.start_session")[0]["session_id"]
        self.assertEqual(self.voice_calls("com.velmora.quillwren.voice.cancel_session")[0]["session_id"], session_id)
        seconds = len(self.decode(self.session_audio(session_id))) / 16000
        self.assertGreater(seconds, 6.5)
        self.assertLess(seconds, 7.8)


# The voice thread's log line when it listens for wake words again.
ASLEEP = "-> kVsdkStateSleeping"


class VoiceControlTest(VoiceDaemonCase):
    """The user interface's push-to-talk and cancel, the phone's mute intent, and the wake word's
    audio uploaded when remote configuration asks for it."""

    rcs = {"upload_wakeword": True}

    def test_push_to_talk_cancel_mute_and_wakeword_upload(self):
        starts = lambda: self.voice_calls("com.velmora.quillwren.voice.start_session")  # noqa: E731
        cancels = lambda: self.voice_calls("com.velmora.quillwren.voice.cancel_session")  # noqa: E731
        phone = self.phone

        async def scenario():
            async with uiclient.connect() as ws:
                await self.speak(ws, "turn it up")
                self.assertTrue(phone.wait_for(lambda: len(starts()) == 1, 10))
                await asyncio.sleep(1.5)
                await self.send_intent("PLAY")
                self.assertTrue(phone.wait_for(
                    lambda: self.voice_calls("com.velmora.quillwren.wakeword.upload"), 10))

                # Push-to-talk from the screen opens a session; cancel from the screen ends it.
                await ws.send(json.dumps({"type": "voice", "action": "push_to_talk"}))
                messages = await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_wakeword", 10)
                self.assertEqual(messages[-1]["reason"], "PUSH_TO_TALK")
                self.assertTrue(phone.wait_for(lambda: len(starts()) == 2, 10))
                asleep = self.daemon.output().count(ASLEEP)
                await ws.send(json.dumps({"type": "voice", "action": "cancel"}))
                self.assertTrue(phone.wait_for(lambda: len(cancels()) == 1, 10))
                self.assertEqual(cancels()[0]["session_id"], starts()[1]["session_id"])

                # The phone's mute intent mutes and is kept, once the voice thread is back to
                # listening for wake words (push-to-talk is refused before).
                self.assertTrue(self.daemon.wait_for(lambda: self.daemon.output().count(ASLEEP) > asleep, 10))
                await ws.send(json.dumps({"type": "voice", "action": "push_to_talk"}))
                self.assertTrue(phone.wait_for(lambda: len(starts()) == 3, 10))
                await self.send_intent("MUTE_MIC")
                await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_mute" and m.get("payload") is True, 10)

        uiclient.run(scenario())
        with open(os.path.join(self.data, "settings", "mic_mute")) as f:
            self.assertEqual(f.read().strip(), "true")
        # An intent ends a session without a cancel. (The mute intent may come too late for that:
        # muting cancels the session it arrives in.)
        self.assertNotIn(starts()[0]["session_id"], [c["session_id"] for c in cancels()])

        upload = self.voice_calls("com.velmora.quillwren.wakeword.upload")[0]
        self.assertRegex(upload["filename"], r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d_\d{3}Z_.*\.wav$")
        self.assertEqual(upload["afe_type"], "dummy")
        path = os.path.join(self.tmp, "upload.wav")
        with open(path, "wb") as f:
            f.write(bytes.fromhex(upload["wakeword"]["$bytes"]))
        with wave.open(path) as w:
            self.assertEqual((w.getnchannels(), w.getframerate(), w.getsampwidth()), (1, 16000, 2))
            self.assertGreater(w.getnframes(), 4000)


class VoiceLocalCommandTest(VoiceDaemonCase):
    """Local commands heard after the wake word reach the phone; stopping only when remote
    configuration enables it."""

    def test_local_commands_reach_the_phone(self):
        cases = [
            # phrase, remote configuration, expected call (None: none), screen's command
            ("Next", None, ("com.velmora.quillwren.skip_next", {}), "NEXT"),
            ("Previous", None, ("com.velmora.quillwren.skip_prev", {"allow_seeking": False}), "PREVIOUS"),
            ("Stop", None, None, None),
            ("Stop", {"local_command_stop_enabled": True}, ("com.velmora.quillwren.pause", {}), "STOP"),
        ]
        for phrase, rcs, call, shown in cases:
            with self.subTest(phrase=phrase, rcs=rcs):
                self.stop()  # the daemon setUp started, or the last case's
                self.rcs = rcs
                self.start(local_command=phrase)

                async def scenario():
                    async with uiclient.connect() as ws:
                        await self.speak(ws, "next song")
                        if shown is None:
                            await asyncio.sleep(2)
                            return []
                        return await uiclient.receive_until(
                            ws, lambda m: m.get("type") == "voice_local_command", 10)

                messages = uiclient.run(scenario())
                procedures = ["com.velmora.quillwren.skip_next", "com.velmora.quillwren.skip_prev",
                              "com.velmora.quillwren.pause"]
                def calls_made():
                    return [(p, c) for p in procedures for c in self.voice_calls(p)]
                if call is not None:  # the phone may see the call just after the screen's message
                    self.phone.wait_for(lambda: calls_made(), 10)
                made = calls_made()
                if call is None:
                    self.assertEqual(made, [])
                    self.assertIn("Ignoring local command STOP because it's not enabled in RCS", self.daemon.output())
                    continue
                self.assertEqual(messages[-1]["command"], shown)
                self.assertEqual(made, [call])
                # The command ends the session with a cancel that says so when stopping is enabled.
                self.assertTrue(self.phone.wait_for(
                    lambda: self.voice_calls("com.velmora.quillwren.voice.cancel_session"), 10))
                cancel = self.voice_calls("com.velmora.quillwren.voice.cancel_session")[0]
                if rcs:
                    self.assertEqual((cancel.get("reason"), cancel.get("intent")), ("LOCAL_COMMAND", shown))
                else:
                    self.assertNotIn("reason", cancel)


TUNING_PORT = 15002
OP_SET_VALUES_MASKED, OP_FETCH_VALUES_MASKED = 61, 63
VR_STATE = address(30006, 8)
WIND_STATISTIC = address(30003, 9)


class TuningClient:
    """The DSP runtime's tuning protocol on 127.0.0.1:15002."""

    def __init__(self):
        deadline = time.monotonic() + scaled(20)
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", TUNING_PORT), timeout=scaled(10))
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def _reply(self):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = self.sock.recv(n - len(data))
                if not chunk:
                    raise ConnectionError("the tuning listener closed the connection")
                data += chunk
            return data
        header = exactly(4)
        length = struct.unpack("<I", header)[0] >> 16
        return list(struct.unpack("<%dI" % length, header + exactly(4 * (length - 1))))

    def fetch(self, where):
        """One word, as the front end reads its detectors (no get function of the module runs)."""
        self.sock.sendall(packet(OP_FETCH_VALUES_MASKED, where, 0, 0xFFFFFFFF, 1))
        answer = self._reply()
        if answer[1] != 0:
            raise AssertionError("the tuning listener refused the read: %s" % answer)
        return answer[2]

    def set_float(self, where, value):
        self.sock.sendall(packet(OP_SET_VALUES_MASKED, where, 0, 0xFFFFFFFF, 1, float_word(value)))
        self._reply()

    def close(self):
        self.sock.close()


def vod_layout():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "tools", "fixtures", "vui-test.dlb")


class VoiceVodTest(VoiceDaemonCase):
    """The DSP-runtime front end on the vui-test layout: the raw microphone recording of a
    session, the voice-request state the layout is told, and the wind level switching models."""

    def setUp(self):
        if not os.path.exists(vod_layout()):
            self.skipTest("the vui-test layout is not built in this tree")
        super().setUp()

    def front_end(self):
        # Slot 3: the same spotter under a name of its own, a higher frequency and operating point.
        shutil.copy(os.path.join(self.models, "onset.wwe"), os.path.join(self.models, "onset-3.wwe"))
        return ["--afe-type", "vod", "--afe-file-vod", vod_layout(), "--dump-raw-mic-audio", "true",
                "--wakeword-frequency", "100", "--wakeword-sensitivity", "4",
                "--wakeword-2-file", os.path.join(self.models, "onset.wwe"),
                "--wakeword-2-frequency", "100", "--wakeword-2-windlevel", "2",
                "--wakeword-3-file", os.path.join(self.models, "onset-3.wwe"),
                "--wakeword-3-sensitivity", "7", "--wakeword-3-frequency", "300", "--wakeword-3-windlevel", "4"]

    mics = 3  # the layout hands microphones 0-2 to the engine; the voice audio is channel 2

    def test_raw_recording_voice_request_state_and_wind(self):
        tuning = TuningClient()
        self.addCleanup(tuning.close)
        states = []

        async def scenario():
            async with uiclient.connect() as ws:
                await self.speak(ws, "play the next episode")
                deadline = time.monotonic() + scaled(5)
                while time.monotonic() < deadline and not any(states):
                    states.append(tuning.fetch(VR_STATE))
                    await asyncio.sleep(0.05)
                await asyncio.sleep(1.5)
                await self.send_intent("PLAY")
                await uiclient.receive_until(ws, lambda m: m.get("type") == "voice_intent", 10)

        uiclient.run(scenario())
        self.assertIn(states[-1], (1, 2), "the waking session's number while it listens: %s" % states)
        self.assertTrue(self.daemon.wait_for(lambda: tuning.fetch(VR_STATE) == 0, 5), "0 once the session ended")

        # The raw microphone audio of the session: private, and the frames the FIFO carried.
        wavs = [f for f in os.listdir(self.records) if f.endswith(".wav")]
        self.assertEqual(len(wavs), 1, os.listdir(self.records))
        path = os.path.join(self.records, wavs[0])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        for name in os.listdir(self.records):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.records, name)).st_mode), 0o600, name)
        with wave.open(path) as w:
            self.assertEqual((w.getnchannels(), w.getframerate(), w.getsampwidth()), (4, 48000, 4))
            raw = np.frombuffer(w.readframes(w.getnframes()), dtype="<i4").reshape(-1, 4)
        first = int(np.argmax(np.any(raw != 0, axis=1)))
        window = raw[first:first + 64]
        segment = self.segment
        matches = [i for i in range(len(segment) - 64) if np.array_equal(segment[i:i + 64], window)]
        self.assertTrue(matches, "the recording's first sound is in the input")
        start = matches[0] - first
        expected = np.concatenate([np.zeros((max(0, -start), 4), dtype="<i4"), segment[max(0, start):],
                                   np.zeros((len(raw), 4), dtype="<i4")])[:len(raw)]
        self.assertTrue(np.array_equal(raw, expected), "the recording equals the input frames")

        # Wind: level 4 from the tuning client loads slot 3's model and operating point.
        tuning.set_float(WIND_STATISTIC, 0.95)
        daemon = self.daemon
        pattern = re.compile(r"Wind level change -?\d -> 4, will update HPF: 300 WW: .*onset-3\.wwe, 7")
        self.assertTrue(daemon.wait_for(lambda: pattern.search(daemon.output()), 15), daemon.output()[-3000:])
        after = lambda: daemon.output()[pattern.search(daemon.output()).end():]  # noqa: E731
        # The engine is stopped and runs again a second later with slot 3's operating point.
        self.assertTrue(daemon.wait_for(lambda: "master wweSetInt WWE_OPERATING_POINT to 7 = 0" in after(), 10),
                        after()[-3000:])
        self.assertLess(after().index("VsdkManager::Restart: vSDK Stop() is called"), after().index("Run ()"))


class VoicePlaybackTest(VoiceDaemonCase):
    """Automated front-end test mode on the DSP-runtime front end: quiet pink noise with spoken
    words over it, played in place of the microphones, one result file per noise and speech pair."""

    def setUp(self):
        if not os.path.exists(vod_layout()):
            self.skipTest("the vui-test layout is not built in this tree")
        super().setUp()

    def front_end(self):
        for part in ("noise", "speech"):
            os.makedirs(os.path.join(self.records, part))
        sox = ["sox", "-n", "-r", "48000", "-c", "4", "-b", "32", "-e", "signed-integer"]
        subprocess.run(sox + [os.path.join(self.records, "noise", "cafe.wav"), "synth", "3", "pinknoise", "vol", "0.001"],
                       check=True, capture_output=True)
        spoken = os.path.join(self.tmp, "spoken.wav")
        subprocess.run(["espeak-ng", "-w", spoken, "next song"], check=True, capture_output=True)
        subprocess.run(["sox", spoken, "-r", "48000", "-c", "4", "-b", "32", "-e", "signed-integer",
                        os.path.join(self.records, "speech", "talk.wav")], check=True, capture_output=True)
        return self.afe_options() + ["--playback-raw-mic-audio", "true", "--playback-raw-mic-audio-options",
                                     "add_mirrored_speech", "--exit-after-playback", "true"]

    afe_type = "vod"

    def afe_options(self):
        return ["--afe-type", "vod", "--afe-file-vod", vod_layout()]

    def test_each_pair_gets_a_result_file_and_the_daemon_exits_after_playback(self):
        daemon = self.daemon
        answered = 0

        def answer_each_session_until_the_exit():
            # The phone answers every session the played speech opens with an intent.
            nonlocal answered
            while answered < len(self.voice_calls("com.velmora.quillwren.voice.start_session")):
                answered += 1
                self.phone.command('event com.velmora.quillwren.voice.session_updates '
                                   + json.dumps({"nlu": {"custom": {"intent": "NEXT", "query": "next song"}}}))
            return daemon.process.poll() is not None

        self.assertTrue(daemon.wait_for(answer_each_session_until_the_exit, 150), daemon.output()[-4000:])
        self.assertEqual(daemon.process.returncode, 0, daemon.output()[-4000:])
        self.assertEqual(answered, 2, daemon.output()[-4000:])
        for name in ("cafe.wav+talk.wav", "cafe.wav+talk.wav-mirrored"):
            path = os.path.join(self.records, name + ".result")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                result = json.load(f)
            self.assertTrue(result["ww_triggered"], result)
            self.assertEqual(result["afe_type"], self.afe_type)
        markers = [n for n in os.listdir(self.records) if n.startswith("TEST_FINISHED_")]
        self.assertEqual(len(markers), 1, os.listdir(self.records))
        # The test records reach the phone before the process ends, not with a batch it never sends.
        logs = [log for call in self.voice_calls("com.velmora.quillwren.pitstop.log") for log in call["logs"]]
        results = [log for log in logs if log.get("event") == "test_result"]
        sessions = [log for log in logs if log.get("event") == "test_session"]
        self.assertEqual(sorted((r["filename"], r["environment"], r["mirrored"]) for r in results),
                         [("talk", "cafe", False), ("talk", "cafe", True)], daemon.output()[-4000:])
        self.assertEqual(len(sessions), 1, logs)
        self.assertEqual({r["session_id"] for r in results}, {sessions[0]["session_id"]})
        # The phone's answer came before the exit: nothing is left to send again at the next start.
        stored = os.path.join(self.data, "pitstop")
        self.assertEqual([n for n in os.listdir(stored) if not n.startswith(".")] if os.path.isdir(stored) else [], [])


def bolom_standin():
    return os.path.join(os.environ.get("QW_BINARY_DIR", "build-test"), "vsdk-curl", "bolom", "libbolom-26.6.3.so")


class VoiceBolomPlaybackTest(VoicePlaybackTest):
    """The same on the outside-library front end, with the stand-in library."""

    def setUp(self):
        if not os.path.exists(bolom_standin()):
            self.skipTest("the stand-in library is not built in this tree")
        super().setUp()

    afe_type = "bolom"

    def afe_options(self):
        return ["--afe-type", "bolom", "--afe-file-bolom", bolom_standin()]


if __name__ == "__main__":
    unittest.main()
