// kl-send's control side in-process: the maintenance pass driven with chosen
// clock values (re-invites, time-outs, uninvite sweeps, keep-alive loss), and
// the two message handlers fed truncated and random input from exact-size
// buffers, so that any read past the end shows up under AddressSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "control.h"

namespace {

constexpr int64_t T0 = 1700000000;

// A sender state with a datagram socket, a stream socket pair standing for
// the server, and one member "bob" on a loopback socket of its own.
struct control_fixture {
    // state must stay declared after f: members are initialised in declaration order, so f.state
    // already exists when it is copied here.
    state_fixture f;
    client_state* state = f.state;
    int server_end = -1;
    int bob_sock = -1;
    sockaddr_in bob_addr{};

    control_fixture() {
        // This is the socket the sender uses for datagrams to members; bob gets a separate
        // loopback socket below, so everything sent to him can be read back.
        state->udp_sock = udp_loopback_socket(nullptr);
        int sv[2];
        // state->tcp_sock stands for the link to the server and server_end is the far side the
        // test reads. If socketpair fails, server_end stays -1 and tcp_sock keeps the fixture's
        // value.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            state->tcp_sock = sv[0];
            server_end = sv[1];
        }
        bob_sock = udp_loopback_socket(&bob_addr);
    }
    // server_end is closed only when still open, because LostServerStopsTheRun closes it itself
    // and sets it to -1.
    ~control_fixture() {
        close(bob_sock);
        if (server_end >= 0) {
            close(server_end);
        }
        if (state->tcp_sock >= 0) {
            close(state->tcp_sock);
        }
    }

    // The row is added with peers_lock held. The port goes in host order, hence ntohs. The row
    // pointer may be nullptr, which the first test asserts against.
    peer_entry* add_bob(int64_t token = 42) {
        pthread_mutex_lock(&state->peers_lock);
        peer_entry* row =
            add_peer_locked(state, "bob", "127.0.0.1", ntohs(bob_addr.sin_port), token);
        pthread_mutex_unlock(&state->peers_lock);
        return row;
    }

    // Addresses of every datagram waiting for bob (all sends are done by the
    // time the call under test returns).
    std::vector<std::string> bob_received() {
        std::vector<std::string> out;
        for (;;) {
            // The loop ends at the first empty result from udp_recv, so it drains whatever
            // datagrams are waiting.
            bytes d = udp_recv(bob_sock, 50);
            if (d.empty()) {
                return out;
            }
            // strnlen stops at the first NUL, so only the OSC address is kept. For example,
            // "/aoo/peer/ping\0\0,h..." becomes "/aoo/peer/ping".
            out.push_back(std::string((const char*)d.data(),
                                      strnlen((const char*)d.data(), d.size())));
        }
    }

    int keepalives() {
        uint8_t buf[64];
        // MSG_DONTWAIT makes recv return at once. With nothing waiting, n is -1, the loop does not
        // run, and the count is 0. Each 0xC0 byte counts as one keep-alive.
        ssize_t n = recv(server_end, buf, sizeof(buf), MSG_DONTWAIT);
        int count = 0;
        for (ssize_t i = 0; i < n; i++) {
            count += buf[i] == 0xC0;
        }
        return count;
    }

    // Asserts that the pass returns 0 and hands back everything it logged, so tests can compare
    // the log exactly.
    std::string pass(int64_t now) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(server_maintenance_pass(state, now), 0);
        return testing::internal::GetCapturedStderr();
    }
};

// This is what a re-invited member receives: a ping, then an invitation for source 0, in that
// order.
const std::vector<std::string> INVITE = {"/aoo/peer/ping", "/aoo/src/0/invite"};
const std::vector<std::string> NOTHING = {};

TEST(ControlMaintenance, PendingMemberIsReinvitedTwiceThenLeftAlone) {
    control_fixture c;
    peer_entry* row = c.add_bob();
    ASSERT_NE(row, nullptr);
    row->invite_time = T0;
    row->invite_count = 1;  // the invitation at its join
    // With the last sweep at T0, no uninvite sweep falls inside the steps, which end at T0+60.
    c.state->last_uninvite_sweep = T0;

    struct step {
        int64_t at;
        std::vector<std::string> sent;
    };
    // Re-invites come 2 s and 4 s after the join invitation and at no other step. invite_count
    // goes 1, 2, 3 and then stays, so nothing is sent at 7 or 60.
    const step steps[] = {
        {T0 + 1, NOTHING}, {T0 + 2, INVITE},  {T0 + 3, NOTHING},
        {T0 + 4, INVITE},  {T0 + 7, NOTHING}, {T0 + 60, NOTHING},
    };
    for (const step& s : steps) {
        EXPECT_EQ(c.pass(s.at), "") << s.at - T0;
        EXPECT_EQ(c.bob_received(), s.sent) << s.at - T0;
        // Every pass sends exactly one keep-alive to the server, even one that sends nothing to
        // bob.
        EXPECT_EQ(c.keepalives(), 1);
    }
    EXPECT_EQ(c.state->peers.items[0].invite_count, 3);
    EXPECT_EQ(c.state->peers.count, 1);
}

