// kl-rec server side: server messages, target tracking, the server thread.
#include "control.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers.h"
#include "protocol.h"

char target_nick[64] = {0};
std::atomic<int32_t> our_sink_id{0};

// Server stream reads are at most this long.
static constexpr int32_t CONTROL_READ_SIZE = 4096;
// Wait for server data before the flags are tested again.
static constexpr int CONTROL_WAIT_MS = 500;

// active is tested first, so an inactive row that still holds the name does not count as the
// target.
bool rec_is_target(const peer_entry* row) {
    return row->active && strcmp(row->name, target_nick) == 0;
}

static void control_peer_join(client_state* state, const uint8_t* msg, int32_t len) {
    char nick[64];
    char ip[64];
    int32_t port = 0;
    int64_t token = 0;
    // A malformed notice is dropped with no line and no row.
    if (parse_peer_join(msg, len, nick, ip, &port, &token) != 0) {
        return;
    }
    fprintf(stderr, "kl-rec: peer joined: %s (%s:%d)\n", nick, ip, port);

    pthread_mutex_lock(&state->peers_lock);
    // A null row from add_peer_locked means no invitation either.
    peer_entry* row = add_peer_locked(state, nick, ip, port, token);
    // Every member gets a row so that its datagrams can be turned away, but
    // only the target is ever invited.
    if (row == nullptr || strcmp(nick, target_nick) != 0) {
        pthread_mutex_unlock(&state->peers_lock);
        return;
    }
    // The stamped invite_time starts the 3 s wait of control_needs_reinvite; the copy lets the
    // invitation go out after the lock is released.
    our_sink_id.store(row->src_id);
    row->invite_time = time_now_sec();
    row->invite_count++;
    fprintf(stderr, "kl-rec: target source '%s' found (sink_id=%d), sending invite\n",
            target_nick, our_sink_id.load());
    peer_entry copy = *row;
    pthread_mutex_unlock(&state->peers_lock);
    send_invite_to_peer(state, &copy);
}

// Removing the row leaves our_sink_id as it was; a rejoin of the target goes through
// control_peer_join and is invited again with its new row.
static void control_peer_leave(client_state* state, const uint8_t* msg, int32_t len) {
    char nick[64];
    if (parse_peer_leave(msg, len, nick) != 0) {
        return;
    }
    fprintf(stderr, "kl-rec: peer left: %s\n", nick);
    pthread_mutex_lock(&state->peers_lock);
    remove_peer_locked(state, nick);
    pthread_mutex_unlock(&state->peers_lock);
    if (strcmp(nick, target_nick) == 0) {
        fprintf(stderr, "kl-rec: target source '%s' left, waiting for rejoin\n",
                target_nick);
    }
}

void process_tcp(client_state* state, const uint8_t* msg, int32_t len) {
    KL_ASSERT("kl-rec", state->tcp_sock != SOCK_INVALID);
    char addr[128];
    // Messages under 4 bytes or without a readable address are dropped; unknown addresses are
    // logged and otherwise ignored.
    if (len < 4 || osc_read_string(msg, len, addr, sizeof(addr)) < 0) {
        return;
    }
    fprintf(stderr, "kl-rec: tcp %s\n", addr);

    if (strcmp(addr, "/aoo/client/login") == 0) {
        int32_t result = 0;
        if (parse_login_result(msg, len, &result) != 0) {
            return;
        }
        // Only a positive result counts; zero or a negative result clears running, which ends the
        // start-up wait and every loop that tests client_running.
        if (result > 0) {
            state->logged_in.store(true);
            fprintf(stderr, "kl-rec: login successful\n");
        } else {
            fprintf(stderr, "kl-rec: login failed\n");
            state->running.store(false);
        }
    } else if (strcmp(addr, "/aoo/client/group/join") == 0) {
        char group[64];
        int32_t result = 0;
        if (parse_group_join_result(msg, len, group, &result) != 0) {
            return;
        }
        if (result > 0) {
            state->group_joined.store(true);
            fprintf(stderr, "kl-rec: joined group %s\n", group);
        } else {
            fprintf(stderr, "kl-rec: failed to join group\n");
            state->running.store(false);
        }
    } else if (strcmp(addr, "/aoo/client/peer/join") == 0) {
        control_peer_join(state, msg, len);
    } else if (strcmp(addr, "/aoo/client/peer/leave") == 0) {
        control_peer_leave(state, msg, len);
    }
}

// Pings a target that has invited us: a source ping, then a peer ping with
// our token. Called with a row copy, without the lock.
static void control_ping_target(client_state* state, const peer_entry* copy) {
    send_source_ping(state, copy);
    uint8_t ping[32];
    int32_t n = build_peer_ping_msg(state->token, ping);
    udp_send_to(state, &copy->addr, ping, n);
    if (state->debug) {
        fprintf(stderr, "kl-rec: sent ping to %s\n", copy->name);
    }
}

