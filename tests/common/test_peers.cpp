// Peer table operations and the four per-peer sends.
#include "peers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <string>
#include <thread>

#include "common/helpers.h"
#include "protocol.h"

namespace {

// Joins the names in table order and marks inactive rows with "(off)", so one string compare
// checks both order and activity.
std::string row_names(const client_state* s) {
    std::string out;
    for (int32_t i = 0; i < s->peers.count; i++) {
        out += (i > 0 ? "," : "") + std::string(s->peers.items[i].name);
        if (!s->peers.items[i].active) {
            out += "(off)";
        }
    }
    return out;
}

peer_entry* add(client_state* s, const char* name, int64_t token, int32_t port = 4000,
                const char* ip = "10.0.0.2") {
    return add_peer_locked(s, name, ip, port, token);
}

TEST(PeerTable, NewRowFields) {
    state_fixture f;
    // 70 characters go in and 63 are kept, the name buffer's size less its terminator.
    const std::string long_name(70, 'z');
    peer_entry* row = add(f.state, long_name.c_str(), 77, 4000, "10.1.2.3");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row->name), std::string(63, 'z'));
    EXPECT_EQ(row->token, 77);
    EXPECT_EQ(row->src_id, 101);
    EXPECT_EQ(row->active, 1);
    EXPECT_EQ(row->seq, 0);
    EXPECT_EQ(row->sink_id, 0);
    EXPECT_EQ(row->addr.sin_family, AF_INET);
    EXPECT_EQ(row->addr.sin_port, htons(4000));
    EXPECT_EQ(row->addr.sin_addr.s_addr, inet_addr("10.1.2.3"));

    // A text that is no dotted address still makes a row, at 0.0.0.0.
    row = add(f.state, "odd", 78, 4000, "not-an-ip");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->addr.sin_addr.s_addr, 0u);
    EXPECT_EQ(f.state->peers.count, 2);
}

TEST(PeerTable, OwnAndKnownTokens) {
    state_fixture f;
    // A token equal to the state's own token is refused with nullptr and makes no row.
    EXPECT_EQ(add(f.state, "me", f.state->token), nullptr);
    EXPECT_EQ(f.state->peers.count, 0);

    peer_entry* first = add(f.state, "bob", 77, 4000, "10.0.0.2");
    ASSERT_NE(first, nullptr);
    // A known token returns the existing row unchanged. The new name, port and address are
    // ignored, and no second row is made.
    peer_entry* again = add(f.state, "robert", 77, 5000, "10.0.0.9");
    EXPECT_EQ(again, first);
    EXPECT_STREQ(again->name, "bob");
    EXPECT_EQ(again->addr.sin_port, htons(4000));
    EXPECT_EQ(f.state->peers.count, 1);
    EXPECT_EQ(f.state->next_id, 101);
}

