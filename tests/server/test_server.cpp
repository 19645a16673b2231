// Message handling of kl-server without sockets: stream bytes go in through
// server_client_feed, and what the server queued for each client is decoded
// from its output queue.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "protocol.h"
#include "server.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Default password for logins and joins; tests that need groups with different passwords pass
// other strings to build_join instead.
const char* DIGEST = "D41D8CD98F00B204E9800998ECF8427E";

// A login as the programs send it, with every field open to change.
struct login_fields {
    std::string nick = "bob";
    std::string password = DIGEST;
    std::string public_ip = "203.0.113.7";
    int32_t public_port = 40000;
    std::string local_ip = "192.168.1.20";
    int32_t local_port = 50000;
    // Callers override this, because login_refused_for_token_in_use_and_second_login shows that a
    // token already held by another open client is refused.
    int64_t token = 0x1234567800000001LL;
    // The tag string must match the payload that build_login writes: three strings, an int, a
    // string, an int and an int64. login_results edits only this field to check that the server
    // compares the tags exactly.
    std::string tags = ",sssisih";
};

// The fields are written in a fixed order whatever f.tags says, so a changed tag string gives a
// message whose tags disagree with its payload. Each osc_write_* returns the bytes it wrote, so n
// is always the next write offset.
bytes build_login(const login_fields& f) {
    uint8_t b[1024];
    int32_t n = osc_write_string(b, "/aoo/server/login");
    n += osc_write_string(b + n, f.tags.c_str());
    n += osc_write_string(b + n, f.nick.c_str());
    n += osc_write_string(b + n, f.password.c_str());
    n += osc_write_string(b + n, f.public_ip.c_str());
    n += osc_write_int32(b + n, f.public_port);
    n += osc_write_string(b + n, f.local_ip.c_str());
    n += osc_write_int32(b + n, f.local_port);
    n += osc_write_int64(b + n, f.token);
    return bytes(b, b + n);
}

// The third tag, F, is an OSC false and carries no payload bytes, so only the group and password
// strings follow it.
bytes build_join(const std::string& group, const std::string& password = DIGEST) {
    uint8_t b[512];
    int32_t n = osc_write_string(b, "/aoo/server/group/join");
    n += osc_write_string(b + n, ",ssF");
    n += osc_write_string(b + n, group.c_str());
    n += osc_write_string(b + n, password.c_str());
    return bytes(b, b + n);
}

bytes build_leave(const std::string& group) {
    uint8_t b[512];
    int32_t n = osc_write_string(b, "/aoo/server/group/leave");
    n += osc_write_string(b + n, ",s");
    n += osc_write_string(b + n, group.c_str());
    return bytes(b, b + n);
}

// Twice the input plus two covers the worst case, where every byte is escaped into two wire bytes,
// plus the frame delimiters. The vector is then cut to the encoded length.
bytes slip(const bytes& msg) {
    std::vector<uint8_t> out(msg.size() * 2 + 2);
    int32_t n =
        slip_encode(msg.data(), (int32_t)msg.size(), out.data(), (int32_t)out.size());
    out.resize((size_t)n);
    return out;
}

// Each test gets a fresh server_state with 128 client rows, which is freed after the test.
struct fixture : ::testing::Test {
    server_state st;

    void SetUp() override { ASSERT_EQ(server_init(&st, 128, false), 0); }
    void TearDown() override { server_free(&st); }

    int32_t open_client() {
        // The client row is opened without a socket, so bytes reach the server only through send()
        // or server_client_feed.
        int32_t ci = server_client_open(&st, -1, nullptr);
        EXPECT_GE(ci, 0);
        return ci;
    }

    void send(int32_t ci, const bytes& msg) {
        bytes f = slip(msg);
        server_client_feed(&st, ci, f.data(), (int32_t)f.size());
    }

    // Decodes and empties what is queued for client ci.
    std::vector<bytes> take(int32_t ci) {
        // Only bytes from out_head up to out_len are still pending. A new decoder is used on each
        // call, so a frame is returned only when the queue holds it whole.
        server_client* c = &st.clients[ci];
        slip_decoder dec;
        slip_decoder_init(&dec);
        std::vector<bytes> frames;
        for (int32_t i = c->out_head; i < c->out_len; i++) {
            const uint8_t* f = nullptr;
            int32_t n = 0;
            if (slip_decode_byte(&dec, c->out[i], &f, &n) == 1) {
                frames.emplace_back(f, f + n);
            }
        }
        // Resetting both ends empties the queue as a reading client would.
        // client_that_does_not_read_is_dropped relies on this, so that only the client that is
        // never drained can overflow.
        c->out_head = 0;
        c->out_len = 0;
        return frames;
    }

