"""kl-rec's three output forms, checked by tools nobody here wrote: raw PCM
(length and frequency), the Ogg/Opus stream of mono and stereo recordings
(opusinfo, oggz-validate, ffmpeg, and the page layout), ended by the time
limit or a signal; and the consumer of standard output going away."""

import contextlib
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from klfake import estimate_frequency, program_path, s16_to_floats
from test_rec_session import WAIT, Rec, assert_group_left, encode_packets, send_stream

PRESKIP = 312
FRAME = 960
VENDOR = b"kl-rec 1.2r1-windows"


def sync(rec):
    """Returns once every datagram sent before has been handled: the
    target's first ping is always answered, after what came before it."""
    rec.peer.peer_ping(rec.token)
    rec.peer.expect("/aoo/peer/ping", timeout=WAIT)


def ogg_pages(data):
    """[(flags, granule, [packets completed on the page])]; fails on junk."""
    pages, pos, partial = [], 0, b""
    while pos < len(data):
        if data[pos:pos + 4] != b"OggS":
            raise AssertionError("no Ogg page at offset %d" % pos)
        flags = data[pos + 5]
        granule = struct.unpack_from("<q", data, pos + 6)[0]
        nseg = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + nseg]
        body = pos + 27 + nseg
        packets = []
        for lace in lacing:
            partial += data[body:body + lace]
            body += lace
            if lace < 255:
                packets.append(partial)
                partial = b""
        pages.append((flags, granule, packets))
        pos = body
    return pages


