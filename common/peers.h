// The peer table: 64 rows of the group's members, found by token on a join,
// by UDP address on every datagram and by nickname on a leave; and the four
// sends made from a copy of one row.
//
// Locking: one mutex, state->peers_lock, guards the table and next_id.
// Functions ending in _locked expect it held and never take it; a row pointer
// they return is valid only until it is released (a compaction moves rows).
// The send functions take a row copy and must be called WITHOUT the lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "state.h"

// Start-up, before any other thread: allocates 64 zeroed rows. Returns 0 or -1.
int peer_list_init(peer_list* list);
// Shutdown, after every thread has ended.
void peer_list_destroy(peer_list* list);

// Moves active rows to the front in order; count becomes their number.
void peer_list_compact(peer_list* list);

// The first active row with this IPv4 address and port, or null.
peer_entry* find_peer_by_addr_locked(client_state* state, const sockaddr_in* addr);

// The new row, the active row that already has this token, or null (our own
// token, or a full table: "Peer list full (64), ignoring <nick>").
// Preconditions: name and ip not empty, port in 1..65535, token != 0.
peer_entry* add_peer_locked(client_state* state, const char* name, const char* ip,
                            int32_t port, int64_t token);

// Deactivates the first active row with exactly this nickname, prints
// "Removed peer: <nick>" and compacts. Unknown nicknames change nothing.
void remove_peer_locked(client_state* state, const char* name);

// (now & 0xffffffff) ^ (token & 0xffffffff) ^ rand(), drawn again until it is
// not 0. Caller's lock.
int32_t generate_salt(const peer_entry* row);

// The sequence number for the next data message, advanced atomically.
int32_t peer_seq_next(peer_entry* row);
void peer_seq_reset(peer_entry* row);

// Per-peer sends on state->udp_sock to row->addr; results are ignored.
// Peer ping with our token, then an invite carrying src_id.
void send_invite_to_peer(client_state* state, const peer_entry* row);
// Skips when sink_id or salt is 0; logs "Sent format to ...".
void send_format_to_peer(client_state* state, const peer_entry* row);
// Skips when sink_id or src_id is 0.
void send_source_ping(client_state* state, const peer_entry* row);
// Skips when remote_source_id or src_id is 0; logs "kl-send: uninviting ...".
void send_uninvite_to_peer(client_state* state, const peer_entry* row);

// Sends one datagram to addr on state->udp_sock (result ignored).
void udp_send_to(client_state* state, const sockaddr_in* addr, const uint8_t* msg,
                 int32_t len);
