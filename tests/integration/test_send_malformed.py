"""kl-send under bulk malformed input on the server stream and on its
datagram socket: random bytes, every truncation of valid messages, strings
without their NUL, oversized frames and datagrams. It must keep running,
drop all of it, and still answer a ping and a member notice afterwards."""

import random
import unittest

from klfake import (DEFAULT_GROUP, HOST, codec_settings, format_msg, invite_msg,
                    join_reply_msg, login_reply_msg, osc_int, osc_raw, osc_str, peer_join_msg,
                    peer_leave_msg, peer_ping_msg, rec_token, send_token, slip_encode,
                    uninvite_msg)
from test_send_group import WAIT, fake_peer, joined_sender, ping_bytes


def truncations(msgs):
    for m in msgs:
        for n in range(len(m)):
            yield m[:n]


class MalformedInput(unittest.TestCase):
    def test_server_stream_and_datagrams(self):
        rng = random.Random(1234)
        srv, conn, prog, (bob,), token = joined_sender(self, [("bob", rec_token())])
        stranger = fake_peer(self, "stranger")
        stranger.target = srv.program_addr()

        # ---- server stream
        server_valid = [
            login_reply_msg(True),
            join_reply_msg(DEFAULT_GROUP, True),
            peer_join_msg(DEFAULT_GROUP, "mallory", HOST, 4000, rec_token() ^ 2),
            peer_leave_msg(DEFAULT_GROUP, "bob"),
        ]
        frames = [slip_encode(t) for t in truncations(server_valid)]
        frames += [
            slip_encode(osc_str("/aoo/client/peer/join", nul=False) + b",sss"),
            slip_encode(osc_raw("/aoo/client/peer/leave", ",ss", osc_str("g"),
                                osc_str("bob", nul=False)[:3])),
            slip_encode(osc_raw("/aoo/client/login", ",i")),
            slip_encode(osc_raw("/aoo/client/group/join", ",si", osc_str("quoral"))),
            # Notices that parse but break the table's preconditions.
            slip_encode(peer_join_msg(DEFAULT_GROUP, "", HOST, 4000, 5)),
            slip_encode(peer_join_msg(DEFAULT_GROUP, "p0", HOST, 0, 5)),
            slip_encode(peer_join_msg(DEFAULT_GROUP, "p1", HOST, 70000, 5)),
            slip_encode(peer_join_msg(DEFAULT_GROUP, "t0", HOST, 4000, 0)),
            slip_encode(peer_join_msg(DEFAULT_GROUP, "noip", "", 4000, 5)),
            slip_encode(b"/aoo/client/peer/join\0\0\0" + bytes(3000)),  # over 2048
            b"\xc0\xdb\xc0\xdb\xdb\xdb",  # stray escapes
        ]
        for _ in range(200):
            frames.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))))
        rng.shuffle(frames)
        for f in frames:
            conn.send_raw(f)
        conn.send_raw(b"\xc0")  # ends whatever partial frame the noise left

        # ---- datagrams, from a member and from a stranger
        peer_valid = [
            invite_msg(3, 9),
            uninvite_msg(3, 9),
            format_msg(101, 55, 77, settings=codec_settings()),
            peer_ping_msg(rec_token()),
            peer_ping_msg(send_token()),
        ]
        datagrams = [t for t in truncations(peer_valid) if t]
        datagrams += [
            osc_str("/aoo/src/0/invite", nul=False),
            osc_raw("/aoo/src/0/invite", b",ii\0" + b"\0\0"),
            osc_raw("/aoo/sink/1/format", ",i"),
            osc_raw("/aoo/peer/ping", ",h", b"\0\0\0"),
            osc_str("/aoo/peer/ping", nul=False) + osc_int(1),
            b"\0\0\0",
        ]
        for _ in range(200):
            datagrams.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
        for d in datagrams:
            stranger.send_raw(d)
            bob.send_raw(d)

        # ---- still alive and still parsing
        stranger.drain()
        stranger.recv_all(1.0)
        stranger.peer_ping(rec_token())
        self.assertEqual(stranger.expect("/aoo/peer/ping", WAIT).raw, ping_bytes(token))
        eve = fake_peer(self, "eve")
        conn.peer_join(DEFAULT_GROUP, "eve", HOST, eve.port, rec_token() ^ 3)
        eve.expect("/aoo/src/0/invite", WAIT)

        # Larger than any datagram the protocol allows: dropped whole, even
        # though it starts like a ping (a stranger's ping is always answered).
        stranger.send_raw(peer_ping_msg(rec_token()) + bytes(2000))
        self.assertEqual(stranger.recv_all(1.0), [])

        self.assertTrue(prog.running())
        err = prog.stderr_text()
        self.assertNotIn("ASSERT FAILED", err)
        for nick in ("mallory", "p0", "p1", "t0", "noip"):
            self.assertNotIn("Peer joined: %s " % nick, err)
        self.assertNotIn("Login failed", err)
        self.assertNotIn("Failed to join group", err)

        prog.interrupt()
        self.assertEqual(prog.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    unittest.main()