    int32_t login(const std::string& nick, int64_t token) {
        int32_t ci = open_client();
        login_fields f;
        f.nick = nick;
        f.token = token;
        send(ci, build_login(f));
        std::vector<bytes> r = take(ci);
        EXPECT_EQ(r.size(), 1u);
        // The guard keeps a failed size check from indexing an empty vector.
        EXPECT_EQ(r.empty() ? bytes() : r[0], login_reply(1));
        return ci;
    }

    // Expected replies come from the same builders the server uses, and wire_layouts pins those
    // builders to literal bytes. Whole frames can then be compared directly.
    static bytes login_reply(int32_t result) {
        uint8_t b[64];
        return bytes(b, b + server_build_login_reply(result, b));
    }
    static bytes join_reply(const char* group, int32_t result) {
        uint8_t b[512];
        return bytes(b, b + server_build_join_reply(group, result, b));
    }
    bytes peer_join(const char* group, int32_t about) {
        uint8_t b[512];
        // The notice is built from the live row of client about, so that client must already be
        // logged in for the nickname and addresses to match.
        return bytes(b, b + server_build_peer_join(group, &st.clients[about], b));
    }
    static bytes peer_leave(const char* group, const char* nick) {
        uint8_t b[512];
        return bytes(b, b + server_build_peer_leave(group, nick, b));
    }
};

TEST(server_builders, wire_layouts) {
    server_client c;
    memset(&c, 0, sizeof(c));
    strcpy(c.nickname, "bob");
    strcpy(c.public_ip, "1.2.3.4");
    // Ports and token are chosen so that byte order shows on the wire: 0x1234 is sent as 0x12
    // 0x34, and -2 is sent as eight bytes, FF seven times then FE.
    c.public_port = 0x1234;
    strcpy(c.local_ip, "10.0.0.9");
    c.local_port = 0x5678;
    c.token = -2;
    // Literal wire bytes, padding included.
    const std::string login_ok("/aoo/client/login\0\0\0,i\0\0\0\0\0\1", 28);
    // 40 bytes: a 24-byte address, 4 for ",si", 8 for "quoral" padded to a multiple of four, and 4
    // for the result.
    const std::string join_ok("/aoo/client/group/join\0\0,si\0quoral\0\0\0\0\0\1", 40);
    const std::string leave("/aoo/client/peer/leave\0\0,ss\0g\0\0\0bob\0", 36);
    const std::string pj(
        "/aoo/client/peer/join\0\0\0,sssisih\0\0\0\0g\0\0\0bob\0"
        "1.2.3.4\0\0\0\x12\x34"
        "10.0.0.9\0\0\0\0\0\0\x56\x78\xff\xff\xff\xff\xff\xff\xff\xfe",
        80);
    uint8_t b[4][512];
    struct row {
        int32_t n;
        const uint8_t* got;
        const std::string& want;
    };
    // Each builder writes into its own buffer and returns its length, so the rows can be checked
    // after all four are built.
    const row rows[] = {
        {server_build_login_reply(1, b[0]), b[0], login_ok},
        {server_build_join_reply("quoral", 1, b[1]), b[1], join_ok},
        {server_build_peer_leave("g", "bob", b[2]), b[2], leave},
        {server_build_peer_join("g", &c, b[3]), b[3], pj},
    };
    for (const row& r : rows) {
        EXPECT_EQ(std::string((const char*)r.got, (size_t)r.n), r.want);
    }

    // The programs' own parser reads the notice back.
    char nick[64];
    char ip[64];
    int32_t port = 0;
    int64_t token = 0;
    // Only the public address comes back through ip. The local address is skipped by this parser.
    ASSERT_EQ(parse_peer_join(b[3], rows[3].n, nick, ip, &port, &token), 0);
    EXPECT_STREQ(nick, "bob");
    EXPECT_STREQ(ip, "1.2.3.4");
    EXPECT_EQ(port, 0x1234);
    EXPECT_EQ(token, -2);
}