TEST(PeerTable, FullTableAndReuseOfAnInactiveRow) {
    state_fixture f;
    char name[16];
    // Fills all PEER_CAPACITY rows; the log line below shows that capacity as 64.
    for (int i = 0; i < PEER_CAPACITY; i++) {
        snprintf(name, sizeof(name), "p%d", i);
        ASSERT_NE(add(f.state, name, 1000 + i), nullptr);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(add(f.state, "late", 5000), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Peer list full (64), ignoring late\n");
    EXPECT_EQ(f.state->peers.count, 64);

    f.state->peers.items[10].active = 0;  // as the sender's time-out leaves it
    peer_entry* row = add(f.state, "late", 5000);
    EXPECT_EQ(row, &f.state->peers.items[10]);
    EXPECT_STREQ(row->name, "late");
    // The reused row gets a fresh id, not its old 111: the 64 rows took 101 to 164, so the next id
    // is 165.
    EXPECT_EQ(row->src_id, 165);
    EXPECT_EQ(f.state->peers.count, 64);
}

TEST(PeerTable, RemoveAndCompact) {
    state_fixture f;
    // Duplicate names are allowed because the tokens differ.
    add(f.state, "bob", 1);
    add(f.state, "amy", 2);
    add(f.state, "bob", 3);
    add(f.state, "cid", 4);

    testing::internal::CaptureStderr();
    // Unknown names and prefixes change nothing and log nothing.
    remove_peer_locked(f.state, "nobody");
    remove_peer_locked(f.state, "bo");  // exact names only
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(row_names(f.state), "bob,amy,bob,cid");

    testing::internal::CaptureStderr();
    // Only the first active row with the name goes, with one log line. The rows after it keep
    // their order.
    remove_peer_locked(f.state, "bob");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Removed peer: bob\n");
    EXPECT_EQ(row_names(f.state), "amy,bob,cid");
    EXPECT_EQ(f.state->peers.items[1].token, 3);  // the second bob stayed

    // An inactive row is skipped by a removal and dropped by the compaction.
    f.state->peers.items[0].active = 0;
    testing::internal::CaptureStderr();
    remove_peer_locked(f.state, "amy");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(row_names(f.state), "amy(off),bob,cid");
    peer_list_compact(&f.state->peers);
    EXPECT_EQ(row_names(f.state), "bob,cid");
    EXPECT_EQ(f.state->peers.items[1].token, 4);

    // With every row inactive, compaction leaves an empty table.
    for (int i = 0; i < f.state->peers.count; i++) {
        f.state->peers.items[i].active = 0;
    }
    peer_list_compact(&f.state->peers);
    EXPECT_EQ(f.state->peers.count, 0);
}

TEST(PeerTable, IdsAreNeverReused) {
    state_fixture f;
    EXPECT_EQ(add(f.state, "a", 1)->src_id, 101);
    EXPECT_EQ(add(f.state, "b", 2)->src_id, 102);
    EXPECT_EQ(add(f.state, "c", 3)->src_id, 103);
    // The removal log lines are captured only to keep them out of the test output.
    testing::internal::CaptureStderr();
    remove_peer_locked(f.state, "c");
    remove_peer_locked(f.state, "a");
    testing::internal::GetCapturedStderr();
    // After ids 103 and 101 were freed, a re-added name still takes the next id, 104.
    EXPECT_EQ(add(f.state, "a", 1)->src_id, 104);
}

// A match needs the same address and port on an active row.
TEST(PeerTable, FindByAddress) {
    state_fixture f;
    add(f.state, "left", 1, 4000, "192.0.2.1");
    add(f.state, "right", 2, 4001, "192.0.2.1");
    add(f.state, "gone", 3, 4002, "192.0.2.1");
    f.state->peers.items[2].active = 0;

    struct row {
        int port;
        const char* ip;
        const char* expected;
    };
    const row rows[] = {
        {4000, "192.0.2.1", "left"},
        {4001, "192.0.2.1", "right"},
        {4002, "192.0.2.1", nullptr},  // inactive
        {4000, "192.0.2.2", nullptr},
        {4003, "192.0.2.1", nullptr},
    };
    for (const row& r : rows) {
        sockaddr_in a;
        make_ipv4_addr(&a, r.ip, r.port);
        peer_entry* found = find_peer_by_addr_locked(f.state, &a);
        if (r.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << r.ip << ":" << r.port;
        } else {
            ASSERT_NE(found, nullptr) << r.ip << ":" << r.port;
            EXPECT_STREQ(found->name, r.expected);
        }
    }
}

std::string regex_quote(const std::string& text) {
    // Escapes regular-expression metacharacters, so a condition text can be matched literally
    // inside a death-test pattern. The $& in the replacement puts each matched character back
    // after a backslash.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(PeerTableDeathTest, BrokenPreconditionsAbortWithTheirCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* name;
        const char* ip;
        int32_t port;
        int64_t token;
        const char* condition;
    };
    // Each row breaks one precondition of add_peer_locked. The abort message must quote that
    // condition followed by "at peers:" and a number.
    const row rows[] = {
        {"", "1.2.3.4", 4000, 1, "name != NULL && name[0] != '\\0'"},
        {nullptr, "1.2.3.4", 4000, 1, "name != NULL && name[0] != '\\0'"},
        {"a", "", 4000, 1, "ip != NULL && ip[0] != '\\0'"},
        {"a", "1.2.3.4", 0, 1, "port > 0 && port < 65536"},
        {"a", "1.2.3.4", 65536, 1, "port > 0 && port < 65536"},
        {"a", "1.2.3.4", 4000, 0, "token != 0"},
    };
    for (const row& r : rows) {
        state_fixture f;
        EXPECT_DEATH(add_peer_locked(f.state, r.name, r.ip, r.port, r.token),
                     "ASSERT FAILED: " + regex_quote(r.condition) + " at peers:[0-9]+")
            << r.condition;
    }
    state_fixture f;
    sockaddr_in a;
    make_ipv4_addr(&a, "1.2.3.4", 1);
    // A negative count trips the count check. After the destroy, with count 0, the test expects
    // the items-pointer check to trip instead.
    f.state->peers.count = -1;
    EXPECT_DEATH(find_peer_by_addr_locked(f.state, &a),
                 "ASSERT FAILED: state->peers.count >= 0 at peers:");
    f.state->peers.count = 0;
    peer_list_destroy(&f.state->peers);
    EXPECT_DEATH(find_peer_by_addr_locked(f.state, &a),
                 "ASSERT FAILED: state->peers.items != NULL at peers:");
}

TEST(PeerRow, SaltIsNeverZero) {
    // Choose the token so that the first draw of rand() would make salt 0:
    // the salt must then come from the second draw.
    peer_entry row;
    memset(&row, 0, sizeof(row));
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; attempt++) {
        // Seeding twice with the same value lets the test know the two numbers that generate_salt
        // will draw.
        srand(7);
        uint32_t r1 = (uint32_t)rand();
        uint32_t r2 = (uint32_t)rand();
        int64_t now = time_now_sec();
        // The token's low 32 bits are set to now ^ r1, so now ^ token ^ r1 is 0 and the first draw
        // would give a zero salt. The high bits keep the token non-zero.
        row.token = (int64_t)(0x7000000000000000ULL | (uint32_t)((uint32_t)now ^ r1));
        srand(7);
        int32_t salt = generate_salt(&row);
        // If the second changed between building the token and drawing the salt, the expected
        // value no longer holds; the test retries up to five times.
        if (time_now_sec() != now) {
            continue;  // the second turned over; the arithmetic no longer holds
        }
        EXPECT_NE(salt, 0);
        EXPECT_EQ((uint32_t)salt, (uint32_t)now ^ (uint32_t)row.token ^ r2);
        checked = true;
    }
    EXPECT_TRUE(checked);
    // Tokens 1 to 1000 with unseeded draws must also never give a zero salt.
    for (int i = 0; i < 1000; i++) {
        row.token = i + 1;
        EXPECT_NE(generate_salt(&row), 0);
    }
}

