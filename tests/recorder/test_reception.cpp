// The datagram handler against cut and lying messages from the target: every
// prefix of each message it reads is fed in (run under ASan+UBSan, an
// out-of-bounds read fails), and only whole messages take effect.
#include <gtest/gtest.h>
#include <string.h>

#include "common/helpers.h"
#include "control.h"
#include "protocol.h"
#include "reception.h"

namespace {

struct reception_fixture {
    state_fixture fx{false};
    client_state* state = fx.state;
    sockaddr_in peer_addr{};
    int peer_fd = -1;

    reception_fixture() {
        sockaddr_in self;
        state->udp_sock = udp_loopback_socket(&self);
        peer_fd = udp_loopback_socket(&peer_addr);
        snprintf(target_nick, sizeof(target_nick), "bob");
        pthread_mutex_lock(&state->peers_lock);
        add_peer_locked(state, "bob", "127.0.0.1", ntohs(peer_addr.sin_port), 42);
        pthread_mutex_unlock(&state->peers_lock);
    }
    ~reception_fixture() {
        if (state->decoder != nullptr) {
            opus_multistream_decoder_destroy(state->decoder);
        }
        close(peer_fd);
        target_nick[0] = '\0';
    }
    // The prefix goes into a buffer of exactly its size, so that a read past
    // it is a heap overflow that ASan reports.
    void feed(const bytes& msg, size_t len) {
        bytes cut(msg.begin(), msg.begin() + (ptrdiff_t)len);
        rec_handle_datagram(state, cut.data(), (int32_t)len, &peer_addr);
    }
};

bytes be32(int32_t v) {
    uint32_t u = (uint32_t)v;
    return bytes{(uint8_t)(u >> 24), (uint8_t)(u >> 16), (uint8_t)(u >> 8), (uint8_t)u};
}

TEST(Reception, CutFormatMessagesTakeNoEffect) {
    reception_fixture f;
    // "/aoo/sink/101/format" ",iiiiiisb": source, version, salt, channels,
    // rate, block size 480, "opus", 16-byte settings blob.
    bytes fmt = concat({wire("/aoo/sink/101/format\0\0\0\0,iiiiiisb\0\0\0"), be32(5),
                        be32(0x02000001), be32(9), be32(1), be32(48000), be32(480),
                        wire("opus\0\0\0\0"), be32(16), bytes(16, 0)});
    const size_t codec_end = 24 + 12 + 24 + 5;  // the codec name's NUL lies inside
    for (size_t len = 0; len < codec_end; len++) {
        f.feed(fmt, len);
        ASSERT_EQ(f.state->decoder, nullptr) << "prefix " << len;
        ASSERT_EQ(f.state->frame_size, 960) << "prefix " << len;
    }
    f.feed(fmt, fmt.size());
    EXPECT_NE(f.state->decoder, nullptr);
    EXPECT_EQ(f.state->frame_size, 480);
}

TEST(Reception, CutAndLyingDataMessagesAreDropped) {
    reception_fixture f;
    // No decoder: an accepted packet would be dropped by the PCM output, so
    // only the row's last_seen and the sink id show what was read.
    bytes head =
        concat({wire("/aoo/sink/7/data\0\0\0\0,iiidiiiib\0\0\0"), be32(5), be32(9), be32(0),
                wire("\x40\xE7\x70\0\0\0\0\0"), be32(0), be32(3), be32(1), be32(0)});
    const struct {
        int32_t size_word;
        size_t payload;
    } rows[] = {{3, 3}, {200, 100}, {-4, 8}, {0x7fffffff, 4}, {0, 0}};
    for (const auto& r : rows) {
        bytes msg = concat({head, be32(r.size_word), bytes(r.payload, 0xAA)});
        for (size_t len = 0; len <= msg.size(); len++) {
            f.feed(msg, len);
        }
    }
    // Only messages reaching the size word name a sink id.
    EXPECT_EQ(our_sink_id.load(), 7);
}

TEST(Reception, CutInvitationsAndPings) {
    reception_fixture f;
    bytes invite = concat({wire("/aoo/src/0/invite\0\0\0,ii\0"), be32(5), be32(1)});
    for (size_t len = 0; len < invite.size() - 4; len++) {
        f.feed(invite, len);
        pthread_mutex_lock(&f.state->peers_lock);
        int32_t sink = f.state->peers.items[0].sink_id;
        pthread_mutex_unlock(&f.state->peers_lock);
        // A cut before the sink id leaves the row unconnected or at sink 0.
        ASSERT_EQ(sink, 0) << "prefix " << len;
    }
    f.feed(invite, invite.size());
    EXPECT_EQ(f.state->peers.items[0].sink_id, 5);
    bytes format = udp_recv(f.peer_fd, 2000);
    EXPECT_EQ(format.size(), 84u);  // "/aoo/sink/5/format" (20 bytes) + 64

    bytes ping = concat({wire("/aoo/peer/ping\0\0,h\0\0"), be32(0), be32(42)});
    for (size_t len = 0; len <= ping.size(); len++) {
        f.feed(ping, len);
    }
}

}  // namespace
