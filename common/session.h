// The connection procedure that kl-send and kl-rec share: resolve the server,
// open and bind the datagram socket, learn the public address, connect the
// stream with keep-alive, log in and join the group (each with its bounded
// wait), and at the end leave the group and close both sockets. Each program
// passes its own status lines.
//
// Main thread only, before the worker threads start (session_start) or after
// they have all been joined (session_leave_and_close).
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "state.h"

// Every line is a printf format written to stderr; a null entry prints
// nothing. Arguments are noted beside each.
struct session_messages {
    const char* cannot_resolve;     // server_host
    const char* udp_socket_failed;  // errno
    const char* udp_bind_failed;    // errno
    const char* udp_port;           // local_port
    const char* discovering;        // -
    const char* discover_failed;    // -
    const char* tcp_socket_failed;  // errno
    const char* connecting;         // server_host, server_port
    const char* connect_failed;     // errno
    const char* connected;          // -
    const char* login_send_failed;  // -
    const char* server_closed;      // -
    const char* login_timeout;      // -
    const char* join_send_failed;   // -
    const char* joining;            // group_name
    const char* join_timeout;       // -
};

// A program's handler of one complete server message (login and join
// replies, member notices). It sets logged_in / group_joined on a positive
// reply and clears running on a refusal.
typedef void (*server_message_fn)(client_state* state, const uint8_t* msg, int32_t len);

// Runs the whole start-up from resolution to the joined group. During the
// login wait only "/aoo/client/login" reaches `handler`; during the join wait
// every message does (member notices fill the peer table). Returns 0 when
// joined, -1 after printing the failure line (or after the handler printed a
// refusal); on failure every socket it opened is closed again.
int session_start(client_state* state, const session_messages* msgs,
                  server_message_fn handler);

// Orderly end: sends the group leave (its result ignored) and closes the
// stream socket when it is open, then closes the datagram socket.
void session_leave_and_close(client_state* state);
