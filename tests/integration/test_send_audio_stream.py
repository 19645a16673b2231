"""kl-send streaming PCM from standard input to group members: packet count and
sequence, the audio inside the packets, the end of input, the -o copy, the
members that stop listening, and a producer faster than real time."""

import math
import struct
import threading
import time
import unittest

from klfake import (PIPE, FakePeer, FakeServer, OpusDecoder, Program, estimate_frequency,
                    parse_data, rec_token)

RATE = 48000
FRAME = 960


def stereo_s16(left_hz: float, right_hz: float, frames: int, amplitude: float = 0.5) -> bytes:
    """Interleaved s16le stereo with a different sine on each channel."""
    wl = 2.0 * math.pi * left_hz / RATE
    wr = 2.0 * math.pi * right_hz / RATE
    out = []
    for i in range(frames):
        out.append(int(amplitude * 32767 * math.sin(wl * i)))
        out.append(int(amplitude * 32767 * math.sin(wr * i)))
    return struct.pack("<%dh" % len(out), *out)


def truncated_copy(s: int) -> int:
    """What the -o copy makes of an input sample: s / 32768 * 32767 in single
    precision, toward 0."""
    return int(struct.unpack("<f", struct.pack("<f", s / 32768.0 * 32767.0))[0])


class Session:
    """A kl-send with "-a -" joined to a fake server, with fake members that
    are announced in the join and answer the sender's invitation. Standard
    input stays open and empty until feed(), so that no packet leaves before
    the members have invited the stream."""

    def __init__(self, test, members=1, extra=(), channels=2):
        self.srv = FakeServer()
        test.addCleanup(self.srv.close)
        self.peers = []
        for _ in range(members):
            p = FakePeer()
            test.addCleanup(p.close)
            self.peers.append(p)
        args = ["-s", "127.0.0.1", "-p", str(self.srv.port), "-c", str(channels), "-b", "64",
                "-a", "-"] + list(extra)
        self.prog = Program("kl-send", *args, stdin=PIPE)
        test.addCleanup(self.prog.close)
        self.conn = self.srv.accept(timeout=10)
        self.conn.accept_login(timeout=10)
        self.conn.accept_join(timeout=10, notices_before=[
            ("quoral", "member%d" % k, "127.0.0.1", p.port, rec_token(pid=1000 + k))
            for k, p in enumerate(self.peers)])
        for p in self.peers:
            p.target = self.srv.program_addr()
            p.expect("/aoo/src/0/invite", timeout=10)

    def invite(self, k, sink):
        self.peers[k].invite(0, sink)
        self.peers[k].expect("/aoo/sink/%d/format" % sink, timeout=10)

    def feed(self, pcm: bytes):
        """Writes all of pcm as fast as the sender takes it, then closes."""
        def run():
            try:
                self.prog.write_stdin(pcm)
            except (OSError, ValueError):
                pass
            self.prog.close_stdin()
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t


def data_of(msgs, sink=None):
    out = [parse_data(m) for m in msgs if m.address is not None and "/data" in m.address]
    return [d for d in out if sink is None or d["sink"] == sink]


def collect_data(peer, count, timeout):
    """Data messages until `count` have arrived or `timeout` has passed."""
    got = []
    end = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < end:
        got += data_of(peer.recv_all(min(0.2, max(0.0, end - time.monotonic()))))
    return got