TEST(PeerRow, SequenceNumbers) {
    peer_entry row;
    memset(&row, 0, sizeof(row));
    // peer_seq_next returns the current value and then increments it; peer_seq_reset sets it back
    // to 0.
    EXPECT_EQ(peer_seq_next(&row), 0);
    EXPECT_EQ(peer_seq_next(&row), 1);
    peer_seq_reset(&row);
    EXPECT_EQ(peer_seq_next(&row), 0);

    peer_seq_reset(&row);
    auto bump = [&] {
        for (int i = 0; i < 20000; i++) {
            peer_seq_next(&row);
        }
    };
    // Two threads of 20000 increments each must total exactly 40000, so no increment may be lost.
    std::thread a(bump);
    std::thread b(bump);
    a.join();
    b.join();
    EXPECT_EQ(row.seq, 40000);

    // At INT32_MAX the value is returned and the counter wraps to INT32_MIN.
    row.seq = INT32_MAX;
    EXPECT_EQ(peer_seq_next(&row), INT32_MAX);
    EXPECT_EQ(row.seq, INT32_MIN);  // wraps, no overflow trap
}

// ---- Sends over loopback ----------------------------------------------------

struct send_fixture : state_fixture {
    int receiver;
    peer_entry row;

    send_fixture() {
        // The state's own sending socket, which the fixture's destructor closes.
        state->udp_sock = udp_loopback_socket(nullptr);
        memset(&row, 0, sizeof(row));
        // The receiving socket's address becomes the peer row's address, so every peer send lands
        // on it.
        receiver = udp_loopback_socket(&row.addr);
        snprintf(row.name, sizeof(row.name), "bob");
        row.src_id = 101;
        state->channels = 1;
        state->frame_size = 960;
        // These state values are set before any send, so the send and the test's own
        // build_format_msg see the same values.
        state->recv_bitrate = 16000;
    }
    ~send_fixture() {
        close(receiver);
    }