TEST(ControlMaintenance, OtherSendersAreNeverInvited) {
    control_fixture c;
    // A negative token together with is_kl_send marks another sender. The debug summary counts it
    // as neither connected nor pending, and no invite is sent.
    peer_entry* row = c.add_bob(-42);
    row->is_kl_send = 1;
    row->invite_time = T0;
    c.state->debug = true;
    EXPECT_EQ(c.pass(T0 + 10), "maintenance: 1 peers (0 connected, 0 pending)\n");
    EXPECT_EQ(c.bob_received(), NOTHING);
}

TEST(ControlMaintenance, ConnectedMemberTimesOutAfterMoreThan300s) {
    control_fixture c;
    peer_entry* row = c.add_bob();
    row->connected = 1;
    row->streaming = 1;
    row->format_sent = 1;
    row->sink_id = 7;
    row->salt = 99;
    row->last_seen = T0;
    // The sweep time is set so that none of the passes below, at T0+300 to T0+304, is 300 s past
    // it.
    c.state->last_uninvite_sweep = T0 + 300;
    c.state->debug = true;

    // At exactly 300 s of silence bob is kept and pinged at his sink_id; one second later he is
    // pinged and then removed.
    EXPECT_EQ(c.pass(T0 + 300), "maintenance: 1 peers (1 connected, 0 pending)\n");
    EXPECT_EQ(c.bob_received(), std::vector<std::string>{"/aoo/sink/7/ping"});
    EXPECT_EQ(c.state->peers.count, 1);

    // The pass pings before it looks at the silence.
    EXPECT_EQ(c.pass(T0 + 301),
              "maintenance: 1 peers (1 connected, 0 pending)\n"
              "Peer bob timed out\n");
    EXPECT_EQ(c.bob_received(), std::vector<std::string>{"/aoo/sink/7/ping"});
    EXPECT_EQ(c.state->peers.count, 0);
    // Once bob is removed, the summary counts zero and nothing more is sent to him.
    EXPECT_EQ(c.pass(T0 + 304), "maintenance: 0 peers (0 connected, 0 pending)\n");
    EXPECT_EQ(c.bob_received(), NOTHING);
}

TEST(ControlMaintenance, MembersSourceIsUninvitedOnceThenEverySweep) {
    control_fixture c;
    peer_entry* row = c.add_bob();
    row->connected = 1;
    row->src_id = 7;
    row->remote_source_id = 55;
    const std::string line = "kl-send: uninviting peer bob (remote_source_id=55)\n";
    const std::vector<std::string> uninvite = {"/aoo/src/55/uninvite"};

    // The first pass also sweeps (last_uninvite_sweep starts at 0).
    EXPECT_EQ(c.pass(T0), line + line);
    // Both uninvites use remote_source_id 55, not src_id 7. One is the first uninvite and the
    // other comes from the sweep.
    EXPECT_EQ(c.bob_received(), (std::vector<std::string>{uninvite[0], uninvite[0]}));
    // Between sweeps a connected member's source gets no further uninvite.
    EXPECT_EQ(c.pass(T0 + 3), "");
    EXPECT_EQ(c.pass(T0 + 299), "");
    EXPECT_EQ(c.bob_received(), NOTHING);
    // The sweep repeats exactly 300 s after the previous one and records its time.
    EXPECT_EQ(c.pass(T0 + 300), line);
    EXPECT_EQ(c.bob_received(), uninvite);
    EXPECT_EQ(c.state->last_uninvite_sweep, T0 + 300);
}

