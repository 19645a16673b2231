"""kl-rec datagram handling: the target's invitation and the format answer,
the checks of the target's format message in their order, data for another
sink id, truncated and malformed data, the turning away of other members,
and the answers to pings."""

import contextlib
import re
import struct
import time
import unittest

from klfake import (FakePeer, format_msg, lp_unpack, osc_double, osc_int, osc_raw, parse_format,
                    rec_token)
from test_rec_session import Rec, encode_packets, send_stream


def data_raw(sink, blob):
    """A data message whose blob bytes (size word included) are given."""
    return osc_raw("/aoo/sink/%d/data" % sink, ",iiidiiiib", osc_int(5), osc_int(77),
                   osc_int(0), osc_double(48000.0), osc_int(0), osc_int(len(blob)), osc_int(1),
                   osc_int(0), blob)


class RecorderReception(unittest.TestCase):
    def test_invitation_answered_with_format_and_pings(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st, "-c", "2", debug=True)
            rec.expect_invite()
            # Data first, so that no re-invitation interferes for 30 s.
            send_stream(rec.peer, 101, encode_packets(2, 0.04))
            rec.peer.invite(3, 5)
            m = rec.line(re.compile(r"kl-rec: target bob connected \(sink=5 salt=(-?\d+)\)\n"))
            fmt = parse_format(rec.peer.expect("/aoo/sink/5/format"))
            self.assertEqual(fmt["salt"], int(m.group(1)))
            self.assertEqual((fmt["sink"], fmt["source"], fmt["channels"], fmt["rate"],
                              fmt["frame_size"], fmt["codec"]), (5, 5, 2, 48000, 960, "opus"))
            self.assertEqual(fmt["settings"], (0, 10, 3002, 2049))
            rec.line("Sent format to bob (sink=5 src=5 salt=%s)\n" % m.group(1))

            # The same invitation again: nothing.
            rec.peer.invite(3, 5)
            # A new sink id: a new salt and a new format.
            rec.peer.invite(3, 6)
            m6 = rec.line(re.compile(r"kl-rec: target bob connected \(sink=6 salt=(-?\d+)\)\n"))
            fmt6 = parse_format(rec.peer.expect("/aoo/sink/6/format"))
            self.assertNotEqual(m6.group(1), m.group(1))
            self.assertEqual(fmt6["source"], 6)
            self.assertEqual(rec.prog.count_stderr("connected (sink=5"), 1)
            skipped = [x.address for x in rec.peer.inbox.skipped]
            self.assertNotIn("/aoo/sink/5/format", skipped)

            # Once invited, every pass pings the target: source ping, peer ping.
            rec.line("kl-rec: sent ping to bob\n")
            sp = rec.peer.expect("/aoo/sink/6/ping")
            self.assertEqual((sp.tags, sp.args[0]), (",it", 6))
            self.assertEqual(rec.peer.recv().address, "/aoo/peer/ping")

            # An invitation without arguments: sink 0, no format.
            rec.peer.send("/aoo/src/0/invite", ",")
            rec.line(re.compile(r"kl-rec: target bob connected \(sink=0 salt=-?\d+\)\n"))
            late = rec.peer.recv_all(1.0)
            self.assertEqual([x for x in late if x.address and "/format" in x.address], [])
            # An uninvitation from the target is ignored.
            rec.peer.uninvite(0, 6)
            self.assertEqual(rec.stop(), 0)

    def test_format_checks_in_order(self):
        # (channels, rate, block size, codec, expected line); -c 1.
        rows = [
            (3, 44100, 960, "opus", "kl-rec: unsupported channel count 3, must be 1-2\n"),
            (0, 48000, 960, "opus", "kl-rec: unsupported channel count 0, must be 1-2\n"),
            (1, 44100, 100, "opus", "kl-rec: unsupported sample rate 44100, must be 48000\n"),
            (1, 48000, 100, "pcm", "kl-rec: invalid blocksize 100, "
                                   "must be 120/240/480/960/1920/2880\n"),
            (1, 48000, 480, "pcmx", "kl-rec: unsupported codec 'pcmx'\n"),
            (1, 48000, 960, "opus-and-more-than-fifteen",
             "kl-rec: unsupported codec 'opus-and-more-t'\n"),
            (2, 48000, 2880, "opus", "kl-rec: decoder ready 48000 Hz 1 ch (salt=42)\n"),
            (1, 48000, 120, "opus", "kl-rec: decoder ready 48000 Hz 1 ch (salt=42)\n"),
        ]
        with contextlib.ExitStack() as st:
            rec = Rec(st)
            rec.expect_invite()
            send_stream(rec.peer, 101, encode_packets(1, 0.04))
            for ch, rate, block, codec, line in rows:
                with self.subTest(ch=ch, rate=rate, block=block, codec=codec):
                    start = rec.err_pos
                    rec.peer.format(101, 5, 42, ch, rate, block, codec)
                    m = rec.line(line)
                    # Exactly this one line: the checks stop at the first failure.
                    self.assertEqual(rec.prog.stderr_text()[start:m.end()], line)

            # A format for another sink id is followed.
            rec.peer.format(7, 5, 43, 1, 48000, 480, "opus")
            rec.line("kl-rec: format sink 7 != expected 101, accepting from target\n"
                     "kl-rec: decoder ready 48000 Hz 1 ch (salt=43)\n")
            # A refused codec still sets the block size our format announces.
            rec.peer.format(7, 5, 44, 1, 48000, 1920, "pcm")
            rec.line("kl-rec: unsupported codec 'pcm'\n")
            rec.peer.invite(0, 9)
            fmt = parse_format(rec.peer.expect("/aoo/sink/9/format"))
            self.assertEqual((fmt["frame_size"], fmt["channels"]), (1920, 1))

            # Truncated formats are dropped without a line.
            full = format_msg(7, 5, 45)
            for cut in (len(full) - 30, len(full) - 44, 24):
                rec.peer.send_raw(full[:cut])
            rec.peer.format(7, 5, 46)
            m = rec.line("kl-rec: decoder ready 48000 Hz 1 ch (salt=46)\n")
            self.assertNotIn("salt=45", rec.prog.stderr_text())
            self.assertEqual(rec.stop(), 0)

    def test_data_sink_id_truncation_and_empty_blobs(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st, "-r")
            rec.expect_invite()
            p1, p2, p3 = encode_packets(1, 0.06)
            rec.peer.data(7, 5, 77, 0, p1)
            rec.line("kl-rec: data sink 7 != expected 101, accepting from target\n")
            rec.peer.data(7, 5, 77, 1, p2)
            # Size word 200 with 100 bytes after it.
            rec.peer.send_raw(data_raw(7, struct.pack(">i", 200) + bytes(100)))
            rec.line("kl-rec: data blob truncated (blob_len=200, remaining=104)\n")
            rec.peer.send_raw(data_raw(7, struct.pack(">i", -4) + bytes(8)))
            rec.peer.send_raw(data_raw(7, b"")[:-4])  # ends before the size word
            rec.peer.data(7, 5, 77, 9, bytes(1450))  # over 1400 bytes: dropped whole
            rec.peer.data(7, 5, 77, 2, b"\x01\x02\x03")
            rec.peer.data(7, 5, 77, 3, b"")
            rec.peer.data(7, 5, 77, 4, p3)
            want = 4 * 4 + len(p1) + len(p2) + 3 + len(p3)
            out = rec.prog.wait_stdout(want)
            packets, rest = lp_unpack(out)
            self.assertEqual(packets, [p1, p2, b"\x01\x02\x03", b"", p3])
            self.assertEqual(rest, b"")
            self.assertEqual(out[len(p1) + len(p2) + 8:][:7], b"\x03\0\0\0\x01\x02\x03")
            self.assertEqual(rec.prog.count_stderr("data sink"), 1)
            self.assertEqual(rec.prog.count_stderr("truncated"), 1)
            self.assertEqual(rec.stop(), 0)
            self.assertEqual(rec.prog.stdout_bytes(), out)

    def test_other_members_turned_away(self):
        with contextlib.ExitStack() as st, FakePeer(name="alice") as alice, \
                FakePeer(name="stranger") as stranger:
            rec = Rec(st, "-r", members=[("alice", alice, rec_token() + 11)], debug=True)
            rec.expect_invite()
            alice.target = stranger.target = rec.peer.target
            packet = encode_packets(1, 0.02)[0]
            for _ in range(2):
                alice.invite(0, 3)
                rec.line("kl-rec: uninviting non-target peer alice\n")
                un = alice.expect("/aoo/src/0/uninvite")
                self.assertEqual((un.tags, un.args), (",i", [102]))
            for seq in range(2):
                alice.data(102, 3, 9, seq, packet)
                rec.line("kl-rec: ignoring data from non-target alice, uninviting\n")
                un = alice.expect("/aoo/src/0/uninvite")
                self.assertEqual(un.args, [102])
            # Format and source ping: silently; peer ping: the debug line.
            alice.format(102, 3, 9)
            alice.source_ping(102, 3)
            alice.peer_ping(rec_token() + 11)
            rec.line("kl-rec: ignoring ping from non-target\n")
            # An address without a row gets nothing at all.
            for send in (lambda: stranger.invite(0, 3), lambda: stranger.peer_ping(5),
                         lambda: stranger.data(101, 3, 9, 0, packet)):
                send()
            self.assertEqual(alice.recv_all(1.0), [])
            self.assertEqual(stranger.received, [])
            self.assertEqual(rec.prog.stdout_bytes(), b"")
            err = rec.prog.stderr_text()
            self.assertNotIn("decoder ready", err)
            # The stranger's peer ping draws the same line (no row, no target).
            self.assertEqual(err.count("ignoring ping from non-target"), 2)
            self.assertEqual(rec.stop(), 0)

    def test_pings_answered_at_most_once_a_second(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st)
            rec.expect_invite()
            send_stream(rec.peer, 101, encode_packets(1, 0.04))
            rec.peer.drain()
            # Ten pings within half a second touch at most two whole seconds.
            for i in range(10):
                if i % 2:
                    rec.peer.source_ping(101, 5)
                else:
                    rec.peer.peer_ping(rec.token)
                time.sleep(0.05)
            answers = [m for m in rec.peer.recv_all(1.0) if m.address == "/aoo/peer/ping"]
            self.assertIn(len(answers), (1, 2))
            li = rec.conn.login
            self.assertEqual((answers[0].tags, answers[0].args), (",h", [li.token]))
            self.assertEqual(len(answers[0].raw), 28)
            time.sleep(1.1)
            rec.peer.source_ping(101, 5)
            rec.peer.expect("/aoo/peer/ping")
            self.assertEqual(rec.stop(), 0)


if __name__ == "__main__":
    unittest.main()