    bytes next() {
        // Waits up to 3 s and returns an empty vector on time-out, which fails any comparison with
        // an expected message.
        return udp_recv(receiver, 3000);
    }

    // Datagrams from one socket to another over loopback keep their order, so
    // a marker arriving first proves that nothing was sent before it.
    void expect_nothing_sent(const char* what) {
        const uint8_t marker[4] = {'m', 'r', 'k', 0};
        udp_send_to(state, &row.addr, marker, 4);
        EXPECT_EQ(next(), bytes(marker, marker + 4)) << what;
    }
};

bytes built(int32_t n, const uint8_t* buf) {
    return bytes(buf, buf + n);
}

TEST(PeerSends, Invite) {
    send_fixture f;
    uint8_t ping[28], invite[32];
    send_invite_to_peer(f.state, &f.row);
    // The peer ping built from the state's own token must arrive before the invite built from
    // source id 101.
    EXPECT_EQ(f.next(), built(build_peer_ping_msg(f.state->token, ping), ping));
    EXPECT_EQ(f.next(), built(build_invite_msg(101, invite), invite));
    f.expect_nothing_sent("after the invite");
}

// Each send skips a row that lacks one of its ids (or the salt); otherwise it
// sends its one message and logs its line.
TEST(PeerSends, SkipRulesAndMessages) {
    typedef void (*send_fn)(client_state*, const peer_entry*);
    struct row {
        const char* what;
        send_fn send;
        int32_t sink_id, src_id, salt, remote_source_id;
        bool sent;
        const char* log;
    };
    // Format needs a sink id and a salt, the source ping needs a sink id and a source id, and
    // uninvite needs a remote source id and a source id. Only format and uninvite log a line.
    const row rows[] = {
        {"format, salt 0", send_format_to_peer, 7, 101, 0, 0, false, ""},
        {"format, sink 0", send_format_to_peer, 0, 101, 99, 0, false, ""},
        {"format", send_format_to_peer, 7, 101, 99, 0, true,
         "Sent format to bob (sink=7 src=101 salt=99)\n"},
        {"source ping, sink 0", send_source_ping, 0, 101, 99, 0, false, ""},
        {"source ping, source 0", send_source_ping, 7, 0, 99, 0, false, ""},
        {"source ping", send_source_ping, 7, 101, 99, 0, true, ""},
        {"uninvite, remote source 0", send_uninvite_to_peer, 7, 101, 99, 0, false, ""},
        {"uninvite, source 0", send_uninvite_to_peer, 7, 0, 99, 5, false, ""},
        {"uninvite", send_uninvite_to_peer, 7, 101, 99, 5, true,
         "kl-send: uninviting peer bob (remote_source_id=5)\n"},
    };
    for (const row& r : rows) {
        send_fixture f;
        f.row.sink_id = r.sink_id;
        f.row.src_id = r.src_id;
        f.row.salt = r.salt;
        f.row.remote_source_id = r.remote_source_id;
        testing::internal::CaptureStderr();
        r.send(f.state, &f.row);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.log) << r.what;
        if (r.sent) {
            uint8_t msg[96];
            bytes got = f.next();
            // Which builder produces the expected bytes is chosen by comparing the function
            // pointers.
            if (r.send == send_format_to_peer) {
                EXPECT_EQ(got, built(build_format_msg(f.state, 7, 101, 99, msg), msg));
            } else if (r.send == send_uninvite_to_peer) {
                EXPECT_EQ(got, built(build_uninvite_msg(5, 101, msg), msg));
            } else {
                // The time tag changes; the rest is fixed.
                ASSERT_EQ(got.size(), 36u);
                EXPECT_EQ(bytes(got.begin(), got.begin() + 28),
                          wire("/aoo/sink/7/ping\0\0\0\0,it\0\0\0\0\x65"));
            }
        }
        // The marker must come next after every row, skipped or sent, so no extra datagram went
        // out.
        f.expect_nothing_sent(r.what);
    }
}

}  // namespace
