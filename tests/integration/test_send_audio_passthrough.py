"""kl-send with pre-encoded Opus records on standard input (-e): the copies on
standard output (-O records, -o decoded PCM), the records that end the input,
and a packet too large for one data message."""

import struct
import time
import unittest

from klfake import (PIPE, FakePeer, FakeServer, OpusDecoder, OpusEncoder, Program, lp_pack,
                    parse_data, rec_token, sine_s16)

FRAME = 960


def opus_packets(count: int):
    with OpusEncoder(2, bitrate=128000) as enc:
        return enc.encode_s16_stream(sine_s16(2, 440.0, count * FRAME / 48000.0), FRAME)


def decoded_copy(packets):
    """The -o copy of decoded packets: clamped, x 32767 in single precision,
    truncated toward 0."""
    dec = OpusDecoder(2)
    out = []
    for p in packets:
        for x in dec.decode_float(p):
            x = min(1.0, max(-1.0, x))
            out.append(int(struct.unpack("<f", struct.pack("<f", x * 32767.0))[0]))
    return struct.pack("<%dh" % len(out), *out)


class PassThrough:
    """kl-send -e -c 2 -b 64 joined with one member that has invited the
    stream; standard input stays open until the test closes it."""

    def __init__(self, test, extra=()):
        self.srv = FakeServer()
        test.addCleanup(self.srv.close)
        self.peer = FakePeer()
        test.addCleanup(self.peer.close)
        self.prog = Program("kl-send", "-s", "127.0.0.1", "-p", str(self.srv.port), "-e",
                            "-c", "2", "-b", "64", *extra, stdin=PIPE)
        test.addCleanup(self.prog.close)
        self.conn = self.srv.accept(timeout=10)
        self.conn.accept_login(timeout=10)
        self.conn.accept_join(timeout=10, notices_before=[
            ("quoral", "bob", "127.0.0.1", self.peer.port, rec_token())])
        self.peer.target = self.srv.program_addr()
        self.peer.expect("/aoo/src/0/invite", timeout=10)
        self.peer.invite(0, 1)
        self.peer.expect("/aoo/sink/1/format", timeout=10)
        self.prog.wait_stderr("kl-send: reading pre-encoded opus from stdin", timeout=10)

    def data(self, count, timeout=10.0):
        got = []
        end = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            m = self.peer.inbox.get(max(0.0, end - time.monotonic()))
            if m.address == "/aoo/sink/1/data":
                got.append(parse_data(m))
        return got


class PassThroughTest(unittest.TestCase):
    def test_outputs_carry_the_records_and_their_decoded_audio(self):
        packets = opus_packets(12)
        records = [lp_pack([p]) for p in packets]
        pcm = decoded_copy(packets)
        frame_pcm = [pcm[k * FRAME * 4:(k + 1) * FRAME * 4] for k in range(len(packets))]
        rows = [
            (["-O"], b"".join(records)),
            (["-o"], pcm),
            # Both on one stream: each record, then its PCM.
            (["-o", "-O"], b"".join(r + f for r, f in zip(records, frame_pcm))),
        ]
        for flags, want in rows:
            with self.subTest(flags=flags):
                s = PassThrough(self, flags)
                s.prog.write_stdin(b"".join(records))
                s.prog.close_stdin()
                got = s.data(len(packets))
                self.assertEqual([d["packet"] for d in got], packets)
                self.assertEqual([d["seq"] for d in got], list(range(len(packets))))
                self.assertEqual(s.prog.wait_stdout(len(want), timeout=10), want)
                s.prog.interrupt()
                self.assertEqual(s.prog.wait(timeout=10), 0)
                self.assertEqual(s.prog.stdout_bytes(), want)

    # A record of length 0 or above 4000 ends the input without a word; the
    # sender stays in the group. A 4000-byte packet is read and copied but
    # fits no data message: nobody gets it, yet it uses a sequence number.
    def test_bad_length_ends_the_input_and_oversized_packets_use_a_sequence_number(self):
        packets = opus_packets(4)
        big = bytes(range(256)) * 15 + bytes(160)
        self.assertEqual(len(big), 4000)
        for terminator in (0, 4001):
            with self.subTest(terminator=terminator):
                s = PassThrough(self, ["-O"])
                sent = packets[:2] + [big] + packets[2:]
                s.prog.write_stdin(lp_pack(sent) + struct.pack("<I", terminator)
                                   + lp_pack(packets[:1]))
                got = s.data(4)
                self.assertEqual([d["seq"] for d in got], [0, 1, 3, 4])
                self.assertEqual([d["packet"] for d in got], packets)
                self.assertEqual(s.prog.wait_stdout(len(lp_pack(sent))), lp_pack(sent))
                # Nothing after the bad record is read or sent, and the
                # sender neither leaves nor exits.
                later = s.peer.recv_all(1.0)
                self.assertEqual([m for m in later if m.address == "/aoo/sink/1/data"], [])
                self.assertTrue(s.prog.running())
                self.assertNotIn("/aoo/server/group/leave",
                                 [m.address for m in s.conn.received])
                self.assertEqual(s.prog.stdout_bytes(), lp_pack(sent))
                s.prog.interrupt()
                self.assertEqual(s.prog.wait(timeout=10), 0)
                s.conn.expect("/aoo/server/group/leave", timeout=5)


if __name__ == "__main__":
    unittest.main()
