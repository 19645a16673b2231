"""A whole group on 127.0.0.1 with the real programs only: kl-server, one
kl-send fed a known stereo signal, and three kl-rec recording it as PCM,
length-prefixed Opus and Ogg/Opus."""

import math
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from klfake import OpusDecoder, Program, lp_unpack, ogg_pages

WAIT = 20.0
RATE = 48000
FRAME = 960
LISTEN_RX = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
SECONDS = 3
PACKETS = SECONDS * RATE // FRAME  # 20 ms packets


def chirp_pair(seconds):
    """Stereo s16le: a rising chirp on the left, a falling one on the right,
    so that the alignment of the recording is unambiguous."""
    n = int(seconds * RATE)
    out = bytearray()
    for i in range(n):
        t = i / RATE
        left = 0.5 * math.sin(2 * math.pi * (200 * t + 300 * t * t / seconds))
        right = 0.4 * math.sin(2 * math.pi * (1500 * t - 250 * t * t / seconds))
        out += struct.pack("<hh", int(left * 32767), int(right * 32767))
    return bytes(out)


def channel(pcm, ch):
    n = len(pcm) // 4
    return struct.unpack("<%dh" % (2 * n), pcm[:4 * n])[ch::2]


def correlation(a, b):
    n = min(len(a), len(b))
    sab = sum(a[i] * b[i] for i in range(n))
    saa = sum(a[i] * a[i] for i in range(n))
    sbb = sum(b[i] * b[i] for i in range(n))
    return sab / math.sqrt(saa * sbb) if saa and sbb else 0.0


def best_lag(ref, rec, max_lag=1500, step=37):
    """Lag of rec behind ref: the cross-correlation peak over the whole sweep
    (sampled every `step` samples, which keeps the search quick)."""
    idx = range(2000, len(ref) - max_lag - 2000, step)
    pts = [(i, ref[i]) for i in idx]
    return max(range(max_lag), key=lambda lag: sum(v * rec[i + lag] for i, v in pts))


