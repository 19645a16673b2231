"""kl-send capturing from ALSA devices: the device list, selection by name or
description, refusals before any connection, the sample formats and channel
counts the devices deliver, and the audio that reaches a member.

The devices come from a private ALSA configuration (alsa/asoundrc.in) read
through a temporary HOME; the machine's own sound configuration is only read.
File-backed devices deliver their signal as fast as it is read; the
real-time device is a PulseAudio daemon started by the test."""

import array
import math
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from klfake import (FakePeer, FakeServer, OpusDecoder, Program, goertzel_power, parse_data,
                    rec_token, scaled)

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 48000
FRAME = 960
# The signal opens with LEAD frames under a rising envelope, so that a shift
# or a lost piece shows; then one period of both tones repeats.
LEAD = 12000
PERIOD = 240  # frames: 400 Hz and 1000 Hz both repeat after 240 frames
LEFT = (400.0, 0.5)
RIGHT = (1000.0, 0.25)
MONO = (600.0, 0.4)
# Long enough that a member invited a moment after the start still gets the
# tones: the file devices are read far faster than real time.
SIGNAL_SECONDS = 30


def tone(freq_amp, frames):
    """s16 values of one tone: the rising lead, then whole periods."""
    freq, amp = freq_amp
    out = []
    for i in range(LEAD + PERIOD):
        env = 0.2 + 0.8 * min(i, LEAD) / LEAD
        out.append(int(round(32767 * amp * env * math.sin(2 * math.pi * freq * i / RATE))))
    head, period = out[:LEAD], out[LEAD:]
    reps = (frames - LEAD + PERIOD - 1) // PERIOD
    return head + period * reps


def interleave(*channels):
    return [v for frame in zip(*channels) for v in frame]


def raw_s32(values):
    """32-bit samples with the 16-bit value in the top half."""
    return array.array("i", [v << 16 for v in values]).tobytes()


def raw_float(values):
    return array.array("f", [v / 32768.0 for v in values]).tobytes()


def fill_template(name, folder):
    with open(os.path.join(HERE, "alsa", name)) as f:
        return f.read().replace("@DIR@", folder)


def make_devices(test_case):
    """A temporary HOME with the test devices and their signal files."""
    folder = tempfile.mkdtemp(prefix="kl-alsa-")
    test_case.addClassCleanup(shutil.rmtree, folder, True)
    frames = SIGNAL_SECONDS * RATE
    left, right, mono = tone(LEFT, frames), tone(RIGHT, frames), tone(MONO, frames)
    stereo = interleave(left, right)
    for name, data in (("stereo_s32.raw", raw_s32(stereo)), ("mono_s32.raw", raw_s32(mono)),
                       ("stereo_float.raw", raw_float(stereo))):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, ".asoundrc"), "w") as f:
        f.write(fill_template("asoundrc.in", folder))
    return folder, left, right, mono


def data_packets(peer, sink, count, timeout):
    """The first `count` data packets for sink, in sequence order."""
    got = {}
    address = "/aoo/sink/%d/data" % sink
    end = time.monotonic() + scaled(timeout)
    while len(got) < count and time.monotonic() < end:
        m = peer.inbox.get_nowait()
        if m is None:
            time.sleep(0.01)
        elif m.address == address:
            d = parse_data(m)
            got[d["seq"]] = d["packet"]
    return [got[k] for k in sorted(got)]


def tone_amplitude(samples, freq):
    """Amplitude of one tone in samples that hold whole periods of it."""
    return 2.0 * math.sqrt(max(0.0, goertzel_power(samples, freq))) / len(samples)


def decode_mono(packets, skip):
    """Floats of the packets after the first `skip` (the decoder's start)."""
    dec = OpusDecoder(1)
    out = []
    for i, p in enumerate(packets):
        pcm = dec.decode_float(p)
        if i >= skip:
            out.extend(pcm)
    dec.close()
    return out


class Session:
    """kl-send -a <device> joined to a fake server, optionally with one member
    that invites the stream under sink id 1."""

    def __init__(self, test, env, *args, member=False):
        self.srv = FakeServer()
        test.addCleanup(self.srv.close)
        self.peer = FakePeer() if member else None
        if self.peer:
            test.addCleanup(self.peer.close)
        self.prog = Program("kl-send", "-s", "127.0.0.1", "-p", str(self.srv.port), *args,
                            env=env)
        test.addCleanup(self.prog.close)
        conn = self.srv.accept(timeout=10)
        conn.accept_login(timeout=10)
        notices = []
        if self.peer:
            notices = [("quoral", "bob", "127.0.0.1", self.peer.port, rec_token())]
        conn.accept_join(timeout=10, notices_before=notices)
        if self.peer:
            self.peer.target = self.srv.program_addr()
            self.peer.expect("/aoo/src/0/invite", timeout=10)
            self.peer.invite(0, 1)

    def stop(self, test):
        self.prog.interrupt()
        test.assertEqual(0, self.prog.wait(timeout=15), self.prog.stderr_text())


class FileDeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.left, cls.right, cls.mono = make_devices(cls)
        # HOME alone selects the configuration; PULSE_SERVER points nowhere so
        # that the machine's PulseAudio hooks find no daemon of this test's.
        cls.env = {"HOME": cls.home, "PULSE_SERVER": "unix:" + cls.home + "/no-daemon"}

    def test_list_shows_every_device_with_its_description(self):
        prog = Program("kl-send", "--list", env=self.env)
        self.addCleanup(prog.close)
        self.assertEqual(0, prog.wait(timeout=15))
        err = prog.stderr_text()
        indexes = [int(i) for i in re.findall(r"^  \[(\d+)\] ", err, re.M)]
        self.assertIn("Audio capture devices (%d):\n" % len(indexes), err)
        self.assertEqual(list(range(len(indexes))), indexes)
        for name, desc in (("klstereo", "Kelvara Test Stereo"), ("klmono", "Kelvara Test Mono"),
                           ("klquad", "Kelvara Test Quad"), ("klfloat", "Kelvara Test Float")):
            with self.subTest(name=name):
                self.assertRegex(err, r"\n  \[\d+\] %s\n      %s\n" % (name, desc))

    def test_refused_devices_end_the_run_before_any_connection(self):
        rows = [
            ("nosuch", "No audio capture device found\n"),
            ("plughw:97,0", "No audio capture device found\n"),
            ("klquad", "ALSA: device has 4 channels, max supported is 2\n"),
        ]
        for device, message in rows:
            with self.subTest(device=device):
                with FakeServer() as srv:
                    prog = Program("kl-send", "-s", "127.0.0.1", "-p", str(srv.port), "-a",
                                   device, env=self.env)
                    self.addCleanup(prog.close)
                    self.assertEqual(1, prog.wait(timeout=15))
                    self.assertIn(message, prog.stderr_text())
                    self.assertEqual([], srv.requests)
                    self.assertEqual([], srv.connections)

    def test_captured_samples_reach_the_stream_unchanged(self):
        left, right, mono = self.left, self.right, self.mono
        average = [(l + r) / 2.0 for l, r in zip(left, right)]
        rows = [
            # -a text, -c, negotiation line, expected interleaved stream samples
            ("klstereo", 2, "ALSA: negotiated 48000 Hz 2 ch (mix format tag)",
             interleave(left, right)),
            ("kelvara test STEREO", 1, "ALSA: negotiated 48000 Hz 2 ch (mix format tag)",
             average),
            ("KLMONO", 2, "ALSA: negotiated 48000 Hz 1 ch (mix format tag)",
             interleave(mono, mono)),
            ("default", 2, "ALSA: negotiated 48000 Hz 1 ch (mix format tag)",
             interleave(mono, mono)),
            ("Kelvara Test Float", 2, "ALSA: negotiated 48000 Hz 2 ch IEEE_FLOAT",
             interleave(left, right)),
            ("klfloat", 1, "ALSA: negotiated 48000 Hz 2 ch (mix format tag)", average),
        ]
        frames = LEAD + 4 * PERIOD
        for device, channels, negotiated, want in rows:
            with self.subTest(device=device, channels=channels):
                s = Session(self, self.env, "-a", device, "-c", str(channels), "-o")
                out = s.prog.wait_stdout(frames * channels * 2, timeout=15)
                s.stop(self)
                self.assertIn(negotiated + "\n", s.prog.stderr_text())
                got = array.array("h", out[:frames * channels * 2])
                worst = max(abs(g - w) for g, w in zip(got, want))
                # The stream's 16-bit copy scales by 32767 and truncates.
                self.assertLessEqual(worst, 2, "largest difference from the signal")

    def test_member_receives_the_averaged_tones(self):
        s = Session(self, self.env, "-a", "klstereo", "-c", "1", "-b", "64", member=True)
        packets = data_packets(s.peer, 1, 30, timeout=15)
        s.stop(self)
        self.assertEqual(30, len(packets))
        pcm = decode_mono(packets, skip=6)[:24 * FRAME]
        # A mono stream of a stereo device carries (left + right) / 2.
        self.assertAlmostEqual(LEFT[1] / 2, tone_amplitude(pcm, LEFT[0]), delta=0.05)
        self.assertAlmostEqual(RIGHT[1] / 2, tone_amplitude(pcm, RIGHT[0]), delta=0.04)


PULSE_FEED_CHUNK = 960  # frames written to the pipe every 20 ms


