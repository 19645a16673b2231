// The fan-out of one packet to the group's members, over real UDP sockets on
// 127.0.0.1, with a hand-made state and peer table; and the capture channel
// conversion of the audio thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "peers.h"
#include "protocol.h"

namespace {

int udp_open_loopback(sockaddr_in* bound) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (bound != nullptr) {
        *bound = a;
    }
    return fd;
}

// A sender's state with an open datagram socket and an empty table; the rows
// are filled by hand with the fields the fan-out reads.
struct fanout_fixture {
    std::unique_ptr<client_state> state{new client_state()};
    std::vector<int> sinks;  // one receiving socket per row

    fanout_fixture() {
        client_state_defaults(state.get(), true);
        peer_list_init(&state->peers);
        pthread_mutex_init(&state->peers_lock, nullptr);
        state->udp_sock = udp_open_loopback(nullptr);
    }
    ~fanout_fixture() {
        for (int fd : sinks) {
            close(fd);
        }
        close(state->udp_sock);
        pthread_mutex_destroy(&state->peers_lock);
        peer_list_destroy(&state->peers);
    }

    // Appends a row that accepts the stream; returns it for changes.
    peer_entry* add_recipient(int32_t sink_id, int32_t src_id, int32_t salt) {
        sockaddr_in addr;
        sinks.push_back(udp_open_loopback(&addr));
        peer_entry* row = &state->peers.items[state->peers.count++];
        snprintf(row->name, sizeof(row->name), "peer%d", state->peers.count);
        row->token = 1000 + state->peers.count;
        row->sink_id = sink_id;
        row->src_id = src_id;
        row->salt = salt;
        row->addr = addr;
        row->active = 1;
        row->connected = 1;
        row->streaming = 1;
        row->format_sent = 1;
        return row;
    }
};

struct data_msg {
    std::string address;
    int32_t src_id;
    int32_t salt;
    int32_t seq;
    std::vector<uint8_t> packet;
};

// Reads one datagram waiting on fd (polling at most `wait_ms`) and parses it
// as a data message. Returns false when none came or it is malformed.
bool recv_data_msg(int fd, int wait_ms, data_msg* out) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) {
        return false;
    }
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    char addr[128];
    char tags[32];
    int32_t at = osc_read_header(buf, (int32_t)n, addr, sizeof(addr), tags, sizeof(tags));
    if (n <= 0 || at < 0 || std::string(tags) != ",iiidiiiib" || at + 40 > n) {
        return false;
    }
    out->address = addr;
    out->src_id = osc_read_int32(buf + at);
    out->salt = osc_read_int32(buf + at + 4);
    out->seq = osc_read_int32(buf + at + 8);
    int32_t size = osc_read_int32(buf + at + 36);
    if (size < 0 || at + 40 + size > n || osc_read_int32(buf + at + 24) != size) {
        return false;
    }
    out->packet.assign(buf + at + 40, buf + at + 40 + size);
    return true;
}

bool nothing_waiting(int fd) {
    data_msg m;
    return !recv_data_msg(fd, 0, &m);
}

TEST(Fanout, OnlyRowsMeetingEveryConditionReceive) {
    struct row {
        const char* what;
        void (*spoil)(peer_entry*);
    };
    const row rows[] = {
        {"inactive", [](peer_entry* r) { r->active = 0; }},
        {"not connected", [](peer_entry* r) { r->connected = 0; }},
        {"another sender", [](peer_entry* r) { r->is_kl_send = 1; }},
        {"no sink id", [](peer_entry* r) { r->sink_id = 0; }},
        {"no source id", [](peer_entry* r) { r->src_id = 0; }},
        {"no salt", [](peer_entry* r) { r->salt = 0; }},
        {"format not sent", [](peer_entry* r) { r->format_sent = 0; }},
        {"uninvited", [](peer_entry* r) { r->streaming = 0; }},
    };
    fanout_fixture f;
    for (const row& t : rows) {
        t.spoil(f.add_recipient(7, 101, 99));
    }
    f.add_recipient(8, 102, 98);  // the one recipient, last in table order
    const uint8_t packet[3] = {1, 2, 3};
    send_opus_to_peers(f.state.get(), packet, 3);

    data_msg m;
    ASSERT_TRUE(recv_data_msg(f.sinks.back(), 2000, &m));
    EXPECT_EQ(m.address, "/aoo/sink/8/data");
    EXPECT_EQ(m.seq, 0);
    // Loopback delivery is done once the send returns: the earlier rows'
    // datagrams, had there been any, are already waiting.
    for (size_t i = 0; i + 1 < f.sinks.size(); i++) {
        EXPECT_TRUE(nothing_waiting(f.sinks[i])) << rows[i].what;
        EXPECT_EQ(f.state->peers.items[i].seq, 0) << rows[i].what << ": seq used up";
    }
}