TEST(ControlMaintenance, LostServerStopsTheRun) {
    control_fixture c;
    // Closing the far end is what the pass detects as a lost server. server_end is set to -1 so
    // the destructor does not close it again.
    close(c.server_end);
    c.server_end = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(server_maintenance_pass(c.state, T0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Server connection lost\n");
    EXPECT_FALSE(c.state->running.load());
}

// Valid messages whose every truncation must be dropped without effect.
std::vector<bytes> server_messages() {
    // Each literal is an OSC message: the address and type tags are each NUL-padded to a multiple
    // of four, followed by big-endian arguments.
    return {
        wire("/aoo/client/login\0\0\0,i\0\0\0\0\0\1"),
        wire("/aoo/client/group/join\0\0,si\0quoral\0\0\0\0\0\1"),
        wire("/aoo/client/peer/join\0\0\0,sssisih\0\0\0\0quoral\0\0carl\0\0\0\0"
             "127.0.0.1\0\0\0"
             "\0\0\x1f\x40"
             "127\0"
             "\0\0\x1f\x40"
             "\0\0\0\0\0\0\0\x09"),
        wire("/aoo/client/peer/leave\0\0,ss\0quoral\0\0bob\0"),
    };
}

// The two pings differ only in the top byte of their 64-bit argument; 0x80 sets its sign bit.
std::vector<bytes> peer_datagrams() {
    return {
        wire("/aoo/src/3/invite\0\0\0,ii\0\0\0\0\x09\0\0\0\1"),
        wire("/aoo/src/3/uninvite\0,i\0\0\0\0\0\x09"),
        wire("/aoo/sink/7/format\0\0,iiiiiisb\0\0\0\0\0\0\x37"),
        wire("/aoo/peer/ping\0\0,h\0\0\0\0\0\0\0\0\0\x05"),
        wire("/aoo/peer/ping\0\0,h\0\0\x80\0\0\0\0\0\0\x05"),
    };
}

// Copies into a heap block of exactly len bytes, so a read past it is caught.
template <typename F>
void with_exact_copy(const uint8_t* data, size_t len, F fn) {
    // malloc(1) for a zero length keeps the pointer valid; memcpy then copies nothing and fn sees
    // a length of 0.
    uint8_t* p = (uint8_t*)malloc(len == 0 ? 1 : len);
    memcpy(p, data, len);
    fn(p, (int32_t)len);
    free(p);
}

TEST(ControlMalformed, TruncatedServerMessagesHaveNoEffect) {
    control_fixture c;
    c.add_bob();
    testing::internal::CaptureStderr();
    for (const bytes& m : server_messages()) {
        // len stops short of m.size(): only strict truncations are fed in, since the whole message
        // would take effect.
        for (size_t len = 0; len < m.size(); len++) {
            with_exact_copy(m.data(), len, [&](const uint8_t* p, int32_t n) {
                process_tcp_message(c.state, p, n);
            });
        }
    }
    // Nothing is logged, no flag is set, and bob is still the only peer, even though the leave
    // message names him.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(c.state->logged_in.load());
    EXPECT_FALSE(c.state->group_joined.load());
    EXPECT_TRUE(c.state->running.load());
    EXPECT_EQ(c.state->peers.count, 1);
}

TEST(ControlMalformed, TruncatedAndRandomInputIsSafe) {
    control_fixture c;
    c.add_bob();
    sockaddr_in stranger;
    // A loopback address on port 9 that is not a member, so each datagram is tried from a member
    // and from a stranger.
    make_ipv4_addr(&stranger, "127.0.0.1", 9);
    const sockaddr_in* origins[] = {&c.bob_addr, &stranger};
    testing::internal::CaptureStderr();
    for (const sockaddr_in* from : origins) {
        for (const bytes& m : peer_datagrams()) {
            // Here the full datagram is included as well. The test only checks that nothing reads
            // past the buffer and that the run continues.
            for (size_t len = 0; len <= m.size(); len++) {
                with_exact_copy(m.data(), len, [&](const uint8_t* p, int32_t n) {
                    handle_udp_message(c.state, p, n, from);
                });
            }
        }
    }
    const std::vector<bytes> prefixes = peer_datagrams();
    // A fixed seed makes the same 3000 inputs repeat on every run.
    srand(7);
    uint8_t buf[256];
    for (int i = 0; i < 3000; i++) {
        // The length is 0 to 255, so an empty buffer is among the cases.
        size_t len = (size_t)(rand() % (int)sizeof(buf));
        for (size_t k = 0; k < len; k++) {
            buf[k] = (uint8_t)rand();
        }
        // Half of them start with a real address, so the argument parsing
        // is reached and not just the address check.
        const bytes& prefix = prefixes[(size_t)i % prefixes.size()];
        // Odd i keep up to 20 bytes of a real datagram, cycling through the five, and go out from
        // the stranger (origins[1]). Even i are fully random and come from bob.
        size_t keep = (i & 1) ? std::min(len, (size_t)20) : 0;
        memcpy(buf, prefix.data(), std::min(keep, prefix.size()));
        with_exact_copy(buf, len, [&](const uint8_t* p, int32_t n) {
            handle_udp_message(c.state, p, n, origins[i % 2]);
            // The same bytes are fed to the server handler too.
            process_tcp_message(c.state, p, n);
        });
    }
    // Captured output is discarded, and bob's socket is drained of any replies; only the running
    // flag is checked.
    testing::internal::GetCapturedStderr();
    c.bob_received();
    EXPECT_TRUE(c.state->running.load());
}

}  // namespace
