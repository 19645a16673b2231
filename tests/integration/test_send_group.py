"""kl-send joining a group through the fake connection server: discovery,
the login and join bytes, members announced during the join wait, refusals,
a server that goes away, and the orderly shutdown on SIGINT.

The helpers at the top are shared by the other test_send_group_* files."""

import hashlib
import os
import socket
import tempfile
import time
import unittest

from klfake import (DEFAULT_GROUP, EMPTY_PASSWORD_DIGEST, HOST, FakePeer, FakeServer, Program,
                    join_reply_msg, login_reply_msg, osc_message, peer_join_msg, rec_token,
                    send_token, slip_encode)

WAIT = 10.0  # generous bound for anything that should happen at once


def start_sender(test, srv, *extra):
    """kl-send against srv, without an audio source; closed at test end."""
    prog = Program("kl-send", "-s", HOST, "-p", srv.port, *extra)
    test.addCleanup(prog.close)
    return prog


def fake_server(test, **kw):
    srv = FakeServer(**kw)
    test.addCleanup(srv.close)
    return srv


def fake_peer(test, name="peer"):
    peer = FakePeer(name=name)
    test.addCleanup(peer.close)
    return peer


def joined_sender(test, members=(), extra=()):
    """A running kl-send in the group, with FakePeers announced during the
    join wait: members is a list of (nick, token). Returns (srv, conn, prog,
    peers, login token); every peer's target is the sender's UDP address and
    its inbox has been emptied of the start-up invitations."""
    srv = fake_server(test)
    peers = [fake_peer(test, nick) for nick, _ in members]
    prog = start_sender(test, srv, *extra)
    conn = srv.accept(timeout=WAIT)
    login = conn.accept_login(timeout=WAIT)
    conn.accept_join(notices_before=[(DEFAULT_GROUP, nick, HOST, p.port, tok)
                                     for (nick, tok), p in zip(members, peers)],
                     timeout=WAIT)
    invited = sum(1 for _, tok in members if tok >= 0)
    prog.wait_stderr("Sending invites to %d existing peers\n" % invited, timeout=WAIT)
    # The server thread's first pass (with its uninvite sweep) is over, so
    # what a test does next meets the regular 3-second schedule.
    conn.wait_keepalives(1, timeout=WAIT)
    time.sleep(0.2)
    for (_, tok), p in zip(members, peers):
        p.target = srv.program_addr()
        if tok >= 0:
            # Invited at its notice and again after the join.
            for _ in range(2):
                p.expect("/aoo/src/0/invite", timeout=WAIT)
        p.drain()
    return srv, conn, prog, peers, login.args[6]


def assert_in_order(test, text, lines):
    pos = 0
    for line in lines:
        i = text.find(line, pos)
        test.assertGreaterEqual(i, 0, "%r missing (in order) from:\n%s" % (line, text))
        pos = i + len(line)


def ping_bytes(token):
    return osc_message("/aoo/peer/ping", ",h", token)


def invite_bytes(src_id):
    return osc_message("/aoo/src/0/invite", ",ii", src_id, 1)