// Each row changes one field of an otherwise valid login. The cases pin the limits: a nickname of
// 1 to 63 characters, a port of 1 to 65535, and a nonzero token, where a negative token is
// accepted.
TEST_F(fixture, login_results) {
    struct row {
        const char* what;
        void (*change)(login_fields*);
        int32_t want;
    };
    const row rows[] = {
        {"well formed", [](login_fields*) {}, 1},
        {"tags one short", [](login_fields* f) { f->tags = ",sssisi"; }, 0},
        {"tags of another shape", [](login_fields* f) { f->tags = ",ssssisih"; }, 0},
        {"empty nickname", [](login_fields* f) { f->nick = ""; }, 0},
        {"64-character nickname", [](login_fields* f) { f->nick = std::string(64, 'n'); },
         0},
        {"63-character nickname", [](login_fields* f) { f->nick = std::string(63, 'n'); },
         1},
        {"empty public address", [](login_fields* f) { f->public_ip = ""; }, 0},
        {"port 0", [](login_fields* f) { f->public_port = 0; }, 0},
        {"port 65536", [](login_fields* f) { f->public_port = 65536; }, 0},
        {"token 0", [](login_fields* f) { f->token = 0; }, 0},
        {"negative token", [](login_fields* f) { f->token = INT64_MIN + 5; }, 1},
    };
    // Every row gets its own token because earlier clients stay open. All of them keep the
    // nickname "bob", which shows that login accepts duplicate nicknames and only a join refuses
    // them.
    int64_t token = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        login_fields f;
        f.token = token++;
        r.change(&f);
        int32_t ci = open_client();
        send(ci, build_login(f));
        std::vector<bytes> out = take(ci);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], login_reply(r.want));
        EXPECT_EQ(st.clients[ci].logged_in, r.want);
        EXPECT_EQ(st.clients[ci].closing, CLOSE_NONE);
    }
}

TEST_F(fixture, login_refused_for_token_in_use_and_second_login) {
    int32_t a = login("alice", 77);
    int32_t b = open_client();
    login_fields f;
    f.token = 77;
    send(b, build_login(f));
    EXPECT_EQ(take(b), std::vector<bytes>{login_reply(0)});

    // The same connection logging in again keeps its first identity.
    f.token = 78;
    // A second login on a logged-in connection is refused even with a new token and nickname, and
    // nothing of the first login is replaced.
    send(a, build_login(f));
    EXPECT_EQ(take(a), std::vector<bytes>{login_reply(0)});
    EXPECT_STREQ(st.clients[a].nickname, "alice");

    // Once the holder is gone the token is free again.
    server_client_mark(&st, a, CLOSE_EOF);
    EXPECT_EQ(server_reap(&st), 1);
    f.token = 77;
    // Client b was refused once and can still log in on the same connection.
    send(b, build_login(f));
    EXPECT_EQ(take(b), std::vector<bytes>{login_reply(1)});
}

// Each strict prefix of a valid login is sent as its own frame. The server must answer with a
// refusal or with nothing, and never log the client in.
TEST_F(fixture, every_truncated_login_is_refused_or_dropped) {
    bytes full = build_login(login_fields());
    for (size_t len = 1; len < full.size(); len++) {
        int32_t ci = open_client();
        send(ci, bytes(full.begin(), full.begin() + (long)len));
        std::vector<bytes> out = take(ci);
        ASSERT_LE(out.size(), 1u) << len;
        if (!out.empty()) {
            EXPECT_EQ(out[0], login_reply(0)) << len;
        }
        EXPECT_FALSE(st.clients[ci].logged_in) << len;
        // Closing and reaping each prefix client puts its row back before the next length is
        // tried.
        server_client_mark(&st, ci, CLOSE_EOF);
        server_reap(&st);
    }
}