def tool(*args):
    p = subprocess.run(list(args), capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


class RecorderOutputs(unittest.TestCase):
    def test_raw_pcm(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st, "-c", "2")
            rec.expect_invite()
            packets = encode_packets(2, 0.5, freq=440.0)
            # Before a valid format the packets are dropped without a line.
            send_stream(rec.peer, 101, packets[:3])
            sync(rec)
            self.assertEqual(rec.prog.stdout_bytes(), b"")
            # A two-channel source decoded for -c 2.
            rec.peer.format(101, 5, 42, 2)
            rec.line("kl-rec: decoder ready 48000 Hz 2 ch (salt=42)\n")
            send_stream(rec.peer, 101, packets)
            rec.peer.data(101, 5, 42, 99, b"")
            rec.line("kl-rec: opus decode failed (err=-1, len=0)\n")
            out = rec.prog.wait_stdout(len(packets) * FRAME * 2 * 2)
            self.assertEqual(rec.stop(), 0)
            self.assertEqual(len(rec.prog.stdout_bytes()), len(packets) * FRAME * 2 * 2)
            self.assertEqual(rec.prog.count_stderr("decode failed"), 1)
            for ch in (0, 1):
                samples = s16_to_floats(out, 2, ch)[FRAME * 5:]
                self.assertAlmostEqual(estimate_frequency(samples), 440.0, delta=5.0)

    def test_ogg_opus_streams(self):
        for tools in ("opusinfo", "oggz-validate", "ffmpeg"):
            if shutil.which(tools) is None:
                self.skipTest("%s is not installed" % tools)
        # (channels, -J, how the run ends, streams, coupled)
        rows = [(1, False, "time", 1, 0), (2, False, signal.SIGINT, 2, 0),
                (2, True, signal.SIGTERM, 1, 1)]
        count = 150  # 3 s of 20 ms packets
        for channels, joint, end, streams, coupled in rows:
            with self.subTest(channels=channels, joint=joint, end=end), \
                    contextlib.ExitStack() as st, tempfile.TemporaryDirectory() as tmp:
                args = ["-o", "-c", str(channels)] + (["-J"] if joint else [])
                if end == "time":
                    args += ["-t", "4"]
                rec = Rec(st, *args)
                rec.expect_invite()
                freq = 440.0 if channels == 1 else 660.0
                packets = encode_packets(channels, count * 0.02, freq, joint)
                self.assertEqual(len(packets), count)
                rec.peer.data(101, 5, 42, 0, b"")  # empty first packet: headers only
                rec.line("kl-rec: Ogg/Opus output initialized (%d ch)\n" % channels)
                send_stream(rec.peer, 101, packets, first_seq=1)
                sync(rec)
                if end == "time":
                    rec.line("kl-rec: time limit reached (4s), exiting\n")
                else:
                    rec.prog.send_signal(end)
                    rec.line("kl-rec: signal received, shutting down...\n")
                self.assertEqual(rec.prog.wait(WAIT), 0)
                assert_group_left(self, rec.conn)
                data = rec.prog.stdout_bytes()
                self.check_pages(data, channels, streams, coupled, count)

                path = os.path.join(tmp, "rec.opus")
                with open(path, "wb") as f:
                    f.write(data)
                rc, out, err = tool("opusinfo", path)
                self.assertEqual(rc, 0, err)
                text = out.decode(errors="replace") + err
                self.assertNotIn("WARNING", text)
                self.assertNotIn("ERROR", text)
                rc, _, err = tool("oggz-validate", path)
                self.assertEqual(rc, 0, err)
                rc, pcm, err = tool("ffmpeg", "-v", "error", "-i", path, "-f", "s16le",
                                    "-ac", str(channels), "-ar", "48000", "-")
                self.assertEqual(rc, 0, err)
                # Players drop the pre-skip from the start of the decoded audio.
                self.assertEqual(len(pcm), (count * FRAME - PRESKIP) * channels * 2)
                for ch in range(channels):
                    samples = s16_to_floats(pcm, channels, ch)[FRAME * 10:]
                    self.assertAlmostEqual(estimate_frequency(samples), freq, delta=5.0)

    def check_pages(self, data, channels, streams, coupled, count):
        pages = ogg_pages(data)
        flags, granule, packets = pages[0]
        self.assertEqual((flags, granule, len(packets)), (2, 0, 1))
        head = packets[0]
        self.assertEqual(head[:8], b"OpusHead")
        self.assertEqual(struct.unpack_from("<BBHIh", head, 8), (1, channels, PRESKIP, 48000, 0))
        if channels == 1:
            self.assertEqual((len(head), head[18]), (19, 0))
        else:
            self.assertEqual(head[18:], bytes([1, streams, coupled, 0, 1]))
        flags, granule, packets = pages[1]
        self.assertEqual((flags, granule), (0, 0))
        self.assertEqual(packets, [b"OpusTags" + struct.pack("<I", len(VENDOR)) + VENDOR
                                   + b"\0\0\0\0"])
        prev = PRESKIP
        audio = 0
        for flags, granule, packets in pages[2:]:
            self.assertGreater(granule, prev)
            self.assertLessEqual(granule - prev, 48000)
            audio += len(packets)
            prev = granule
        self.assertEqual(audio, count)
        self.assertEqual(pages[-1][0], 4)  # end of stream on the last page only
        self.assertTrue(all(p[0] == 0 for p in pages[2:-1]))
        self.assertEqual(pages[-1][1], PRESKIP + count * FRAME)

    def test_ogg_without_data_writes_nothing(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st, "-o", "-t", "1")
            rec.expect_invite()
            self.assertEqual(rec.prog.wait(WAIT), 0)
            self.assertEqual(rec.prog.stdout_bytes(), b"")

    def test_consumer_of_stdout_goes_away(self):
        # kl-rec writes into `head`, which leaves after a few bytes.
        wrap = 'exec 3>&1; "$0" "$@" | head -c 2000 >&3; exit ${PIPESTATUS[0]}'
        for form in ([], ["-r"], ["-o"]):
            with self.subTest(form=form), contextlib.ExitStack() as st:
                rec = Rec(st, *form, wrap=("/bin/bash", "-c", wrap, program_path("kl-rec")))
                rec.expect_invite()
                rec.peer.format(101, 5, 42)
                packets = encode_packets(1, 5.0)
                for i in range(0, len(packets), 25):
                    if rec.prog.proc.poll() is not None:
                        break
                    send_stream(rec.peer, 101, packets[i:i + 25], first_seq=i)
                self.assertEqual(rec.prog.wait(WAIT), 0)
                assert_group_left(self, rec.conn)
                err = rec.prog.stderr_text()
                self.assertNotIn("time limit", err)
                self.assertNotIn("disconnected", err)


if __name__ == "__main__":
    unittest.main()