// True when the target row needs a new invitation at time now: no data 3 s
// after the last invitation, or data that stopped more than 30 s ago.
static bool control_needs_reinvite(const peer_entry* row, int64_t now) {
    // With invite_time 100: at 102 false; at 103 with last_seen 0 true; with last_seen 110, at 140
    // false (30 is not above 30) and at 141 true.
    if (now - row->invite_time < REC_REINVITE_AFTER_INVITE_SEC) {
        return false;
    }
    return row->last_seen == 0 || now - row->last_seen > REC_REINVITE_AFTER_SILENCE_SEC;
}

int rec_maintenance_pass(client_state* state, int64_t now) {
    // MSG_NOSIGNAL keeps a closed stream from raising SIGPIPE; a send of 0 or fewer bytes is taken
    // as a lost server.
    const uint8_t keepalive = SLIP_END;  // an empty SLIP frame
    if (send(state->tcp_sock, &keepalive, 1, MSG_NOSIGNAL) <= 0) {
        fprintf(stderr, "kl-rec: server connection lost\n");
        state->running.store(false);
        return -1;
    }

    pthread_mutex_lock(&state->peers_lock);
    // count is read once, and after each unlocked send the index is checked again, because
    // meanwhile the table may have shrunk or the row gone inactive.
    int32_t count = state->peers.count;
    for (int32_t j = 0; j < count; j++) {
        peer_entry* row = &state->peers.items[j];
        if (!rec_is_target(row)) {
            continue;
        }
        // Pings go only to a target that has invited us (sink_id set) and whose format has
        // arrived.
        if (row->sink_id != 0 && row->format_sent) {
            peer_entry copy = *row;
            pthread_mutex_unlock(&state->peers_lock);
            control_ping_target(state, &copy);
            pthread_mutex_lock(&state->peers_lock);
            if (j >= state->peers.count || !state->peers.items[j].active) {
                continue;
            }
            // The row pointer is read again from items after relocking instead of being kept
            // across the unlocked send.
            row = &state->peers.items[j];
        }
        if (control_needs_reinvite(row, now)) {
            fprintf(stderr, "kl-rec: no data from target, retrying invite\n");
            // Clearing the stream flags and last_seen makes the row look freshly invited; the new
            // src_id comes from next_id (100 becomes 101), taken under peers_lock, which guards
            // next_id.
            row->connected = 0;
            row->streaming = 0;
            row->format_sent = 0;
            row->invite_time = now;
            row->last_seen = 0;
            state->next_id++;
            row->src_id = state->next_id;
            our_sink_id.store(row->src_id);
            peer_entry copy = *row;
            pthread_mutex_unlock(&state->peers_lock);
            send_invite_to_peer(state, &copy);
            pthread_mutex_lock(&state->peers_lock);
        }
    }
    // Compaction waits until the loop ends so that the indexes used above stay valid.
    peer_list_compact(&state->peers);
    pthread_mutex_unlock(&state->peers_lock);
    return 0;
}

// Reads what the server sent and hands every complete message on. Returns
// 0, or -1 when the server closed the stream or the read failed.
static int control_read_server(client_state* state) {
    uint8_t buf[CONTROL_READ_SIZE];
    ssize_t n = recv(state->tcp_sock, buf, sizeof(buf), 0);
    // An interrupted or would-block read counts as no data; 0 (server closed) or any other error
    // returns -1.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return 0;
    }
    if (n <= 0) {
        return -1;
    }
    // Bytes go to the decoder one at a time, and its state lives in tcp_decoder, so a later call
    // completes a message split across reads.
    for (ssize_t i = 0; i < n; i++) {
        const uint8_t* frame = nullptr;
        int32_t frame_len = 0;
        if (slip_decode_byte(&state->tcp_decoder, buf[i], &frame, &frame_len) == 1) {
            process_tcp(state, frame, frame_len);
        }
    }
    return 0;
}

void* server_thread(void* arg) {
    client_state* state = (client_state*)arg;
    KL_ASSERT("kl-rec", state->tcp_sock != SOCK_INVALID);
    // The decoder starts afresh before this thread's first read, since the main thread used it
    // during the start-up waits.
    slip_decoder_init(&state->tcp_decoder);
    int64_t last_pass = 0;
    while (client_running(state)) {
        // -2 waits again without a pass, any other negative ends the thread, and 1 means data. A
        // timeout still reaches the pass check, so passes run every 3 s even when the server is
        // silent; with last_pass 0 the first one runs at once.
        int w = wait_readable(state->tcp_sock, CONTROL_WAIT_MS);
        if (w == -2) {
            continue;
        }
        if (w < 0) {
            break;
        }
        if (w == 1 && control_read_server(state) < 0) {
            fprintf(stderr, "kl-rec: server disconnected\n");
            state->running.store(false);
            break;
        }
        int64_t now = time_now_sec();
        // The flags are tested again so that no keep-alive or invitation goes out after a read has
        // cleared running.
        if (!client_running(state) || now - last_pass < REC_MAINTENANCE_INTERVAL_SEC) {
            continue;
        }
        if (rec_maintenance_pass(state, now) < 0) {
            break;
        }
        last_pass = now;
    }
    return nullptr;
}
