// kl-server: the connection server that kl-send and kl-rec log in to.
//
// DESIGN: one thread, one poll loop over non-blocking sockets. The listening
// TCP socket and the UDP socket share one port; every TCP client has one
// fixed-size row in `server_state.clients` (its own SLIP decoder and a bounded
// output queue), every group one row in `server_state.groups`. Messages from
// a client are handled as soon as their frame completes; everything a message
// causes (replies and notices to other members) is queued on the receivers'
// output queues in order, and the queues are flushed when their sockets
// become writable. A client that must go (closed stream, over-long frame,
// output queue full) is only marked while a message is handled and is
// reaped afterwards by server_reap, so no member list changes under a loop
// that walks it. Nothing in here is shared with another thread; the only
// asynchronous input is the signal handler's self-pipe in main.
//
// Message handling is separate from the sockets: server_client_feed takes raw
// stream bytes, and the tests read what was queued from `out` directly.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>

#include "protocol.h"

// The frame limit of send_tcp_slip: no well-behaved client sends more in one
// frame, so a longer frame marks a broken or hostile client.
constexpr int32_t SERVER_MAX_FRAME = SLIP_SEND_CAPACITY;
// Notices queued for a client that does not read; at ~100 bytes a notice this
// is thousands of notices, far beyond what a live client falls behind by.
constexpr int32_t SERVER_OUT_CAPACITY = 256 * 1024;
// The members' peer tables hold 64 rows.
constexpr int32_t GROUP_MEMBER_CAPACITY = 64;
// Groups one connection may be a member of at the same time.
constexpr int32_t CLIENT_GROUP_CAPACITY = 8;

#define SERVER_DEFAULT_BIND "127.0.0.1"
constexpr int SERVER_DEFAULT_MAX_CLIENTS = 1024;
constexpr int SERVER_MAX_CLIENTS_LIMIT = 65536;

// Why a client goes; the text appears in its disconnect line.
enum server_close_reason {
    CLOSE_NONE = 0,
    CLOSE_EOF,       // the client closed the stream
    CLOSE_ERROR,     // a receive or send failed
    CLOSE_FRAME,     // a frame over SERVER_MAX_FRAME bytes
    CLOSE_OUT_FULL,  // output queue full: the client does not read
    CLOSE_SHUTDOWN,  // the server is ending
};

struct server_client {
    int fd;        // -1 in a unit test without sockets
    uint8_t used;  // the row holds a connection
    uint8_t logged_in;
    uint8_t closing;     // a server_close_reason once the client must go
    char peer_text[24];  // "a.b.c.d:port" of the TCP peer, for the log
    // From the login, exactly as the client gave them.
    char nickname[64];
    char public_ip[64];
    int32_t public_port;
    char local_ip[64];
    int32_t local_port;
    int64_t token;
    // Groups (indexes into server_state.groups) this client is a member of.
    int32_t groups[CLIENT_GROUP_CAPACITY];
    int32_t group_count;
    // Input: the shared decoder keeps the first 2048 bytes of a frame, which
    // is more than any server message; frame_bytes counts the whole frame so
    // that an over-long one can be told apart.
    slip_decoder dec;
    int32_t frame_bytes;
    // Output: SLIP frames waiting to be sent, bytes [out_head, out_len).
    uint8_t* out;
    int32_t out_head;
    int32_t out_len;
};

struct server_group {
    uint8_t used;
    char name[64];
    char password[64];  // the digest its first member gave
    int32_t count;
    int32_t members[GROUP_MEMBER_CAPACITY];  // client indexes, in join order
};

struct server_state {
    server_client* clients;
    int32_t client_capacity;  // -m
    int32_t client_count;
    server_group* groups;
    int32_t group_capacity;
    int32_t group_high;     // rows at or above this index were never used
    int32_t closing_count;  // marked clients not yet reaped
    bool debug;
    int listen_fd;
    int udp_fd;
    // poll set of server_run: wake, listen, udp, then one per client;
    // pfd_client maps each entry to its client row (-1 for the first three).
    pollfd* pfds;
    int32_t* pfd_client;
};

// Allocates the client and group tables for max_clients connections.
// Returns 0, or -1 when memory is short. Sockets stay -1.
int server_init(server_state* st, int32_t max_clients, bool debug);
// Closes every client (without notices), the sockets, and frees the tables.
void server_free(server_state* st);

// Takes a new connection into a free row. fd may be -1 (tests). Returns the
// row index, or -1 when all -m rows are taken or the queue cannot be
// allocated; the caller then closes fd.
int32_t server_client_open(server_state* st, int fd, const sockaddr_in* from);

// Feeds stream bytes from client ci: completes frames and handles each one at
// once. Stops early when the client is marked closing. Returns 0, or -1 when
// the client was marked closing.
int server_client_feed(server_state* st, int32_t ci, const uint8_t* bytes, int32_t n);

// Handles one decoded message from client ci. Malformed or unknown messages
// are dropped (logged with --debug). Returns 0 when handled, -1 when dropped.
int server_handle_message(server_state* st, int32_t ci, const uint8_t* msg, int32_t len);

// Marks client ci to be closed for `reason` (the first reason sticks).
void server_client_mark(server_state* st, int32_t ci, server_close_reason reason);

// Closes every marked client: removes it from its groups (queuing leave
// notices to the members left, which may mark further clients), logs the
// disconnect, closes its socket and frees the row. Returns the number closed.
int32_t server_reap(server_state* st);

// Removes client ci from group gi and tells the remaining members.
void server_group_leave(server_state* st, int32_t ci, int32_t gi);

// Looks up a group by name. Returns its index or -1.
int32_t server_group_find(const server_state* st, const char* name);

// Builds the discovery reply "/aoo/client/reply" ",si" for a request datagram
// from `from`. Returns the reply size, or -1 when the datagram is not a
// well-formed "/aoo/server/request". dst holds at least 128 bytes.
int32_t server_udp_reply(const uint8_t* msg, int32_t len, const sockaddr_in* from,
                         uint8_t* dst);

// Opens the TCP listener and the UDP socket on the same address and port,
// both non-blocking. Port 0 lets the system choose (the UDP socket then takes
// the TCP port). Returns 0 with *port_out set, or -1 after printing why.
int server_listen(server_state* st, const char* bind_addr, int port, int* port_out);

// Runs the poll loop until *stop becomes non-zero or wake_fd (a self-pipe's
// read end, may be -1) turns readable. Returns 0, or -1 when poll fails.
int server_run(server_state* st, volatile int* stop, int wake_fd);

// Sends what is queued for client ci until the socket would block. Returns 0,
// or -1 (and marks the client) when the send failed.
int server_client_flush(server_state* st, int32_t ci);

// ---- Messages the server sends ---------------------------------------------
// Each builder writes into dst (at least 512 bytes) and returns the size.

// "/aoo/client/login" ",i" result.
int32_t server_build_login_reply(int32_t result, uint8_t* dst);
// "/aoo/client/group/join" ",si" group, result.
int32_t server_build_join_reply(const char* group, int32_t result, uint8_t* dst);
// "/aoo/client/peer/join" ",sssisih" group, nickname, public ip, public port,
// local ip, local port, token of client c.
int32_t server_build_peer_join(const char* group, const server_client* c, uint8_t* dst);
// "/aoo/client/peer/leave" ",ss" group, nickname.
int32_t server_build_peer_leave(const char* group, const char* nickname, uint8_t* dst);