// A newcomer first receives one peer notice for each existing member, in the order they joined,
// and then its own join reply. Each existing member receives one notice about the newcomer.
TEST_F(fixture, join_notices_both_ways_newcomer_before_reply) {
    int32_t a = login("alice", 1);
    send(a, build_join("g"));
    EXPECT_EQ(take(a), std::vector<bytes>{join_reply("g", 1)});

    int32_t b = login("bob", 2);
    send(b, build_join("g"));
    // The extra parentheses keep the commas of the list from splitting the macro arguments.
    EXPECT_EQ(take(b), (std::vector<bytes>{peer_join("g", a), join_reply("g", 1)}));
    EXPECT_EQ(take(a), std::vector<bytes>{peer_join("g", b)});

    int32_t c = login("carol", 3);
    send(c, build_join("g"));
    EXPECT_EQ(take(c), (std::vector<bytes>{peer_join("g", a), peer_join("g", b),
                                           join_reply("g", 1)}));
    EXPECT_EQ(take(a), std::vector<bytes>{peer_join("g", c)});
    EXPECT_EQ(take(b), std::vector<bytes>{peer_join("g", c)});

    // The notice carries the addresses exactly as the login gave them.
    bytes pj = peer_join("g", a);
    login_fields f;
    const char* text = (const char*)pj.data();
    std::string all(text, pj.size());
    EXPECT_NE(all.find(f.public_ip), std::string::npos);
    EXPECT_NE(all.find(f.local_ip), std::string::npos);

    // Another group is a world of its own.
    int32_t d = login("dave", 4);
    send(d, build_join("h"));
    EXPECT_EQ(take(d), std::vector<bytes>{join_reply("h", 1)});
    EXPECT_TRUE(take(a).empty());
}

