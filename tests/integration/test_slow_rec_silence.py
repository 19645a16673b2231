"""kl-rec re-invites its target when the data has stopped for more than 30 s,
and not before."""

import contextlib
import time
import unittest

from test_rec_session import Rec, encode_packets, send_stream


class RecorderSilence(unittest.TestCase):
    def test_reinvite_after_thirty_seconds_of_silence(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st)
            self.assertEqual(rec.expect_invite(), 101)
            send_stream(rec.peer, 101, encode_packets(1, 0.1))
            last_data = time.monotonic()
            pos = rec.err_pos
            rec.line("kl-rec: no data from target, retrying invite\n", timeout=45.0)
            silent = time.monotonic() - last_data
            # Whole-second clocks and a 3 s pass: between 30 and about 35 s.
            self.assertGreater(silent, 29.5)
            self.assertLess(silent, 40.0)
            self.assertEqual(rec.prog.stderr_text()[pos:].count("retrying invite"), 1)
            self.assertEqual(rec.expect_invite(), 102)
            self.assertEqual(rec.stop(), 0)


if __name__ == "__main__":
    unittest.main()
