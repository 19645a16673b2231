// Helpers shared by the unit tests of the common modules: literal wire
// vectors, loopback datagram sockets and a freshly initialised state record.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peers.h"
#include "platform.h"
#include "state.h"

typedef std::vector<uint8_t> bytes;

// A string literal as bytes, embedded NULs included, the final NUL not.
template <size_t N>
bytes wire(const char (&s)[N]) {
    return bytes(s, s + N - 1);
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A non-blocking datagram socket bound to 127.0.0.1 on a port of the
// system's choice; its address goes to *addr.
inline int udp_loopback_socket(sockaddr_in* addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a;
    make_ipv4_addr(&a, "127.0.0.1", 0);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) < 0 || getsockname(fd, (sockaddr*)&a, &len) < 0 ||
        set_nonblocking(fd) < 0) {
        close(fd);
        return -1;
    }
    if (addr != nullptr) {
        *addr = a;
    }
    return fd;
}

// Receives one datagram, waiting at most timeout_ms. Empty on time-out.
inline bytes udp_recv(int fd, int timeout_ms, sockaddr_in* from = nullptr) {
    if (wait_readable(fd, timeout_ms) != 1) {
        return bytes();
    }
    uint8_t buf[2048];
    sockaddr_in src;
    socklen_t len = sizeof(src);
    ssize_t r = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&src, &len);
    if (r < 0) {
        return bytes();
    }
    if (from != nullptr) {
        *from = src;
    }
    return bytes(buf, buf + r);
}

// A state record as a program has it after its defaults and peer table.
struct state_fixture {
    client_state* state;

    explicit state_fixture(bool sender = true) : state(new client_state()) {
        client_state_defaults(state, sender);
        peer_list_init(&state->peers);
        pthread_mutex_init(&state->peers_lock, nullptr);
    }
    ~state_fixture() {
        if (state->udp_sock >= 0) {
            close(state->udp_sock);
        }
        peer_list_destroy(&state->peers);
        pthread_mutex_destroy(&state->peers_lock);
        delete state;
    }
    state_fixture(const state_fixture&) = delete;
    state_fixture& operator=(const state_fixture&) = delete;
};
