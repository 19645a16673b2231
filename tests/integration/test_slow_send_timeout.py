"""kl-send's 300-second timers, in one run of about five and a half minutes:
a connected member that stays silent is timed out and dropped, while one
that keeps pinging stays; and the uninvitation sweep comes again 300 s after
the first one."""

import time
import unittest

from klfake import osc_message, rec_token
from test_send_group import WAIT, joined_sender, ping_bytes


class LongTimers(unittest.TestCase):
    def test_silent_member_times_out_and_sweep_repeats(self):
        joined_at = time.monotonic()  # the first sweep runs right after the join
        srv, conn, prog, (bob, carol), token = joined_sender(
            self, [("bob", rec_token()), ("carol", rec_token() ^ 1)])
        uninvite5 = osc_message("/aoo/src/5/uninvite", ",i", 8)

        bob.invite(0, 7)
        carol.invite(5, 8)
        prog.wait_stderr("Peer bob connected", timeout=WAIT)
        bob_invited = time.monotonic()
        # Carol's source: uninvited at once and again at the next pass.
        for _ in range(2):
            carol.expect("/aoo/src/5/uninvite", WAIT)

        sweeps = []
        deadline = bob_invited + 340
        tick = 0
        while "Peer bob timed out\n" not in prog.stderr_text():
            self.assertLess(time.monotonic(), deadline, "bob was never timed out")
            self.assertTrue(prog.running())
            if tick % 5 == 0:
                carol.peer_ping(rec_token())
            for m in carol.drain():
                if m.raw == uninvite5:
                    sweeps.append(time.monotonic())
            time.sleep(1.0)
            tick += 1
        timed_out = time.monotonic()

        # More than 300 s of silence, judged in whole seconds at a 3 s pass.
        self.assertGreaterEqual(timed_out - bob_invited, 299)
        self.assertEqual(len(sweeps), 1, sweeps)
        self.assertGreaterEqual(sweeps[0] - joined_at, 297)
        self.assertNotIn("Peer carol timed out", prog.stderr_text())
        self.assertEqual(prog.count_stderr(
            "kl-send: uninviting peer carol (remote_source_id=5)\n"), 3)

        # Bob's row is gone: no more source pings, every ping answered.
        bob.drain()
        bob.peer_ping(rec_token())
        bob.peer_ping(rec_token())
        got = bob.recv_all(4.0)
        self.assertEqual([m.raw for m in got if m.address == "/aoo/peer/ping"],
                         [ping_bytes(token)] * 2)
        self.assertNotIn("/aoo/sink/7/ping", [m.address for m in got])

        prog.interrupt()
        self.assertEqual(prog.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    unittest.main()