TEST(Fanout, EachRecipientGetsItsOwnIdsAndSequence) {
    fanout_fixture f;
    f.add_recipient(11, 101, 5001);
    f.add_recipient(-2222, 102, -5002)->seq = 41;
    f.add_recipient(33333333, 103, 5003)->seq = 0x7fffffff;  // wraps to INT32_MIN
    const int32_t first_seq[3] = {0, 41, 0x7fffffff};
    const char* address[3] = {"/aoo/sink/11/data", "/aoo/sink/-2222/data",
                              "/aoo/sink/33333333/data"};
    const int32_t salt[3] = {5001, -5002, 5003};

    for (int32_t round = 0; round < 2; round++) {
        std::vector<uint8_t> packet((size_t)(100 + round * 1121), (uint8_t)(0x40 + round));
        send_opus_to_peers(f.state.get(), packet.data(), (int32_t)packet.size());
        for (int32_t k = 0; k < 3; k++) {
            data_msg m;
            ASSERT_TRUE(recv_data_msg(f.sinks[(size_t)k], 2000, &m)) << k;
            EXPECT_EQ(m.address, address[k]);
            EXPECT_EQ(m.src_id, 101 + k);
            EXPECT_EQ(m.salt, salt[k]);
            EXPECT_EQ(m.seq, (int32_t)((uint32_t)first_seq[k] + (uint32_t)round));
            EXPECT_EQ(m.packet, packet);
            EXPECT_TRUE(nothing_waiting(f.sinks[(size_t)k])) << "one datagram per packet";
        }
    }
}

// A packet too large for one data message goes to nobody, but its sequence
// numbers are used up.
TEST(Fanout, OversizedPacketGoesToNobodyAndUsesASequenceNumber) {
    fanout_fixture f;
    f.add_recipient(5, 101, 77);
    f.add_recipient(6, 102, 78);
    std::vector<uint8_t> big(4000, 0xAA);
    send_opus_to_peers(f.state.get(), big.data(), 4000);
    const uint8_t small[1] = {0x55};
    send_opus_to_peers(f.state.get(), small, 1);
    for (int fd : f.sinks) {
        data_msg m;
        ASSERT_TRUE(recv_data_msg(fd, 2000, &m));
        EXPECT_EQ(m.seq, 1);
        EXPECT_EQ(m.packet, std::vector<uint8_t>(1, 0x55));
        EXPECT_TRUE(nothing_waiting(fd));
    }
}

// 63 members span several batches of datagrams; one the kernel refuses (a
// broadcast address without permission) costs only its own datagram.
TEST(Fanout, FullTableAndARefusedSendInTheMiddle) {
    fanout_fixture f;
    for (int32_t k = 0; k < 63; k++) {
        f.add_recipient(1000 + k, 101 + k, 1 + k);
    }
    const size_t refused = 20;
    make_ipv4_addr(&f.state->peers.items[refused].addr, "255.255.255.255", 9);
    const uint8_t packet[2] = {9, 9};
    send_opus_to_peers(f.state.get(), packet, 2);
    for (size_t k = 0; k < f.sinks.size(); k++) {
        data_msg m;
        if (k == refused) {
            EXPECT_TRUE(nothing_waiting(f.sinks[k]));
            continue;
        }
        ASSERT_TRUE(recv_data_msg(f.sinks[k], 2000, &m)) << "member " << k;
        EXPECT_EQ(m.address, "/aoo/sink/" + std::to_string(1000 + k) + "/data");
    }
}

TEST(AudioConvert, CaptureChannelsToStreamChannels) {
    struct row {
        int32_t in_channels;
        int32_t out_channels;
        std::vector<float> in;
        std::vector<float> out;
    };
    const row rows[] = {
        {2, 1, {0.5f, 0.25f, -1.0f, 1.0f, 0.0f, -0.5f}, {0.375f, 0.0f, -0.25f}},
        {1, 2, {0.5f, -0.75f, 0.0f}, {0.5f, 0.5f, -0.75f, -0.75f, 0.0f, 0.0f}},
        {4, 2, {1.0f, 0.0f, 0.5f, 0.5f}, {0.5f, 0.5f}},
    };
    for (const row& t : rows) {
        int32_t frames = (int32_t)t.in.size() / t.in_channels;
        std::vector<float> out(t.out.size(), 99.0f);
        audio_convert_channels(t.in.data(), t.in_channels, out.data(), t.out_channels,
                               frames);
        EXPECT_EQ(out, t.out) << t.in_channels << " -> " << t.out_channels;
    }
}

}  // namespace