// The first join creates g with password "AAAA". Later joins must give the same password.
TEST_F(fixture, join_refusals) {
    int32_t a = login("alice", 1);
    send(a, build_join("g", "AAAA"));
    take(a);

    int32_t anon = open_client();
    int32_t b = login("bob", 2);
    // A second login with the nickname "alice" but a different token is accepted. Only the join
    // below refuses the nickname.
    int32_t twin = login("alice", 3);
    struct row {
        const char* what;
        int32_t who;
        bytes msg;
    };
    const row rows[] = {
        {"not logged in", anon, build_join("g", "AAAA")},
        {"wrong password", b, build_join("g", "BBBB")},
        {"nickname taken", twin, build_join("g", "AAAA")},
        {"already a member", a, build_join("g", "AAAA")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        send(r.who, r.msg);
        // Every refusal is a join reply of 0. No member is notified, and the count stays at 1.
        EXPECT_EQ(take(r.who), std::vector<bytes>{join_reply("g", 0)});
    }
    EXPECT_TRUE(take(a).empty());
    EXPECT_EQ(st.groups[server_group_find(&st, "g")].count, 1);
}

TEST_F(fixture, group_full_at_64_members) {
    int32_t first = login("m0", 1000);
    send(first, build_join("big"));
    take(first);
    for (int i = 1; i < GROUP_MEMBER_CAPACITY; i++) {
        int32_t ci = login("m" + std::to_string(i), 1000 + i);
        send(ci, build_join("big"));
        std::vector<bytes> out = take(ci);
        // The i-th joiner sees one notice for each of the i members already there, plus its own
        // reply.
        ASSERT_EQ(out.size(), (size_t)i + 1);
        EXPECT_EQ(out.back(), join_reply("big", 1));
    }
    int32_t late = login("late", 5000);
    send(late, build_join("big"));
    EXPECT_EQ(take(late), std::vector<bytes>{join_reply("big", 0)});
    // first received one notice for each later member and none for the refused one.
    EXPECT_EQ(take(first).size(), (size_t)GROUP_MEMBER_CAPACITY - 1);

    // A seat freed by a leave can be taken.
    send(first, build_leave("big"));
    send(late, build_join("big"));
    // late now gets notices for the remaining members before its reply, so only the last frame is
    // checked.
    EXPECT_EQ(take(late).back(), join_reply("big", 1));
}

TEST_F(fixture, groups_per_client_are_bounded) {
    int32_t a = login("alice", 1);
    for (int g = 0; g < CLIENT_GROUP_CAPACITY; g++) {
        std::string name = "g" + std::to_string(g);
        send(a, build_join(name));
        EXPECT_EQ(take(a), std::vector<bytes>{join_reply(name.c_str(), 1)});
    }
    send(a, build_join("one-more"));
    EXPECT_EQ(take(a), std::vector<bytes>{join_reply("one-more", 0)});
    // A refused join does not create the group.
    EXPECT_EQ(server_group_find(&st, "one-more"), -1);
}

TEST_F(fixture, leave_and_disconnect_notices) {
    int32_t a = login("alice", 1);
    int32_t b = login("bob", 2);
    int32_t c = login("carol", 3);
    for (int32_t ci : {a, b, c}) {
        send(ci, build_join("g"));
        send(ci, build_join("h"));
    }
    for (int32_t ci : {a, b, c}) {
        take(ci);
    }

    send(a, build_leave("g"));
    // The leaver itself gets no notice.
    EXPECT_TRUE(take(a).empty());
    EXPECT_EQ(take(b), std::vector<bytes>{peer_leave("g", "alice")});
    EXPECT_EQ(take(c), std::vector<bytes>{peer_leave("g", "alice")});

    // Not a member (any more): nothing happens.
    send(a, build_leave("g"));
    send(a, build_leave("nowhere"));
    EXPECT_TRUE(take(b).empty());

    // A lost connection leaves every group it was in.
    server_client_mark(&st, b, CLOSE_EOF);
    EXPECT_EQ(server_reap(&st), 1);
    // a had already left g, so it hears only about h. c hears about g and then h.
    EXPECT_EQ(take(a), std::vector<bytes>{peer_leave("h", "bob")});
    EXPECT_EQ(take(c),
              (std::vector<bytes>{peer_leave("g", "bob"), peer_leave("h", "bob")}));
    EXPECT_EQ(st.client_count, 2);
}

// The first join's password binds g only while g has members. Once g is empty it is removed, and a
// join with another password creates it again.
TEST_F(fixture, empty_group_is_forgotten_with_its_password) {
    int32_t a = login("alice", 1);
    send(a, build_join("g", "AAAA"));
    send(a, build_leave("g"));
    take(a);
    EXPECT_EQ(server_group_find(&st, "g"), -1);
    int32_t b = login("bob", 2);
    send(b, build_join("g", "BBBB"));
    EXPECT_EQ(take(b), std::vector<bytes>{join_reply("g", 1)});
}

TEST_F(fixture, malformed_frames_are_dropped_and_connection_kept) {
    int32_t ci = open_client();
    const bytes bad[] = {
        bytes{0x41},                          // shorter than a string
        bytes{'/', 'a', 'o', 'o'},            // address without NUL
        build_join("g"),                      // join before login is a refusal,
        bytes{'/', 'x', 0, 0, ',', 0, 0, 0},  // unknown address
        build_leave(""),                      // not a member
        bytes{'/', 'a', 'o', 'o', '/', 's', 'e', 'r', 'v', 'e', 'r',
              '/', 'g', 'r', 'o', 'u', 'p', '/', 'j', 'o', 'i', 'n',
              0,   0,   ',', 's', 's', 'F', 0,   0,   0,   0,   'g'},
    };
    for (const bytes& m : bad) {
        send(ci, m);
    }
    // Keep-alive END bytes between frames change nothing.
    const uint8_t ends[] = {SLIP_END, SLIP_END, SLIP_END};
    // A run of END bytes yields only empty frames, which are ignored.
    server_client_feed(&st, ci, ends, 3);
    EXPECT_EQ(take(ci), std::vector<bytes>{join_reply("g", 0)});
    EXPECT_EQ(st.clients[ci].closing, CLOSE_NONE);

    // A frame split over feeds, byte by byte, still counts once.
    login_fields f;
    bytes frame = slip(build_login(f));
    // Decoder state is kept per client between feed calls, so a frame can arrive in pieces.
    for (uint8_t byte : frame) {
        server_client_feed(&st, ci, &byte, 1);
    }
    EXPECT_EQ(take(ci), std::vector<bytes>{login_reply(1)});
}

TEST_F(fixture, frame_over_4096_bytes_closes_that_client_only) {
    struct row {
        const char* what;
        bytes body;
        bool closes;
    };
    const row rows[] = {
        {"4096 plain bytes", bytes(4096, 'x'), false},
        {"4097 plain bytes", bytes(4097, 'x'), true},
        // Escaped bytes count once: 4096 of them take 8192 bytes on the wire.
        {"4096 escaped bytes", bytes(4096, SLIP_END), false},
        {"4097 escaped bytes", bytes(4097, SLIP_ESC), true},
    };
    int32_t other = login("other", 9);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int32_t ci = open_client();
        send(ci, r.body);
        // The oversized frame sets closing as it is fed, before any reap.
        EXPECT_EQ(st.clients[ci].closing, r.closes ? CLOSE_FRAME : CLOSE_NONE);
        server_client_mark(&st, ci, CLOSE_EOF);
        server_reap(&st);
    }
    EXPECT_TRUE(st.clients[other].used);
    EXPECT_EQ(st.clients[other].closing, CLOSE_NONE);
}

