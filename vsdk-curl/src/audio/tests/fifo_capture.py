"""A capture device for tests without audio hardware: a private ALSA configuration whose PCM
"filecap" is the "file" plugin over "null", reading its samples from a FIFO that a writer thread
fills at a multiple of the real-time pace (twice by default), then with silence until it is stopped (the file plugin
returns at once at the FIFO's end, so the front end must stop first).

The file plugin answers a read with the frames it asked of its slave even when the file gave fewer,
the rest being whatever the caller's buffer held; so the FIFO must never hold part of a chunk. A
write that fits the pipe is never seen half-done, so each chunk waits for room for all of it (a
busy machine lets the writer fill the pipe while the reader waits for the processor)."""
import array
import fcntl
import os
import tempfile
import termios
import threading
import time

import numpy as np


class FifoCapture:
    def __init__(self, samples, frame_bytes, rate, speed=2.0, chunk_frames=768):
        self.dir = tempfile.mkdtemp(prefix="qw-fifo-")
        self.fifo = os.path.join(self.dir, "capture.fifo")
        os.mkfifo(self.fifo)
        self.config = os.path.join(self.dir, "asoundrc")
        with open(self.config, "w") as f:
            f.write('pcm.filecap {\n type file\n slave.pcm "null"\n file "/dev/null"\n'
                    ' infile "%s"\n format "raw"\n}\n' % self.fifo)
        self.data = np.ascontiguousarray(samples).tobytes()
        self.frame_bytes = frame_bytes
        self.rate = rate
        self.speed = speed
        # One write per front-end read: the file plugin hands a read what the FIFO holds.
        self.chunk_frames = chunk_frames
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.queued = []          # samples appended, not yet begun
        self.segment_starts = []  # byte offset in the FIFO where each appended segment began
        self.thread = threading.Thread(target=self._write, daemon=True)

    def append(self, samples):
        """Queues more samples, written once what is under way (data or a silent chunk) is out."""
        with self.lock:
            self.queued.append(np.ascontiguousarray(samples).tobytes())

    def env(self):
        env = dict(os.environ)
        env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + self.config
        return env

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        # Unblock a writer still waiting for a reader.
        try:
            fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        self.thread.join(5)

    def _write(self):
        try:
            with open(self.fifo, "wb", buffering=0) as f:
                chunk_frames = self.chunk_frames
                chunk = chunk_frames * self.frame_bytes
                period = chunk_frames / self.rate / self.speed
                silence = bytes(chunk)
                at = 0
                written = 0
                while not self.stop.is_set():
                    if at >= len(self.data):
                        with self.lock:
                            if self.queued:
                                self.data, at = self.queued.pop(0), 0
                                self.segment_starts.append(written)
                    piece = self.data[at:at + chunk] if at < len(self.data) else silence
                    at += len(piece)
                    if not self._wait_for_room(f.fileno(), len(piece)):
                        break
                    f.write(piece)
                    written += len(piece)
                    time.sleep(period)
        except (BrokenPipeError, OSError):
            pass

    def _wait_for_room(self, fd, size):
        """Waits until the pipe takes size bytes in one go (a page to spare for the partly
        filled last one); False once stopped."""
        capacity = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
        if capacity < size + 4096:
            capacity = fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, size + 4096)
        held = array.array("i", [0])
        while not self.stop.is_set():
            fcntl.ioctl(fd, termios.FIONREAD, held)
            if held[0] + size + 4096 <= capacity:
                return True
            time.sleep(0.001)
        return False
