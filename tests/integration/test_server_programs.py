"""The real programs meet through kl-server: kl-rec receives kl-send's tone."""

import re
import signal
import unittest

from klfake import Program, estimate_frequency, s16_to_floats, sine_s16

WAIT = 20.0
LISTEN_RX = re.compile(r"listening on 127\.0\.0\.1:(\d+)")


class TestProgramsThroughServer(unittest.TestCase):
    def test_tone_reaches_the_recorder_and_everyone_leaves(self):
        with Program("kl-server", "-p", "0", "--debug") as srv:
            srv.wait_stderr(LISTEN_RX, timeout=WAIT)
            port = LISTEN_RX.search(srv.stderr_text()).group(1)
            with Program("kl-rec", "-s", "127.0.0.1", "-p", port, "-n", "rec", "-N",
                         "tone") as rec, \
                    Program("kl-send", "-s", "127.0.0.1", "-p", port, "-n", "tone", "-a", "-",
                            stdin=sine_s16(1, 440, 8.0)) as snd:
                # Two seconds of audio, whenever they come.
                pcm = rec.wait_stdout(48000 * 2 * 2, timeout=WAIT)
                rec.interrupt()
                snd.interrupt()
                self.assertEqual(rec.wait(timeout=WAIT), 0)
                self.assertEqual(snd.wait(timeout=WAIT), 0)
            # The first half second may be the decoder settling.
            freq = estimate_frequency(s16_to_floats(pcm[48000:]))
            self.assertAlmostEqual(freq, 440.0, delta=5.0)
            for line in ("rec joined quoral (1 members)", "tone joined quoral (2 members)",
                         "rec left quoral", "tone left quoral"):
                srv.wait_stderr(line, timeout=WAIT)
            srv.send_signal(signal.SIGTERM)
            self.assertEqual(srv.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    unittest.main()