TEST_F(fixture, client_that_does_not_read_is_dropped) {
    int32_t deaf = login("deaf", 1);
    int32_t busy = login("busy", 2);
    int32_t watcher = login("watcher", 3);
    for (int32_t ci : {deaf, busy, watcher}) {
        send(ci, build_join("g"));
    }
    // Only watcher is drained here. deaf keeps its notices from the joins above.
    take(watcher);
    // Every join and leave of busy queues one notice for deaf, which never
    // drains; the others' queues are emptied as a reading client's would be.
    int rounds = 0;
    // Each round queues a leave notice and a join notice for deaf. The 10000 cap stops the loop if
    // deaf is never marked.
    while (st.clients[deaf].closing == CLOSE_NONE && rounds < 10000) {
        send(busy, build_leave("g"));
        send(busy, build_join("g"));
        take(busy);
        take(watcher);
        rounds++;
    }
    EXPECT_EQ(st.clients[deaf].closing, CLOSE_OUT_FULL);
    // More than 100 rounds means the queue held well over 200 notices before it overflowed.
    EXPECT_GT(rounds, 100);
    EXPECT_EQ(server_reap(&st), 1);
    // deaf's removal sends exactly one leave notice to each member that was drained.
    EXPECT_EQ(take(watcher), std::vector<bytes>{peer_leave("g", "deaf")});
    EXPECT_EQ(take(busy), std::vector<bytes>{peer_leave("g", "deaf")});
}

// max_clients caps the rows at exactly 3. A reaped row is handed out again, and a cap of 0 makes
// server_init fail.
TEST(server_limits, client_rows_bounded_by_max_clients) {
    server_state st;
    ASSERT_EQ(server_init(&st, 3, false), 0);
    int32_t ids[3];
    for (int32_t& ci : ids) {
        ci = server_client_open(&st, -1, nullptr);
        EXPECT_GE(ci, 0);
    }
    EXPECT_EQ(server_client_open(&st, -1, nullptr), -1);
    server_client_mark(&st, ids[1], CLOSE_EOF);
    server_reap(&st);
    EXPECT_EQ(server_client_open(&st, -1, nullptr), ids[1]);
    server_free(&st);
    // The same state is reused after server_free, to check that init rejects zero rows.
    EXPECT_EQ(server_init(&st, 0, false), -1);
}

TEST(server_discovery, udp_reply) {
    sockaddr_in from;
    ASSERT_EQ(make_ipv4_addr(&from, "198.51.100.23", 0xABCD), 0);
    uint8_t req[64];
    int32_t rn = build_udp_request(req);
    uint8_t out[128];

    // The reply reports the sender's address and port as the server saw them, with no login
    // needed.
    int32_t n = server_udp_reply(req, rn, &from, out);
    // 44 bytes: a 20-byte address, 4 for ",si", 16 for the padded address string and 2 bytes of
    // padding before the port bytes. sizeof(want) - 1 drops the terminator of the literal.
    const char want[] =
        "/aoo/client/reply\0\0\0,si\0"
        "198.51.100.23\0\0\0\0\0\xab\xcd";
    EXPECT_EQ(bytes(out, out + n), bytes(want, want + sizeof(want) - 1));
    char ip[64];
    int32_t port = 0;
    ASSERT_EQ(parse_udp_reply(out, n, ip, &port), 0);
    EXPECT_STREQ(ip, "198.51.100.23");
    EXPECT_EQ(port, 0xABCD);

    const bytes bad[] = {
        bytes(req, req + 20),                                     // no type tags
        bytes{'/', 'a', 'o', 'o', '/', 'x', 0, 0, ',', 0, 0, 0},  // another address
        bytes(),                                                  // empty datagram
    };
    for (const bytes& b : bad) {
        // Each bad datagram returns -1, so no reply is built.
        EXPECT_EQ(server_udp_reply(b.data(), (int32_t)b.size(), &from, out), -1);
    }
}

}  // namespace
