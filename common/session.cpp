// The connection procedure shared by kl-send and kl-rec: from name
// resolution to the joined group, and the group leave at the end. Each
// program supplies its own wording through session_messages.
#include "session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Start-up waits: one poll is a wait of at most 100 ms plus one read.
constexpr int SESSION_POLL_MS = 100;
constexpr int SESSION_LOGIN_POLLS = 50;
constexpr int SESSION_JOIN_POLLS = 100;
constexpr int SESSION_READ_SIZE = 1024;
// Keep-alive timing: first probe after 30 s of silence, then every 10 s.
constexpr int SESSION_KEEPALIVE_IDLE_MS = 30000;
constexpr int SESSION_KEEPALIVE_INTVL_MS = 10000;
// Room for the largest login (276 bytes) and group join (132 bytes).
constexpr int SESSION_MSG_CAPACITY = 512;

// Writes one status line; a null format prints nothing.
static void session_say(const char* fmt, ...) {
    if (fmt == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

static void session_close(socket_t* sock) {
    if (*sock != SOCK_INVALID) {
        close(*sock);
        *sock = SOCK_INVALID;
    }
}

// Resolves server_host to the first IPv4 stream address. Returns 0 or -1.
static int session_resolve(const client_state* state, sockaddr_in* server) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof(service), "%d", state->server_port);
    addrinfo* list = nullptr;
    if (getaddrinfo(state->server_host, service, &hints, &list) != 0 || list == nullptr) {
        return -1;
    }
    int rc = -1;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
            ai->ai_addrlen >= sizeof(sockaddr_in)) {
            memset(server, 0, sizeof(*server));
            server->sin_family = AF_INET;
            server->sin_addr = ((const sockaddr_in*)ai->ai_addr)->sin_addr;
            server->sin_port = htons((uint16_t)state->server_port);
            rc = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return rc;
}

// Opens the non-blocking datagram socket on a port of the system's choice.
static int session_open_udp(client_state* state, const session_messages* msgs) {
    socket_t s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        session_say(msgs->udp_socket_failed, errno);
        return -1;
    }
    state->udp_sock = s;
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (set_nonblocking(s) < 0 || bind(s, (const sockaddr*)&local, sizeof(local)) < 0) {
        session_say(msgs->udp_bind_failed, errno);
        session_close(&state->udp_sock);
        return -1;
    }
    socklen_t len = sizeof(local);
    if (getsockname(s, (sockaddr*)&local, &len) < 0) {
        session_say(msgs->udp_bind_failed, errno);
        session_close(&state->udp_sock);
        return -1;
    }
    state->local_port = ntohs(local.sin_port);
    session_say(msgs->udp_port, state->local_port);
    return 0;
}

static int session_connect_tcp(client_state* state, const session_messages* msgs,
                               const sockaddr_in* server) {
    socket_t s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        session_say(msgs->tcp_socket_failed, errno);
        return -1;
    }
    state->tcp_sock = s;
    session_say(msgs->connecting, state->server_host, state->server_port);
    if (connect(s, (const sockaddr*)server, sizeof(*server)) < 0) {
        session_say(msgs->connect_failed, errno);
        session_close(&state->tcp_sock);
        return -1;
    }
    // Only turning keep-alive on matters; its timing is best effort.
    (void)set_tcp_keepalive(s, SESSION_KEEPALIVE_IDLE_MS, SESSION_KEEPALIVE_INTVL_MS);
    session_say(msgs->connected);
    return 0;
}

enum session_wait_kind { SESSION_WAIT_LOGIN, SESSION_WAIT_JOIN };

// Polls the stream until the login (or join) is confirmed. Returns 0 when
// confirmed, -1 after printing the time-out or closed-stream line, -2 when
// the handler refused (it printed its own line). Bytes after the confirming
// message in the same read are left alone: the next phase starts with a
// fresh decoder.
static int session_wait(client_state* state, const session_messages* msgs,
                        server_message_fn handler, session_wait_kind kind) {
    const int polls = kind == SESSION_WAIT_LOGIN ? SESSION_LOGIN_POLLS : SESSION_JOIN_POLLS;
    const char* timeout =
        kind == SESSION_WAIT_LOGIN ? msgs->login_timeout : msgs->join_timeout;
    std::atomic<bool>* done =
        kind == SESSION_WAIT_LOGIN ? &state->logged_in : &state->group_joined;
    uint8_t buf[SESSION_READ_SIZE];
    slip_decoder_init(&state->tcp_decoder);
    for (int poll = 0; poll < polls; poll++) {
        if (g_running.load(std::memory_order_acquire) != 1) {
            break;
        }
        if (wait_readable(state->tcp_sock, SESSION_POLL_MS) != 1) {
            continue;
        }
        ssize_t n = recv(state->tcp_sock, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            session_say(msgs->server_closed);
            return -1;
        }
        for (ssize_t i = 0; i < n; i++) {
            const uint8_t* frame = nullptr;
            int32_t frame_len = 0;
            if (slip_decode_byte(&state->tcp_decoder, buf[i], &frame, &frame_len) != 1) {
                continue;
            }
            if (kind == SESSION_WAIT_LOGIN) {
                char addr[64];
                if (osc_read_string(frame, frame_len, addr, sizeof(addr)) < 0 ||
                    strcmp(addr, "/aoo/client/login") != 0) {
                    continue;
                }
            }
            handler(state, frame, frame_len);
            if (done->load(std::memory_order_acquire)) {
                return 0;
            }
            if (!state->running.load(std::memory_order_acquire)) {
                return -2;
            }
        }
    }
    session_say(timeout);
    return -1;
}

int session_start(client_state* state, const session_messages* msgs,
                  server_message_fn handler) {
    sockaddr_in server;
    uint8_t msg[SESSION_MSG_CAPACITY];
    int32_t len = 0;

    if (session_resolve(state, &server) < 0) {
        session_say(msgs->cannot_resolve, state->server_host);
        return -1;
    }
    if (session_open_udp(state, msgs) < 0) {
        return -1;
    }
    session_say(msgs->discovering);
    if (discover_public_ip(state, &server) < 0) {
        session_say(msgs->discover_failed);
        goto fail;
    }
    if (session_connect_tcp(state, msgs, &server) < 0) {
        goto fail;
    }

    len = build_login_msg(state, msg);
    if (send_tcp_slip(state->tcp_sock, msg, len) < 0) {
        session_say(msgs->login_send_failed);
        goto fail;
    }
    if (session_wait(state, msgs, handler, SESSION_WAIT_LOGIN) < 0) {
        goto fail;
    }

    len = build_group_join_msg(state, msg);
    if (send_tcp_slip(state->tcp_sock, msg, len) < 0) {
        session_say(msgs->join_send_failed);
        goto fail;
    }
    session_say(msgs->joining, state->group_name);
    if (session_wait(state, msgs, handler, SESSION_WAIT_JOIN) < 0) {
        goto fail;
    }
    return 0;

fail:
    session_close(&state->tcp_sock);
    session_close(&state->udp_sock);
    return -1;
}

void session_leave_and_close(client_state* state) {
    if (state->tcp_sock != SOCK_INVALID) {
        uint8_t msg[SESSION_MSG_CAPACITY];
        int32_t len = build_group_leave_msg(state, msg);
        // The server may already be gone; the leave is a courtesy.
        (void)send_tcp_slip(state->tcp_sock, msg, len);
        session_close(&state->tcp_sock);
    }
    session_close(&state->udp_sock);
}