class StartUp(unittest.TestCase):
    def test_login_join_and_leave_bytes(self):
        fd, path = tempfile.mkstemp()
        os.write(fd, b"pw\nignored\n")
        os.close(fd)
        self.addCleanup(os.unlink, path)
        digest = hashlib.md5(b"pw").hexdigest().upper()

        # The first two discovery requests go unanswered.
        srv = fake_server(self, ignore_requests=2)
        prog = start_sender(self, srv, "-n", "ann", "-g", "band", "-P", path)
        conn = srv.accept(timeout=WAIT)
        login = conn.accept_login(timeout=WAIT)
        reqs = srv.wait_requests(3)
        self.assertEqual(len(reqs), 3)
        port = srv.program_addr()[1]
        token = login.args[6]
        self.assertEqual(login.raw, osc_message("/aoo/server/login", ",sssisih", "ann", digest,
                                                "127.0.0.1", port, "127.0.0.1", port, token))
        self.assertLess(token, 0)
        self.assertEqual(token & 0xFFFFFFFF, prog.pid)
        self.assertLess(abs(((token & ((1 << 63) - 1)) >> 32) - time.time()), 600)

        join = conn.accept_join(timeout=WAIT)
        self.assertEqual(join.raw, osc_message("/aoo/server/group/join", ",ssF", "band", digest))
        prog.wait_stderr("Sending invites to 0 existing peers\n", timeout=WAIT)
        conn.wait_keepalives(1, timeout=WAIT)

        prog.interrupt()
        leave = conn.expect("/aoo/server/group/leave", timeout=WAIT)
        self.assertEqual(leave.raw, osc_message("/aoo/server/group/leave", ",s", "band"))
        self.assertEqual(prog.wait(timeout=WAIT), 0)
        conn.wait_closed(timeout=WAIT)
        err = prog.stderr_text()
        assert_in_order(self, err, [
            "kl-send 1.2r1-windows (1 ch 16 kbps/ch 20ms frame stdin)\n",
            "UDP port: %d\n" % port,
            "Discovering public IP...\n",
            "Public address: 127.0.0.1:%d\n" % port,
            "Connecting to 127.0.0.1:%d\n" % srv.port,
            "Connected\n",
            "Login successful\n",
            "Joining group: band\n",
            "Joined group: band\n",
            "Sending invites to 0 existing peers\n",
            "\nSignal received, shutting down...\n",
        ])
        self.assertNotIn("pw", err.replace("UDP port", ""))
        self.assertNotIn(digest, err)

    def test_members_announced_during_the_join_wait(self):
        srv = fake_server(self)
        bob = fake_peer(self, "bob")
        carol = fake_peer(self, "carol")
        prog = start_sender(self, srv)
        conn = srv.accept(timeout=WAIT)
        token = conn.accept_login(timeout=WAIT).args[6]
        conn.accept_join(notices_before=[
            (DEFAULT_GROUP, "bob", HOST, bob.port, rec_token()),
            (DEFAULT_GROUP, "carol", HOST, carol.port, send_token()),
        ], timeout=WAIT)
        prog.wait_stderr("Sending invites to 1 existing peers\n", timeout=WAIT)
        got = [bob.recv(timeout=WAIT).raw for _ in range(4)]
        self.assertEqual(got, [ping_bytes(token), invite_bytes(101)] * 2)
        self.assertEqual(carol.recv_all(1.0), [])
        assert_in_order(self, prog.stderr_text(), [
            "Joining group: quoral\n",
            "Peer joined: bob (127.0.0.1:%d)\n" % bob.port,
            "Peer joined: carol (127.0.0.1:%d) [kl-send, ignoring]\n" % carol.port,
            "Joined group: quoral\n",
            "Sending invites to 1 existing peers\n",
        ])

    def test_messages_after_the_login_reply_in_one_read_are_skipped(self):
        srv = fake_server(self)
        bob = fake_peer(self, "bob")
        prog = start_sender(self, srv)
        conn = srv.accept(timeout=WAIT)
        conn.expect("/aoo/server/login", timeout=WAIT)
        conn.send_raw(slip_encode(login_reply_msg(True)) +
                      slip_encode(peer_join_msg(DEFAULT_GROUP, "bob", HOST, bob.port,
                                                rec_token())))
        conn.expect("/aoo/server/group/join", timeout=WAIT)
        conn.send_frame(join_reply_msg(DEFAULT_GROUP, True))
        prog.wait_stderr("Sending invites to 0 existing peers\n", timeout=WAIT)
        self.assertNotIn("Peer joined", prog.stderr_text())
        self.assertEqual(bob.recv_all(0.5), [])


class Refusals(unittest.TestCase):
    def test_refused_login_or_join_exits_1_without_timeout_line(self):
        cases = [
            ("login", "Login failed\n", "Login timeout"),
            ("join", "Failed to join group\n", "Group join timeout"),
        ]
        for step, line, absent in cases:
            with self.subTest(step=step):
                srv = fake_server(self)
                prog = start_sender(self, srv)
                conn = srv.accept(timeout=WAIT)
                conn.accept_login(ok=step != "login", timeout=WAIT)
                if step == "join":
                    conn.accept_join(ok=False, timeout=WAIT)
                self.assertEqual(prog.wait(timeout=WAIT), 1)
                err = prog.stderr_text()
                self.assertTrue(err.endswith(line), err)
                self.assertNotIn(absent, err)
                conn.wait_closed(timeout=WAIT)
                self.assertNotIn("/aoo/server/group/leave", [m.address for m in conn.received])

    def test_server_closing_during_the_login_wait(self):
        srv = fake_server(self)
        prog = start_sender(self, srv)
        conn = srv.accept(timeout=WAIT)
        conn.expect("/aoo/server/login", timeout=WAIT)
        conn.close()
        self.assertEqual(prog.wait(timeout=WAIT), 1)
        self.assertTrue(prog.stderr_text().endswith("Server closed connection\n"))


class ServerLoss(unittest.TestCase):
    def test_server_gone_while_running_ends_with_status_0(self):
        srv, conn, prog, _, _ = joined_sender(self)
        # Half-close: the sender sees the end of the stream, and its group
        # leave can still be read here.
        conn.sock.shutdown(socket.SHUT_WR)
        prog.wait_stderr("Server disconnected\n", timeout=WAIT)
        self.assertEqual(prog.wait(timeout=WAIT), 0)
        conn.expect("/aoo/server/group/leave", timeout=WAIT)
        self.assertNotIn("Signal received", prog.stderr_text())


if __name__ == "__main__":
    unittest.main()