class StreamTest(unittest.TestCase):
    def test_two_seconds_of_stereo_reach_the_member_whole(self):
        s = Session(self)
        s.invite(0, 1)
        s.feed(stereo_s16(440.0, 1000.0, 2 * RATE))
        data = collect_data(s.peers[0], 100, timeout=15)
        self.assertEqual(s.prog.wait(timeout=15), 0)
        data += data_of(s.peers[0].drain())
        self.assertEqual([d["seq"] for d in data], list(range(100)))
        dec = OpusDecoder(2)
        left, right = [], []
        for d in data:
            self.assertEqual((d["sink"], d["size"], d["rate"]), (1, len(d["packet"]), 48000.0))
            pcm = dec.decode_float(d["packet"])
            self.assertEqual(len(pcm), 2 * FRAME)
            left += pcm[0::2]
            right += pcm[1::2]
        # Skip the codec's start-up; the tone is steady after that.
        self.assertAlmostEqual(estimate_frequency(left[4800:]), 440.0, delta=4.0)
        self.assertAlmostEqual(estimate_frequency(right[4800:]), 1000.0, delta=10.0)
        s.conn.expect("/aoo/server/group/leave", timeout=5)

    # The end of standard input: the whole frames that came are sent, the
    # last one padded with zeros, and the -o copy carries the same frames. A
    # trailing odd byte, or half a stereo frame, is not audio and is dropped.
    def test_end_of_input_flushes_the_last_frame(self):
        rows = [
            # (input bytes, packets expected)
            (14400 * 4, 15),          # 0.3 s: exactly 15 frames
            (14400 * 4 + 4, 16),      # one frame more: a last, padded frame
            (14400 * 4 + 6, 16),      # and half a frame
            (14400 * 4 + 3, 15),      # half a frame and an odd byte
            (1000, 1),                # less than one 10 ms chunk
        ]
        # The extremes first: 32767 comes out as 32766 and -32768 as -32767.
        full = struct.pack("<4h", 32767, -32768, 1, -1) + stereo_s16(440.0, 660.0, 14402)[8:]
        for nbytes, packets in rows:
            with self.subTest(nbytes=nbytes):
                pcm = full[:nbytes]
                s = Session(self, extra=["-o"])
                s.invite(0, 1)
                s.feed(pcm)
                self.assertEqual(s.prog.wait(timeout=15), 0)
                s.conn.expect("/aoo/server/group/leave", timeout=5)
                data = collect_data(s.peers[0], packets, timeout=10)
                data += data_of(s.peers[0].recv_all(0.2))
                self.assertEqual([d["seq"] for d in data], list(range(packets)))
                s.prog.wait_stderr("Buffer ready (%d samples), starting stream" % (nbytes // 2))
                whole = nbytes // 4 * 2
                ins = struct.unpack("<%dh" % whole, pcm[:whole * 2])
                want = [truncated_copy(v) for v in ins]
                want += [0] * (packets * FRAME * 2 - whole)
                out = s.prog.stdout_bytes()
                self.assertEqual(len(out), packets * FRAME * 4)
                self.assertEqual(list(struct.unpack("<%dh" % (len(out) // 2), out)), want)

    def test_three_members_and_one_that_uninvites(self):
        s = Session(self, members=3)
        for k, sink in enumerate((7, 8000, 123456)):
            s.invite(k, sink)
        s.feed(stereo_s16(440.0, 440.0, 2 * RATE))
        got = [collect_data(p, 10, timeout=10) for p in s.peers]
        s.peers[1].uninvite(0, 8000)
        s.prog.wait_stderr("Uninvited by peer member1, stopping audio", timeout=10)
        # Packets already on their way may still come; then nothing.
        s.peers[1].recv_all(1.0)
        for k in (0, 2):
            got[k] += collect_data(s.peers[k], 100 - len(got[k]), timeout=10)
        self.assertEqual(s.prog.wait(timeout=15), 0)
        late = data_of(s.peers[1].recv_all(0.5))
        self.assertEqual(late, [], "an uninvited member still receives data")
        for k, sink in ((0, 7), (2, 123456)):
            got[k] += data_of(s.peers[k].drain())
            self.assertEqual({d["sink"] for d in got[k]}, {sink})
            self.assertEqual([d["seq"] for d in got[k]], list(range(100)), "member %d" % k)

    # The server goes away while the producer on standard input has stalled
    # without closing it: the sender must still stop, not wait for input.
    def test_server_loss_during_a_stalled_input_stops_the_sender(self):
        s = Session(self)
        s.invite(0, 1)
        s.prog.write_stdin(stereo_s16(440.0, 440.0, 36000))  # 0.75 s, then nothing
        collect_data(s.peers[0], 37, timeout=10)
        s.conn.close()
        s.prog.wait_stderr("Server disconnected", timeout=10)
        self.assertEqual(s.prog.wait(timeout=10), 0)

    def test_a_file_faster_than_real_time_is_paced_and_kept_whole(self):
        seconds = 3
        s = Session(self)
        s.invite(0, 1)
        s.feed(stereo_s16(440.0, 440.0, seconds * RATE))
        arrivals = []
        data = []
        end = time.monotonic() + 20
        while len(data) < 50 * seconds and time.monotonic() < end:
            for m in s.peers[0].recv_all(0.05):
                if m.address == "/aoo/sink/1/data":
                    arrivals.append(time.monotonic())
                    data.append(parse_data(m))
        self.assertEqual(s.prog.wait(timeout=15), 0)
        data += data_of(s.peers[0].drain())
        self.assertEqual([d["seq"] for d in data], list(range(50 * seconds)))
        # The whole file arrived at once but went out one frame per 20 ms.
        self.assertGreater(arrivals[-1] - arrivals[0], 2.5)


if __name__ == "__main__":
    unittest.main()
