// kl-rec server side: the handler of every server message (login and join
// replies, member notices, in which the target is recognised and invited) and
// the server thread with its keep-alive, pings and re-invitations.
#pragma once

#include <stdint.h>

#include <atomic>

#include "state.h"

// Nickname of the member to record (-N), at most 63 characters. Written by
// the option parser before any thread starts, read-only afterwards.
extern char target_nick[64];

// The sink id under which the target's stream is expected; used only in
// status lines. Written by the server thread (on finding or re-inviting the
// target) and by the datagram thread (on a format or data message for
// another id).
extern std::atomic<int32_t> our_sink_id;

// Seconds after an invitation without data before the target is invited
// again, and seconds of silence after data before the same happens.
constexpr int64_t REC_REINVITE_AFTER_INVITE_SEC = 3;
constexpr int64_t REC_REINVITE_AFTER_SILENCE_SEC = 30;
constexpr int64_t REC_MAINTENANCE_INTERVAL_SEC = 3;

// True when row is an active row of the target (byte comparison of names).
bool rec_is_target(const peer_entry* row);

// Applies one complete server message of len bytes. Called by the main
// thread during the login and join waits, then by the server thread alone.
// Takes peers_lock itself (caller must not hold it); sends the invitation
// of a target that joins after releasing it.
void process_tcp(client_state* state, const uint8_t* msg, int32_t len);

// One maintenance pass at time now: keep-alive byte, pings of a target that
// has invited us, re-invitations when no data comes; compacts the table.
// Server thread. Returns 0, or -1 when the keep-alive byte could not be sent
// (after "kl-rec: server connection lost", with running cleared).
int rec_maintenance_pass(client_state* state, int64_t now);

// Thread body (pthread signature); arg is the client_state. Started by main
// after the group join, ends when a run flag is cleared or the server is lost.
void* server_thread(void* arg);
