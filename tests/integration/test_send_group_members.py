"""kl-send and the members the server announces while it runs: the invitation
at a member's join and the re-invitation schedule, other senders left alone,
a member announced twice, and leave notices."""

import time
import unittest

from klfake import DEFAULT_GROUP, HOST, rec_token, send_token
from test_send_group import (WAIT, assert_in_order, fake_peer, invite_bytes, joined_sender,
                             ping_bytes)


class LaterMembers(unittest.TestCase):
    def test_invitation_schedule_and_other_senders(self):
        srv, conn, prog, _, token = joined_sender(self, extra=["--debug"])
        bob = fake_peer(self, "bob")
        carol = fake_peer(self, "carol")
        conn.peer_join(DEFAULT_GROUP, "bob", HOST, bob.port, rec_token())
        conn.peer_join(DEFAULT_GROUP, "carol", HOST, carol.port, send_token())

        # Three invitations, each after a ping; then none. Passes are 3 s
        # apart, so 12 s cover the schedule and one more pass.
        arrivals = []
        end = time.monotonic() + 12.0
        while time.monotonic() < end:
            try:
                m = bob.recv(timeout=end - time.monotonic())
            except AssertionError:
                break
            arrivals.append((time.monotonic(), m.raw))
        self.assertEqual([raw for _, raw in arrivals],
                         [ping_bytes(token), invite_bytes(101)] * 3)
        invites = [t for t, raw in arrivals if raw == invite_bytes(101)]
        for a, b in zip(invites, invites[1:]):
            self.assertGreaterEqual(b - a, 1.5)
        self.assertEqual(carol.drain(), [])

        err = prog.stderr_text()
        assert_in_order(self, err, [
            "tcp: /aoo/client/peer/join\n",
            "Peer joined: bob (127.0.0.1:%d)\n" % bob.port,
            "tcp: /aoo/client/peer/join\n",
            "Peer joined: carol (127.0.0.1:%d) [kl-send, ignoring]\n" % carol.port,
            "maintenance: 2 peers (0 connected, 1 pending)\n",
        ])

    def test_member_announced_twice_then_leaving(self):
        srv, conn, prog, _, token = joined_sender(self)
        bob = fake_peer(self, "bob")
        dave = fake_peer(self, "dave")
        bob_token = rec_token()
        conn.peer_join(DEFAULT_GROUP, "bob", HOST, bob.port, bob_token)
        self.assertEqual([bob.recv(WAIT).raw for _ in range(2)],
                         [ping_bytes(token), invite_bytes(101)])
        # Same token again: the same row, invited again under the same id.
        conn.peer_join(DEFAULT_GROUP, "bob", HOST, bob.port, bob_token)
        self.assertEqual([bob.recv(WAIT).raw for _ in range(2)],
                         [ping_bytes(token), invite_bytes(101)])
        conn.peer_join(DEFAULT_GROUP, "dave", HOST, dave.port, rec_token() ^ 1)
        self.assertEqual(dave.expect("/aoo/src/0/invite", WAIT).raw, invite_bytes(102))
        self.assertEqual(prog.wait_count("Peer joined: bob (127.0.0.1:%d)\n" % bob.port, 2), 2)

        conn.peer_leave(DEFAULT_GROUP, "nobody")
        conn.peer_leave(DEFAULT_GROUP, "bob")
        prog.wait_stderr("Removed peer: bob\n", timeout=WAIT)
        # Without a row, bob's pings are answered every time.
        bob.drain()
        bob.target = srv.program_addr()
        bob.peer_ping(rec_token())
        bob.peer_ping(rec_token())
        self.assertEqual([bob.expect("/aoo/peer/ping", WAIT).raw for _ in range(2)],
                         [ping_bytes(token)] * 2)
        self.assertNotIn("Removed peer: nobody", prog.stderr_text())
        self.assertEqual(prog.count_stderr("Removed peer:"), 1)
        self.assertTrue(prog.running())


if __name__ == "__main__":
    unittest.main()
