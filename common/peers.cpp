// The peer table of the group's members and the four datagrams sent to one
// member from a copy of its row.
#include "peers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "platform.h"
#include "protocol.h"

int peer_list_init(peer_list* list) {
    // calloc zeroes every row, so each starts inactive with seq 0. If allocation fails, capacity
    // is 0, and add_peer_locked then reports the table as full.
    list->items = (peer_entry*)calloc((size_t)PEER_CAPACITY, sizeof(peer_entry));
    list->count = 0;
    list->capacity = list->items != nullptr ? PEER_CAPACITY : 0;
    return list->items != nullptr ? 0 : -1;
}

void peer_list_destroy(peer_list* list) {
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Stable compaction that keeps the order of active rows. For example, with count 4 and row 1
// inactive, rows 0, 2 and 3 move to 0, 1 and 2, and count becomes 3. Slots past count keep stale
// copies, and pointers into the table may then name a different peer.
void peer_list_compact(peer_list* list) {
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; i++) {
        if (!list->items[i].active) {
            continue;
        }
        if (i != kept) {
            list->items[kept] = list->items[i];
        }
        kept++;
    }
    list->count = kept;
}

peer_entry* find_peer_by_addr_locked(client_state* state, const sockaddr_in* addr) {
    KL_ASSERT("peers", state->peers.count >= 0);
    KL_ASSERT("peers", state->peers.items != NULL);
    for (int32_t i = 0; i < state->peers.count; i++) {
        peer_entry* row = &state->peers.items[i];
        // Address and port are both compared in network byte order as stored; inactive rows never
        // match.
        if (row->active && row->addr.sin_addr.s_addr == addr->sin_addr.s_addr &&
            row->addr.sin_port == addr->sin_port) {
            return row;
        }
    }
    return nullptr;
}

peer_entry* add_peer_locked(client_state* state, const char* name, const char* ip,
                            int32_t port, int64_t token) {
    KL_ASSERT("peers", name != NULL && name[0] != '\0');
    KL_ASSERT("peers", ip != NULL && ip[0] != '\0');
    KL_ASSERT("peers", port > 0 && port < 65536);
    KL_ASSERT("peers", token != 0);
    KL_ASSERT("peers", state->peers.count >= 0);
    KL_ASSERT("peers", state->peers.items != NULL);

    // Our own token is refused, so we are never listed as our own peer.
    if (token == state->token) {
        return nullptr;
    }
    peer_list* list = &state->peers;
    peer_entry* slot = nullptr;
    for (int32_t i = 0; i < list->count; i++) {
        peer_entry* row = &list->items[i];
        // A duplicate join returns the existing row unchanged, with its name, ids and address
        // kept. The first inactive row seen is remembered for reuse before the table is grown.
        if (row->active && row->token == token) {
            return row;
        }
        if (!row->active && slot == nullptr) {
            slot = row;
        }
    }
    if (slot == nullptr) {
        if (list->count >= list->capacity) {
            fprintf(stderr, "Peer list full (%d), ignoring %s\n", list->capacity, name);
            return nullptr;
        }
        slot = &list->items[list->count++];
    }
    // Clears every field left by a previous occupant of a reused row, including sink_id, salt,
    // remote_source_id and the flags.
    memset(slot, 0, sizeof(*slot));
    snprintf(slot->name, sizeof(slot->name), "%s", name);
    slot->token = token;
    // next_id is advanced before use, so each added row gets a new value: next_id 5 gives src_id
    // 6.
    state->next_id += 1;
    slot->src_id = state->next_id;
    slot->active = 1;
    peer_seq_reset(slot);
    (void)make_ipv4_addr(&slot->addr, ip, port);
    return slot;
}

void remove_peer_locked(client_state* state, const char* name) {
    peer_list* list = &state->peers;
    for (int32_t i = 0; i < list->count; i++) {
        peer_entry* row = &list->items[i];
        // Only the first match is removed. Compacting at once keeps the active rows packed at the
        // front.
        if (row->active && strcmp(row->name, name) == 0) {
            row->active = 0;
            fprintf(stderr, "Removed peer: %s\n", name);
            peer_list_compact(list);
            return;
        }
    }
}

int32_t generate_salt(const peer_entry* row) {
    // 0 means "no connection yet" to the format send, so it is never a salt.
    int32_t salt = 0;
    // The loop repeats only while the mix comes out as 0.
    while (salt == 0) {
        uint32_t now = (uint32_t)time_now_sec();
        uint32_t mix = now ^ (uint32_t)(uint64_t)row->token ^ (uint32_t)rand();
        salt = (int32_t)mix;
    }
    return salt;
}

int32_t peer_seq_next(peer_entry* row) {
    // fetch_add returns the old value, so the first call after a reset yields 0, then 1, and so
    // on. Concurrent calls on one row each get a distinct number.
    return std::atomic_ref<int32_t>(row->seq).fetch_add(1, std::memory_order_relaxed);
}

void peer_seq_reset(peer_entry* row) {
    std::atomic_ref<int32_t>(row->seq).store(0, std::memory_order_relaxed);
}

void udp_send_to(client_state* state, const sockaddr_in* addr, const uint8_t* msg,
                 int32_t len) {
    (void)sendto(state->udp_sock, msg, (size_t)len, MSG_NOSIGNAL, (const sockaddr*)addr,
                 sizeof(*addr));
}

void send_invite_to_peer(client_state* state, const peer_entry* row) {
    uint8_t ping[28];
    uint8_t invite[32];
    // The ping carries our token and the invite the row's src_id. The ping is sent first.
    int32_t ping_len = build_peer_ping_msg(state->token, ping);
    int32_t invite_len = build_invite_msg(row->src_id, invite);
    udp_send_to(state, &row->addr, ping, ping_len);
    udp_send_to(state, &row->addr, invite, invite_len);
}

void send_format_to_peer(client_state* state, const peer_entry* row) {
    // A salt of 0 means there is no connection yet, and a sink_id of 0 means no sink is known, so
    // there is nothing to describe.
    if (row->sink_id == 0 || row->salt == 0) {
        return;
    }
    uint8_t msg[96];
    int32_t len = build_format_msg(state, row->sink_id, row->src_id, row->salt, msg);
    udp_send_to(state, &row->addr, msg, len);
    fprintf(stderr, "Sent format to %s (sink=%d src=%d salt=%d)\n", row->name, row->sink_id,
            row->src_id, row->salt);
}

void send_source_ping(client_state* state, const peer_entry* row) {
    if (row->sink_id == 0 || row->src_id == 0) {
        return;
    }
    uint8_t msg[44];
    // Needs both ids from the row; a row lacking either is skipped.
    int32_t len = build_source_ping_msg(row->sink_id, row->src_id, msg);
    udp_send_to(state, &row->addr, msg, len);
}

void send_uninvite_to_peer(client_state* state, const peer_entry* row) {
    if (row->remote_source_id == 0 || row->src_id == 0) {
        return;
    }
    uint8_t msg[40];
    // The remote's source id comes first and the row's own src_id second.
    int32_t len = build_uninvite_msg(row->remote_source_id, row->src_id, msg);
    udp_send_to(state, &row->addr, msg, len);
    fprintf(stderr, "kl-send: uninviting peer %s (remote_source_id=%d)\n", row->name,
            row->remote_source_id);
}