class PulseDaemon:
    """A PulseAudio daemon private to one test: its socket, state and pipe
    source live in a temporary folder, fed with a 400 Hz tone in real time."""

    def __init__(self, folder):
        self.folder = folder
        self.env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder,
                        PULSE_RUNTIME_PATH=os.path.join(folder, "runtime"),
                        PULSE_STATE_PATH=os.path.join(folder, "state"))
        with open(os.path.join(folder, "test.pa"), "w") as f:
            f.write(fill_template("pulse.pa.in", folder))
        self.log = open(os.path.join(folder, "pulse.log"), "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "-F", os.path.join(folder, "test.pa"), "--log-target=stderr"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=self.env,
            start_new_session=True)
        self.stop_feed = threading.Event()
        self.feeder = None

    def wait_ready(self, timeout):
        end = time.monotonic() + timeout
        for path in ("native", "source.fifo"):
            while not os.path.exists(os.path.join(self.folder, path)):
                if self.proc.poll() is not None or time.monotonic() > end:
                    return False
                time.sleep(0.05)
        return True

    def log_tail(self):
        self.log.flush()
        with open(os.path.join(self.folder, "pulse.log"), "rb") as f:
            return f.read()[-1500:].decode("utf-8", "replace")

    def start_feed(self, freq, amp):
        period = int(RATE / freq)
        one = [int(round(32767 * amp * math.sin(2 * math.pi * i / period)))
               for i in range(period)]
        chunk = array.array("h", one * (PULSE_FEED_CHUNK // period)).tobytes()
        fd = os.open(os.path.join(self.folder, "source.fifo"), os.O_WRONLY | os.O_NONBLOCK)

        def feed():
            start = time.monotonic()
            sent = 0
            try:
                while not self.stop_feed.is_set():
                    try:
                        os.write(fd, chunk)
                    except BlockingIOError:
                        pass  # the pipe is full: the daemon is behind
                    sent += 1
                    delay = start + sent * PULSE_FEED_CHUNK / RATE - time.monotonic()
                    if delay > 0:
                        self.stop_feed.wait(delay)
            except OSError:
                pass
            finally:
                os.close(fd)

        self.feeder = threading.Thread(target=feed, daemon=True)
        self.feeder.start()

    def close(self):
        self.stop_feed.set()
        if self.feeder:
            self.feeder.join(5.0)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5.0)
        self.log.close()


class PulseDeviceTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("pulseaudio") is None:
            self.skipTest("pulseaudio is not installed: no real-time capture device")
        folder = tempfile.mkdtemp(prefix="kl-pulse-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, ".asoundrc"), "w") as f:
            f.write(fill_template("asoundrc.in", folder))
        self.daemon = PulseDaemon(folder)
        self.addCleanup(self.daemon.close)
        if not self.daemon.wait_ready(scaled(10.0)):
            self.skipTest("the PulseAudio daemon did not start:\n" + self.daemon.log_tail())
        self.daemon.start_feed(400.0, 0.5)
        self.env = {"HOME": folder, "PULSE_SERVER": "unix:" + os.path.join(folder, "native")}

    def test_packets_leave_at_the_device_pace_and_carry_the_fed_tone(self):
        s = Session(self, self.env, "-a", "Kelvara Test Pulse", "-c", "1", "-b", "64",
                    member=True)
        s.peer.expect("/aoo/sink/1/data", timeout=15)
        window = 5.0
        msgs = s.peer.recv_all(window)
        s.stop(self)
        self.assertIn("ALSA: negotiated 48000 Hz 1 ch IEEE_FLOAT\n", s.prog.stderr_text())
        packets = [parse_data(m) for m in msgs if m.address == "/aoo/sink/1/data"]
        expected = window * RATE / FRAME
        # Paced by the device: a source read faster than real time would send
        # many times this; the bound only allows for scheduling on a busy box.
        self.assertGreater(len(packets), 0.5 * expected)
        self.assertLess(len(packets), 1.5 * expected)
        pcm = decode_mono([p["packet"] for p in sorted(packets, key=lambda d: d["seq"])],
                          skip=6)
        pcm = pcm[:(len(pcm) // PERIOD) * PERIOD]
        self.assertAlmostEqual(0.5, tone_amplitude(pcm, 400.0), delta=0.1)
        self.assertLess(tone_amplitude(pcm, 1000.0), 0.05)

    def test_a_device_that_goes_away_ends_the_run(self):
        s = Session(self, self.env, "-a", "klpulse", "-c", "1", member=True)
        s.peer.expect("/aoo/sink/1/data", timeout=15)
        self.daemon.close()
        # The end of the capture ends the stream and the sender, unasked.
        self.assertEqual(0, s.prog.wait(timeout=15))
        self.assertIn("ALSA: capture ended: ", s.prog.stderr_text())


if __name__ == "__main__":
    unittest.main()
