"""kl-send's bounded start-up waits: a silent discovery (5 requests), a login
that is never answered (50 polls of 100 ms) and a join that is never
answered (100 polls)."""

import time
import unittest

from test_send_group import WAIT, fake_server, start_sender


class StartUpWaits(unittest.TestCase):
    def test_discovery_without_answer(self):
        srv = fake_server(self, answer=False)
        prog = start_sender(self, srv)
        self.assertEqual(prog.wait(timeout=30), 1)
        self.assertTrue(prog.stderr_text().endswith(
            "Discovering public IP...\nFailed to discover public IP, cannot continue\n"))
        self.assertEqual(len(srv.requests), 5)
        self.assertEqual(srv.connections, [])

    def test_unanswered_login_and_join(self):
        # (step, at least this long, last line)
        cases = [("login", 4.5, "Login timeout\n"), ("join", 9.5, "Group join timeout\n")]
        for step, least, line in cases:
            with self.subTest(step=step):
                srv = fake_server(self)
                prog = start_sender(self, srv)
                conn = srv.accept(timeout=WAIT)
                if step == "login":
                    conn.expect("/aoo/server/login", timeout=WAIT)
                else:
                    conn.accept_login(timeout=WAIT)
                    conn.expect("/aoo/server/group/join", timeout=WAIT)
                began = time.monotonic()
                self.assertEqual(prog.wait(timeout=40), 1)
                self.assertGreaterEqual(time.monotonic() - began, least)
                self.assertTrue(prog.stderr_text().endswith(line), prog.stderr_text())
                conn.wait_closed(timeout=WAIT)

    def test_interrupt_during_login_wait_ends_it_as_a_timeout(self):
        srv = fake_server(self)
        prog = start_sender(self, srv)
        conn = srv.accept(timeout=WAIT)
        conn.expect("/aoo/server/login", timeout=WAIT)
        prog.interrupt()
        self.assertEqual(prog.wait(timeout=WAIT), 1)
        self.assertTrue(prog.stderr_text().endswith(
            "\nSignal received, shutting down...\nLogin timeout\n"), prog.stderr_text())


if __name__ == "__main__":
    unittest.main()
