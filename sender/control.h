// kl-send's side of the group: the handler of every server message, the
// server thread with its maintenance pass, the invitations sent right after
// the join, and the datagram thread with the handler of the members' peer
// messages.
//
// Locking: every function here takes state->peers_lock itself and releases
// it around each send (the row is copied first); callers must not hold it.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "state.h"

// How often the server thread runs its maintenance pass, in seconds.
constexpr int64_t CONTROL_MAINTENANCE_SEC = 3;
// A member that has not invited us gets at most this many invitations, each
// at least CONTROL_REINVITE_SEC after the previous one.
constexpr int32_t CONTROL_MAX_INVITES = 3;
constexpr int64_t CONTROL_REINVITE_SEC = 2;
// A connected member silent for longer than this is dropped.
constexpr int64_t CONTROL_PEER_TIMEOUT_SEC = 300;
// Every connected member's own source is asked to stop this often.
constexpr int64_t CONTROL_UNINVITE_SWEEP_SEC = 300;

// Applies one complete server message: login and join results (sets
// logged_in / group_joined, or prints the refusal and clears running), member
// joins (adds the row and invites it unless it is another kl-send) and member
// leaves. Malformed messages are dropped silently. Called by main during the
// start-up waits and by server_thread afterwards.
void process_tcp_message(client_state* state, const uint8_t* msg, int32_t len);

// After the join: invites every known member that is not another kl-send.
// Returns how many were invited. Main thread, before the workers start.
int32_t invite_known_peers(client_state* state);

// One maintenance pass at time `now` (seconds): keep-alive byte to the
// server, source pings to the members we stream to, re-invitations, member
// time-outs, compaction and the uninvitations of the members' sources.
// Returns 0, or -1 when the keep-alive byte could not be sent (after
// "Server connection lost" and clearing running). Server thread.
int server_maintenance_pass(client_state* state, int64_t now);

// Thread entry; arg is the client_state. Reads the server stream until a run
// flag is cleared or the server is lost. Returns null.
void* server_thread(void* arg);

// Applies one datagram from `from`: invitation, uninvitation, the format of
// a member's own source, or a peer ping; everything else is dropped.
// UDP thread.
void handle_udp_message(client_state* state, const uint8_t* data, int32_t len,
                        const sockaddr_in* from);

// Thread entry; arg is the client_state. Reads the datagram socket until a
// run flag is cleared. Returns null.
void* udp_thread(void* arg);