class GroupOnOneMachine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kl-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.server = Program("kl-server", "-p", "0", "--debug")
        self.addCleanup(self.server.close)
        self.server.wait_stderr(LISTEN_RX, timeout=WAIT)
        self.port = LISTEN_RX.search(self.server.stderr_text()).group(1)

    def program(self, name, *args, **kw):
        p = Program(name, "-s", "127.0.0.1", "-p", self.port, *args, **kw)
        self.addCleanup(p.close)
        return p

    def test_three_recorders_get_the_stream_and_follow_the_sender(self):
        pcm_rec = self.program("kl-rec", "-n", "rec-pcm", "-N", "klsend", "-c", "2")
        raw_rec = self.program("kl-rec", "-n", "rec-raw", "-N", "klsend", "-c", "2", "-r")
        ogg_rec = self.program("kl-rec", "-n", "rec-ogg", "-N", "klsend", "-c", "2", "-o")
        recorders = (pcm_rec, raw_rec, ogg_rec)
        for r in recorders:
            r.wait_stderr("kl-rec: listening", timeout=WAIT)

        # The input goes in at once: the sender holds it back for its prefill,
        # by which time every recorder has invited it and built its decoder.
        # stdin stays open, so the sender stays in the group afterwards.
        signal_in = chirp_pair(SECONDS)
        sender = self.program("kl-send", "-n", "klsend", "-c", "2", "-b", "64", "-a", "-",
                              stdin=signal_in, keep_stdin_open=True)
        for r in recorders:
            r.wait_stderr("kl-rec: decoder ready", timeout=WAIT)

        # Every packet of the input reaches every recorder: nothing is lost.
        pcm = pcm_rec.wait_stdout(PACKETS * FRAME * 4, timeout=WAIT)[:PACKETS * FRAME * 4]
        raw = raw_rec.wait_stdout(1, timeout=WAIT)
        for _ in range(200):
            packets, _ = lp_unpack(raw_rec.stdout_bytes())
            if len(packets) >= PACKETS:
                break
            raw_rec.wait_stdout(len(raw) + 1, timeout=WAIT)
            raw = raw_rec.stdout_bytes()
        packets, _ = lp_unpack(raw_rec.stdout_bytes())
        self.assertEqual(len(packets), PACKETS)

        # The PCM recording, aligned by cross-correlation, is the input.
        for ch in (0, 1):
            ref = channel(signal_in, ch)
            got = channel(pcm, ch)
            lag = best_lag(ref, got)
            self.assertLess(lag, 1000)
            corr = correlation(ref[2000:len(ref) - 2000], got[2000 + lag:len(ref) - 2000 + lag])
            self.assertGreaterEqual(corr, 0.9, "channel %d lag %d" % (ch, lag))

        # The length-prefixed packets decode to the same audio as the PCM form.
        dec = OpusDecoder(channels=2, streams=2, coupled=0, mapping=[0, 1])
        decoded = bytearray()
        for p in packets:
            for v in dec.decode_float(p):
                v = max(-1.0, min(1.0, v))
                decoded += struct.pack("<h", int(v * 32767))
        self.assertEqual(len(decoded), len(pcm))
        worst = max(abs(a - b) for a, b in zip(channel(bytes(decoded), 0), channel(pcm, 0)))
        self.assertLessEqual(worst, 1)

        # The sender leaves: every recorder sees it go.
        sender.interrupt()
        self.assertEqual(sender.wait(timeout=WAIT), 0)
        for r in recorders:
            r.wait_stderr("kl-rec: target source 'klsend' left, waiting for rejoin",
                          timeout=WAIT)

        # It comes back: each recorder invites it again under a new sink id
        # and receives its audio.
        before = len(ogg_rec.stdout_bytes())
        again = self.program("kl-send", "-n", "klsend", "-c", "2", "-b", "64", "-a", "-",
                             stdin=chirp_pair(1))
        for r in recorders:
            m = r.wait_stderr(re.compile(r"target source 'klsend' found \(sink_id=(\d+)\)"),
                              timeout=WAIT)
            m2 = r.wait_stderr(re.compile(r"target source 'klsend' found \(sink_id=(\d+)\)"),
                               timeout=WAIT, start=m.end())
            self.assertGreater(int(m2.group(1)), int(m.group(1)))
        raw_rec.wait_stdout(len(raw_rec.stdout_bytes()) + 40 * 4, timeout=WAIT)
        self.assertEqual(again.wait(timeout=WAIT), 0)

        for r in recorders:
            r.interrupt()
        for r in recorders:
            self.assertEqual(r.wait(timeout=WAIT), 0)
        self.assertGreater(len(ogg_rec.stdout_bytes()), before)

        # The Ogg/Opus file is accepted by tools nobody here wrote.
        path = os.path.join(self.tmp, "rec.opus")
        with open(path, "wb") as f:
            f.write(ogg_rec.stdout_bytes())
        pages = list(ogg_pages(ogg_rec.stdout_bytes()))
        self.assertTrue(pages)
        for tool in (["opusinfo", path], ["oggz-validate", path]):
            res = subprocess.run(tool, capture_output=True, text=True, timeout=60)
            self.assertEqual(res.returncode, 0, "%s: %s%s" % (tool[0], res.stdout, res.stderr))

    def test_two_senders_leave_each_other_alone(self):
        first = self.program("kl-send", "-n", "send-a")
        first.wait_stderr("Sending invites to 0 existing peers", timeout=WAIT)
        second = self.program("kl-send", "-n", "send-b")
        second.wait_stderr("Sending invites to 0 existing peers", timeout=WAIT)
        first.wait_stderr(re.compile(r"Peer joined: send-b \(.*\) \[kl-send, ignoring\]"),
                          timeout=WAIT)
        # Each knows the other from the join notice; neither invites, so
        # neither ever answers with a format or sees the other connect.
        # Several maintenance passes (3 s apart) must go by.
        self.server.wait_stderr("send-b joined", timeout=WAIT)
        time.sleep(7)
        for p in (first, second):
            p.interrupt()
            self.assertEqual(p.wait(timeout=WAIT), 0)
        for p, other in ((first, "send-b"), (second, "send-a")):
            text = p.stderr_text()
            self.assertNotIn("Peer %s connected" % other, text)
            self.assertNotIn("Sent format to %s" % other, text)
        self.assertRegex(second.stderr_text(),
                         r"Peer joined: send-a \(.*\) \[kl-send, ignoring\]")


if __name__ == "__main__":
    unittest.main()
