// Cost of the fan-out per datagram with 63 members on 127.0.0.1, beside a
// plain loop of sendto calls that sends the same number of datagrams of the
// same size (prebuilt, so it measures only the sends). Rounds alternate
// between the two; the median round is printed for each.
//
// Usage: bench_fanout [rounds] [packets per round]
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "audio.h"
#include "peers.h"
#include "protocol.h"

// Rows are written straight into the table below with no capacity check, so this count must stay
// within the 64 rows that peer_list_init allocates.
constexpr int MEMBERS = 63;
// 128000 bit/s × 0.02 s = 2560 bits, which is 320 bytes per packet.
constexpr int PACKET = 320;  // 128 kbit/s of stereo in 20 ms

static int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The port is left 0, so the kernel picks a free loopback port, and getsockname reads it back for
// the caller. Non-blocking mode keeps drain's recv loop from waiting on an empty queue, and a 1
// MiB receive buffer is requested.
static int open_udp(sockaddr_in* bound) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bound != nullptr) {
        *bound = a;
    }
    return fd;
}

// Empties every sink after each timed burst, so each burst starts with empty queues. On these
// non-blocking sockets, recv returns -1 once a queue is empty, which ends that socket's loop.
static void drain(const std::vector<int>& fds) {
    uint8_t buf[2048];
    for (int fd : fds) {
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }
}

int main(int argc, char** argv) {
    // With the default 9 rounds, the median is the fifth of the sorted values.
    int rounds = argc > 1 ? atoi(argv[1]) : 9;
    int packets = argc > 2 ? atoi(argv[2]) : 300;

    static client_state state;
    client_state_defaults(&state, true);
    peer_list_init(&state.peers);
    pthread_mutex_init(&state.peers_lock, nullptr);
    state.udp_sock = open_udp(nullptr);
    std::vector<int> sinks;
    std::vector<sockaddr_in> addrs;
    for (int k = 0; k < MEMBERS; k++) {
        sockaddr_in a;
        sinks.push_back(open_udp(&a));
        addrs.push_back(a);
        // Rows are filled directly rather than through add_peer_locked. For k = 0 this gives token
        // 1, sink and source id 1000 and salt 77, and all four flags are set.
        peer_entry* row = &state.peers.items[state.peers.count++];
        snprintf(row->name, sizeof(row->name), "m%d", k);
        row->token = k + 1;
        row->sink_id = 1000 + k;
        row->src_id = 1000 + k;
        row->salt = 77 + k;
        row->addr = a;
        row->active = row->connected = row->streaming = row->format_sent = 1;
    }
    uint8_t packet[PACKET];
    for (int i = 0; i < PACKET; i++) {
        // i * 7 wraps modulo 256 when cast, so for example i = 40 gives 280 − 256 = 24.
        packet[i] = (uint8_t)(i * 7);
    }
    std::vector<std::vector<uint8_t>> msgs;
    for (int k = 0; k < MEMBERS; k++) {
        // Each message carries the same ids and salt as member k's row and is cut to the length
        // build_data_msg returns. It is built once, so the plain loop times only the sendto calls.
        std::vector<uint8_t> m(MAX_PACKET_SIZE);
        m.resize((size_t)build_data_msg(1000 + k, 1000 + k, 77 + k, 0, packet, PACKET,
                                        m.data()));
        msgs.push_back(m);
    }

    std::vector<double> fan_ns, plain_ns;
    for (int r = 0; r < rounds; r++) {
        int64_t fan = 0;
        int64_t plain = 0;
        for (int p = 0; p < packets; p++) {
            // Only the send calls fall inside each timed span; the drains sit between the spans.
            int64_t t0 = now_ns();
            send_opus_to_peers(&state, packet, PACKET);
            fan += now_ns() - t0;
            drain(sinks);
            t0 = now_ns();
            for (int k = 0; k < MEMBERS; k++) {
                sendto(state.udp_sock, msgs[(size_t)k].data(), msgs[(size_t)k].size(),
                       MSG_DONTWAIT, (const sockaddr*)&addrs[(size_t)k], sizeof(addrs[0]));
            }
            plain += now_ns() - t0;
            drain(sinks);
        }
        // Average cost per datagram in this round. For example, 9.45 ms of fan-out over 300
        // packets × 63 members is 18900 datagrams, which gives 500 ns each.
        fan_ns.push_back((double)fan / packets / MEMBERS);
        plain_ns.push_back((double)plain / packets / MEMBERS);
    }
    std::sort(fan_ns.begin(), fan_ns.end());
    std::sort(plain_ns.begin(), plain_ns.end());
    // Sorting each list separately and taking index size/2 gives the middle value; with an even
    // round count this is the upper of the two middle values.
    double fan = fan_ns[fan_ns.size() / 2];
    double plain = plain_ns[plain_ns.size() / 2];
    printf("fan-out, %d members: %.0f ns per datagram (median of %d rounds)\n", MEMBERS,
           fan, rounds);
    printf("plain sendto loop:   %.0f ns per datagram\n", plain);
    // Above 1.00, the fan-out costs more per datagram than a bare sendto of a prebuilt message.
    printf("ratio fan-out / sendto: %.2f (goal <= 1.20)\n", fan / plain);
    for (int fd : sinks) {
        close(fd);
    }
    close(state.udp_sock);
    return 0;
}
