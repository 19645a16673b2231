// kl-send's control side: server messages, the server thread and its
// maintenance pass, and the members' datagrams.
//
// Rows are added, removed and compacted only by the server thread (and by
// main before it starts); the UDP thread only changes fields of existing
// rows. Both copy a row under peers_lock and send from the copy with the
// lock released; after taking it again they check the index before writing.
#include "control.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "peers.h"
#include "protocol.h"

// Longest OSC address kept from a server message or a datagram.
constexpr int32_t CONTROL_ADDR_CAP = 128;
// Longest single wait of the server and UDP threads for readable data, in milliseconds. Both loops
// test the run flags after each wait, so a cleared flag is seen within about half a second.
constexpr int CONTROL_WAIT_MS = 500;
// Bytes taken from the server stream per recv. The SLIP decoder state lives in client_state and is
// initialised once per thread, so a frame split across two reads is still completed.
constexpr int32_t CONTROL_TCP_READ = 4096;
// Datagrams read per wake-up before the run flags are looked at again.
constexpr int CONTROL_UDP_BURST = 10;

// Reads the address of a message and checks that its padded size lies
// inside it. Returns the offset after the address, or -1.
static int32_t control_read_addr(const uint8_t* msg, int32_t len,
                                 char addr[CONTROL_ADDR_CAP]) {
    // An OSC string takes at least one 4-byte block, so a shorter message cannot hold an address.
    if (len < 4) {
        return -1;
    }
    // The returned offset counts the padding, and it is checked against len as well, so an address
    // whose padding would run past the end of the message is rejected.
    int32_t off = osc_read_string(msg, len, addr, CONTROL_ADDR_CAP);
    if (off < 0 || off > len) {
        return -1;
    }
    return off;
}

// Reads the type-tag string at off. Returns the offset of the first
// argument, or -1 when the tags do not end inside the message.
static int32_t control_read_tags(const uint8_t* msg, int32_t len, int32_t off, char* tags,
                                 int32_t cap) {
    // At least one 4-byte block must remain for the tag string: with len 20, off 16 passes and off
    // 17 fails.
    if (off > len - 4) {
        return -1;
    }
    // Reads relative to off with only the remaining length, then adds off back so the result is an
    // absolute offset into msg.
    int32_t n = osc_read_string(msg + off, len - off, tags, cap);
    if (n < 0 || n > len - off) {
        return -1;
    }
    return off + n;
}

// ---- Server messages --------------------------------------------------------

static void control_peer_join(client_state* state, const uint8_t* msg, int32_t len) {
    char name[64];
    char ip[64];
    int32_t port = 0;
    int64_t token = 0;
    // A join notice that does not parse is dropped without changing the table.
    if (parse_peer_join(msg, len, name, ip, &port, &token) < 0) {
        return;
    }
    pthread_mutex_lock(&state->peers_lock);
    // Must run under peers_lock. A null row ends the handling with no invitation sent.
    peer_entry* row = add_peer_locked(state, name, ip, port, token);
    if (row == nullptr) {
        pthread_mutex_unlock(&state->peers_lock);
        return;
    }
    // Stamped for every new row. The maintenance pass measures re-invitation spacing from this
    // time.
    row->invite_time = time_now_sec();
    if (token < 0) {
        // Another kl-send: it never listens, so it is never invited.
        row->is_kl_send = 1;
        fprintf(stderr, "Peer joined: %s (%s:%d) [kl-send, ignoring]\n", name, ip, port);
        pthread_mutex_unlock(&state->peers_lock);
        return;
    }
    // This first invitation counts toward CONTROL_MAX_INVITES, so maintenance sends at most two
    // more.
    row->invite_count++;
    fprintf(stderr, "Peer joined: %s (%s:%d)\n", name, ip, port);
    // The row is copied under the lock and sent from the copy once the lock is released. No send
    // ever happens with peers_lock held.
    peer_entry copy = *row;
    pthread_mutex_unlock(&state->peers_lock);
    send_invite_to_peer(state, &copy);
}

// Only removes the row by name. Nothing is sent to the departing member.
static void control_peer_leave(client_state* state, const uint8_t* msg, int32_t len) {
    char name[64];
    if (parse_peer_leave(msg, len, name) < 0) {
        return;
    }
    pthread_mutex_lock(&state->peers_lock);
    remove_peer_locked(state, name);
    pthread_mutex_unlock(&state->peers_lock);
}

// Main calls this during the start-up waits and the server thread calls it afterwards. Both need
// the TCP socket open.
void process_tcp_message(client_state* state, const uint8_t* msg, int32_t len) {
    KL_ASSERT("protocol", state->tcp_sock != SOCK_INVALID);
    char addr[CONTROL_ADDR_CAP];
    if (control_read_addr(msg, len, addr) < 0) {
        return;
    }
    if (state->debug) {
        fprintf(stderr, "tcp: %s\n", addr);
    }
    int32_t result = 0;
    // Exact-match dispatch. Addresses not listed here are ignored.
    if (strcmp(addr, "/aoo/client/login") == 0) {
        if (parse_login_result(msg, len, &result) < 0) {
            return;
        }
        // A positive result is success. Zero or a negative value is a refusal, which clears
        // running and so ends main's waits and every thread loop.
        if (result > 0) {
            state->logged_in.store(true, std::memory_order_release);
            fputs("Login successful\n", stderr);
        } else {
            fputs("Login failed\n", stderr);
            state->running.store(false, std::memory_order_release);
        }
    } else if (strcmp(addr, "/aoo/client/group/join") == 0) {
        char group[64];
        // The group name is read only for the success message.
        if (parse_group_join_result(msg, len, group, &result) < 0) {
            return;
        }
        if (result > 0) {
            state->group_joined.store(true, std::memory_order_release);
            fprintf(stderr, "Joined group: %s\n", group);
        } else {
            fputs("Failed to join group\n", stderr);
            state->running.store(false, std::memory_order_release);
        }
    } else if (strcmp(addr, "/aoo/client/peer/join") == 0) {
        control_peer_join(state, msg, len);
    } else if (strcmp(addr, "/aoo/client/peer/leave") == 0) {
        control_peer_leave(state, msg, len);
    }
}

// The lock is dropped around each send, and count is re-read each iteration. This runs on main
// before any worker starts, so no other thread changes the table meanwhile.
int32_t invite_known_peers(client_state* state) {
    int32_t invited = 0;
    int64_t now = time_now_sec();
    pthread_mutex_lock(&state->peers_lock);
    for (int32_t j = 0; j < state->peers.count; j++) {
        peer_entry* row = &state->peers.items[j];
        if (!row->active || row->is_kl_send) {
            continue;
        }
        // Time and count are bumped before sending, so the maintenance pass spaces and caps
        // re-invitations from this invitation.
        row->invite_time = now;
        row->invite_count++;
        peer_entry copy = *row;
        pthread_mutex_unlock(&state->peers_lock);
        send_invite_to_peer(state, &copy);
        pthread_mutex_lock(&state->peers_lock);
        invited++;
    }
    pthread_mutex_unlock(&state->peers_lock);
    return invited;
}

// ---- Maintenance --------------------------------------------------------------

// Sends `send` to a copy of row j with the lock released. Returns true when
// row j is still in use afterwards. Expects peers_lock held; holds it again
// on return.
static bool control_send_unlocked(client_state* state, int32_t j,
                                  void (*send)(client_state*, const peer_entry*)) {
    // The caller must pass j < count. The row is copied before unlocking, so send never reads
    // shared memory.
    peer_entry copy = state->peers.items[j];
    pthread_mutex_unlock(&state->peers_lock);
    send(state, &copy);
    pthread_mutex_lock(&state->peers_lock);
    // Row j is looked up again after relocking. Callers skip the rest of their work on the row
    // when it is past the end or no longer active.
    return j < state->peers.count && state->peers.items[j].active;
}

// A member is an active row that is not another kl-send. Only members are pinged, invited, timed
// out or uninvited.
static bool control_is_member(const peer_entry* row) {
    return row->active && !row->is_kl_send;
}

// Asks the connected members' own sources to stop streaming to us: those not
// yet asked, or every one when `all` is set. Expects peers_lock held.
static void control_uninvite_sources(client_state* state, bool all) {
    // Skips non-members, unconnected rows, rows whose own source id is unknown (0), and rows
    // already uninvited unless all is set.
    for (int32_t j = 0; j < state->peers.count; j++) {
        const peer_entry* row = &state->peers.items[j];
        if (!control_is_member(row) || !row->connected || row->remote_source_id == 0 ||
            (row->uninvite_sent && !all)) {
            continue;
        }
        // The flag is set only if the row is still in use after the send. A row that vanished
        // meanwhile is left alone.
        if (control_send_unlocked(state, j, send_uninvite_to_peer)) {
            state->peers.items[j].uninvite_sent = 1;
        }
    }
}

int server_maintenance_pass(client_state* state, int64_t now) {
    // An empty SLIP frame keeps NAT mappings and the server's idle timer
    // alive without carrying a message.
    const uint8_t keepalive = SLIP_END;
    // MSG_NOSIGNAL makes a closed connection show up as an error rather than a signal. Any result
    // of 0 or less counts as a lost server.
    if (send(state->tcp_sock, &keepalive, 1, MSG_NOSIGNAL) <= 0) {
        fputs("Server connection lost\n", stderr);
        state->running.store(false, std::memory_order_release);
        return -1;
    }

    // The lock is held for the rest of the pass, except while each individual send is made.
    pthread_mutex_lock(&state->peers_lock);
    if (state->debug) {
        // Debug tally: members that have invited us are connected, the others are pending.
        int32_t connected = 0;
        int32_t pending = 0;
        for (int32_t j = 0; j < state->peers.count; j++) {
            const peer_entry* row = &state->peers.items[j];
            if (control_is_member(row)) {
                (row->connected ? connected : pending)++;
            }
        }
        fprintf(stderr, "maintenance: %d peers (%d connected, %d pending)\n",
                state->peers.count, connected, pending);
    }

    for (int32_t j = 0; j < state->peers.count; j++) {
        peer_entry* row = &state->peers.items[j];
        if (!control_is_member(row)) {
            continue;
        }
        // A connected member is pinged only once its sink id is known and the format was sent. If
        // the row is gone after the ping, the time-out check is skipped.
        if (row->connected) {
            if (row->sink_id != 0 && row->format_sent &&
                !control_send_unlocked(state, j, send_source_ping)) {
                continue;
            }
        } else if (row->invite_count < CONTROL_MAX_INVITES &&
                   now - row->invite_time >= CONTROL_REINVITE_SEC) {
            row->invite_time = now;
            row->invite_count++;
            if (!control_send_unlocked(state, j, send_invite_to_peer)) {
                continue;
            }
        }
        // The pointer is re-read by index because the lock may have been released during the send
        // above.
        row = &state->peers.items[j];
        // Only rows heard from at least once (last_seen > 0) can time out. With last_seen 1000,
        // now 1301 drops the row, while now 1300 does not.
        if (control_is_member(row) && row->connected && row->last_seen > 0 &&
            now - row->last_seen > CONTROL_PEER_TIMEOUT_SEC) {
            fprintf(stderr, "Peer %s timed out\n", row->name);
            // Only marked inactive here. The row is removed by the compaction after the loop,
            // which walks rows by index.
            row->active = 0;
        }
    }
    // Compaction runs after the loop so the indices the loop uses stay valid while it runs.
    peer_list_compact(&state->peers);

    // Each pass asks only newly learned sources to stop. The periodic sweep below asks every
    // connected member's source again, which covers uninvitation datagrams that were lost.
    control_uninvite_sources(state, false);
    if (now - state->last_uninvite_sweep >= CONTROL_UNINVITE_SWEEP_SEC) {
        state->last_uninvite_sweep = now;
        control_uninvite_sources(state, true);
    }
    pthread_mutex_unlock(&state->peers_lock);
    return 0;
}

void* server_thread(void* arg) {
    client_state* state = (client_state*)arg;
    KL_ASSERT("kl-send", state->tcp_sock != SOCK_INVALID);
    KL_ASSERT("kl-send", state->udp_sock != SOCK_INVALID);
    // The decoder is reset here because main has already consumed the start-up messages through
    // process_tcp_message.
    slip_decoder_init(&state->tcp_decoder);
    uint8_t buf[CONTROL_TCP_READ];
    // Starting at 0 makes a pass due at the first check, whenever now is at least
    // CONTROL_MAINTENANCE_SEC.
    int64_t last_pass = 0;

    while (client_running(state)) {
        // A result of -2 retries the wait, other negative values end the thread, 1 means data is
        // ready, and 0 (timeout) falls through to the maintenance check.
        int w = wait_readable(state->tcp_sock, CONTROL_WAIT_MS);
        if (w == -2) {
            continue;
        }
        if (w < 0) {
            return nullptr;
        }
        if (w == 1) {
            // EINTR retries the loop. Zero bytes means the server closed the stream, and that is
            // handled like any other read error.
            ssize_t n = recv(state->tcp_sock, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fputs("Server disconnected\n", stderr);
                state->running.store(false, std::memory_order_release);
                return nullptr;
            }
            // Every byte is fed to the decoder. A return of 1 means a complete frame is ready, and
            // it is applied at once.
            for (ssize_t i = 0; i < n; i++) {
                const uint8_t* frame = nullptr;
                int32_t frame_len = 0;
                if (slip_decode_byte(&state->tcp_decoder, buf[i], &frame, &frame_len) ==
                    1) {
                    process_tcp_message(state, frame, frame_len);
                }
            }
        }
        // The maintenance check runs after every wake-up, including timeouts, so passes continue
        // while the server is silent.
        int64_t now = time_now_sec();
        if (now - last_pass >= CONTROL_MAINTENANCE_SEC) {
            if (server_maintenance_pass(state, now) < 0) {
                return nullptr;
            }
            last_pass = now;
        }
    }
    return nullptr;
}

// ---- Peer datagrams -------------------------------------------------------------

// True when addr is "/aoo/src/<text without slash><suffix>".
static bool control_src_addr(const char* addr, const char* suffix) {
    // Example: "/aoo/src/3/invite" with suffix "/invite" finds the slash after "3" and matches.
    // "/aoo/src/3/x/invite" leaves "/x/invite" and fails.
    static const char PREFIX[] = "/aoo/src/";
    if (strncmp(addr, PREFIX, sizeof(PREFIX) - 1) != 0) {
        return false;
    }
    const char* slash = strchr(addr + sizeof(PREFIX) - 1, '/');
    return slash != nullptr && strcmp(slash, suffix) == 0;
}

// An invitation from an address that is not a member: describe the stream
// under a fresh id and uninvite at once, so that the peer's state settles
// without our streaming to it.
static void control_invite_from_stranger(client_state* state, int32_t n,
                                         const sockaddr_in* from) {
    // Sixteen bytes hold the longest dotted IPv4 text plus its terminator.
    char ip[16];
    ipv4_to_text(from, ip, sizeof(ip));
    fprintf(
        stderr,
        "kl-send: invite from unknown peer %s:%d (source_id=%d), sending format anyway\n",
        ip, ntohs(from->sin_port), n);
    pthread_mutex_lock(&state->peers_lock);
    // next_id is shared, so it is read and advanced under peers_lock. The unsigned addition wraps
    // rather than overflowing a signed value.
    int32_t id = state->next_id;
    state->next_id = (int32_t)((uint32_t)id + 1u);
    pthread_mutex_unlock(&state->peers_lock);
    // After next_id has wrapped past the largest int32 the id turns negative, and the stranger
    // gets nothing.
    if (id < 0) {
        return;
    }
    int32_t source_id = (int32_t)((uint32_t)id + 1u);
    // The salt mixes rand() with the clock. main seeds rand() with the pid and the time.
    int32_t salt = (int32_t)((uint32_t)rand() ^ (uint32_t)time_now_sec());
    uint8_t out[MAX_PACKET_SIZE];
    // The format is sent first and the uninvitation right after, both to the sender's address. The
    // stranger is never added to the table.
    int32_t size = build_format_msg(state, n, source_id, salt, out);
    udp_send_to(state, from, out, size);
    size = build_uninvite_msg(n, source_id, out);
    udp_send_to(state, from, out, size);
}

static void control_invite(client_state* state, const uint8_t* data, int32_t len,
                           int32_t off, const char* addr, const sockaddr_in* from) {
    // n is the number taken from the invitation address. Only a non-negative n replaces
    // remote_source_id below.
    int32_t n = osc_addr_number(addr, "/aoo/src/");
    char tags[16];
    int32_t arg = control_read_tags(data, len, off, tags, sizeof(tags));
    if (arg < 0) {
        return;
    }
    int32_t sink = 0;
    // Only a first argument tagged 'i' gives a sink id, and it needs four bytes left in the
    // message. Otherwise the sink is 0.
    if (tags[0] != '\0' && tags[1] == 'i') {
        if (arg > len - 4) {
            return;
        }
        sink = osc_read_int32(data + arg);
    }

    pthread_mutex_lock(&state->peers_lock);
    // An unknown sender is handled with the lock released, because control_invite_from_stranger
    // takes peers_lock itself.
    peer_entry* row = find_peer_by_addr_locked(state, from);
    if (row == nullptr) {
        pthread_mutex_unlock(&state->peers_lock);
        control_invite_from_stranger(state, n, from);
        return;
    }
    // last_seen is refreshed even for kl-send rows, before they are ignored.
    row->last_seen = time_now_sec();
    if (row->is_kl_send) {
        pthread_mutex_unlock(&state->peers_lock);
        return;
    }
    // The old state is captured before overwriting. A repeat invitation with the same sink only
    // refreshes fields and sends no new format.
    bool was_connected = row->connected;
    int32_t old_sink = row->sink_id;
    row->sink_id = sink;
    row->src_id = sink;
    if (n >= 0) {
        row->remote_source_id = n;
    }
    // Clearing this makes the next maintenance pass ask the member's own source to stop again.
    row->uninvite_sent = 0;
    row->connected = 1;
    bool new_stream = !was_connected || old_sink != sink;
    if (new_stream) {
        // A new salt tells the member's sink that a new stream starts.
        row->salt = generate_salt(row);
        row->format_sent = 1;
        peer_seq_reset(row);
        row->streaming = 1;
        fprintf(stderr, "Peer %s %s: sink=%d src=%d salt=%d\n", row->name,
                was_connected ? "sink changed" : "connected", row->sink_id, row->src_id,
                row->salt);
    }
    peer_entry copy = *row;
    pthread_mutex_unlock(&state->peers_lock);
    // The format is sent outside the lock, and only when a stream starts or its sink changed.
    if (new_stream) {
        send_format_to_peer(state, &copy);
    }
    // The member's own source is asked to stop on every invitation whose recorded source id is
    // non-negative.
    if (copy.remote_source_id >= 0) {
        send_uninvite_to_peer(state, &copy);
    }
}

// The row stays active. With connected cleared, maintenance treats it as pending again and
// re-invites it while invite_count is below the cap.
static void control_uninvite(client_state* state, const sockaddr_in* from) {
    pthread_mutex_lock(&state->peers_lock);
    peer_entry* row = find_peer_by_addr_locked(state, from);
    if (row != nullptr) {
        row->connected = 0;
        row->streaming = 0;
        fprintf(stderr, "Uninvited by peer %s, stopping audio\n", row->name);
    }
    pthread_mutex_unlock(&state->peers_lock);
}

// The format of the member's own source tells us which source to uninvite.
static void control_source_format(client_state* state, const uint8_t* data, int32_t len,
                                  int32_t off, const sockaddr_in* from) {
    char tags[16];
    int32_t arg = control_read_tags(data, len, off, tags, sizeof(tags));
    // The source id must be an int32 first argument with four bytes available.
    if (arg < 0 || tags[0] == '\0' || tags[1] != 'i' || arg > len - 4) {
        return;
    }
    int32_t source = osc_read_int32(data + arg);
    // Zero is the "unknown source" value that control_uninvite_sources skips.
    if (source == 0) {
        return;
    }
    pthread_mutex_lock(&state->peers_lock);
    peer_entry* row = find_peer_by_addr_locked(state, from);
    if (row != nullptr) {
        // A new source id clears uninvite_sent, so the next pass asks this source to stop.
        row->remote_source_id = source;
        row->uninvite_sent = 0;
    }
    pthread_mutex_unlock(&state->peers_lock);
}

static void control_ping(client_state* state, const uint8_t* data, int32_t len, int32_t off,
                         const sockaddr_in* from) {
    char tags[32];
    int32_t arg = control_read_tags(data, len, off, tags, sizeof(tags));
    if (arg < 0) {
        return;
    }
    // A ping carrying one int64 token (",h") needs eight bytes after the tags.
    if (strcmp(tags, ",h") == 0) {
        if (arg > len - 8) {
            return;
        }
        // Only a known row is marked as kl-send. In every case a negative token gets no reply.
        if (osc_read_int64(data + arg) < 0) {
            // A negative token is another kl-send: it never takes our stream.
            pthread_mutex_lock(&state->peers_lock);
            peer_entry* row = find_peer_by_addr_locked(state, from);
            if (row != nullptr && !row->is_kl_send) {
                row->is_kl_send = 1;
                fprintf(stderr, "Peer %s identified as kl-send via ping token, ignoring\n",
                        row->name);
            }
            pthread_mutex_unlock(&state->peers_lock);
            return;
        }
    }
    // A known member gets at most one reply per second: a reply already stamped at now or later
    // ends the handling. An unknown sender is always answered.
    int64_t now = time_now_sec();
    pthread_mutex_lock(&state->peers_lock);
    peer_entry* row = find_peer_by_addr_locked(state, from);
    if (row != nullptr) {
        row->last_seen = now;
        if (row->last_ping_reply >= now) {
            pthread_mutex_unlock(&state->peers_lock);
            return;
        }
        row->last_ping_reply = now;
    }
    pthread_mutex_unlock(&state->peers_lock);
    uint8_t out[MAX_PACKET_SIZE];
    // The reply carries this client's own token.
    int32_t size = build_peer_ping_msg(state->token, out);
    udp_send_to(state, from, out, size);
}

void handle_udp_message(client_state* state, const uint8_t* data, int32_t len,
                        const sockaddr_in* from) {
    // Called only from udp_thread, which reads the socket asserted here.
    KL_ASSERT("protocol", state->udp_sock != SOCK_INVALID);
    char addr[CONTROL_ADDR_CAP];
    int32_t off = control_read_addr(data, len, addr);
    if (off < 0) {
        return;
    }
    if (state->debug) {
        char ip[16];
        ipv4_to_text(from, ip, sizeof(ip));
        fprintf(stderr, "udp: %s from %s:%d\n", addr, ip, ntohs(from->sin_port));
    }
    // The invitation and uninvitation suffixes must follow exactly one path element after
    // "/aoo/src/".
    if (control_src_addr(addr, "/invite")) {
        control_invite(state, data, len, off, addr, from);
    } else if (control_src_addr(addr, "/uninvite")) {
        control_uninvite(state, from);
    } else if (strncmp(addr, "/aoo/sink/", 10) == 0 &&
               strstr(addr + 10, "/format") != nullptr) {
        control_source_format(state, data, len, off, from);
    } else if (strcmp(addr, "/aoo/peer/ping") == 0) {
        control_ping(state, data, len, off, from);
    }
}

void* udp_thread(void* arg) {
    client_state* state = (client_state*)arg;
    uint8_t buf[MAX_PACKET_SIZE];
    while (client_running(state)) {
        int w = wait_readable(state->udp_sock, CONTROL_WAIT_MS);
        if (w == -2) {
            continue;
        }
        if (w < 0) {
            return nullptr;
        }
        // On a timeout the thread sleeps briefly and then tests the run flags again.
        if (w == 0) {
            sleep_ms(1);
            continue;
        }
        // At most CONTROL_UDP_BURST datagrams are read per wake-up. A failed or empty read ends
        // the burst early.
        for (int i = 0; i < CONTROL_UDP_BURST; i++) {
            sockaddr_in from;
            socklen_t from_len = sizeof(from);
            memset(&from, 0, sizeof(from));
            // MSG_TRUNC reports the real size, so an oversized datagram is
            // recognised and dropped rather than parsed cut short.
            ssize_t n = recvfrom(state->udp_sock, buf, sizeof(buf), MSG_TRUNC,
                                 (sockaddr*)&from, &from_len);
            if (n <= 0) {
                break;
            }
            // A size above the buffer means the datagram was truncated. Such datagrams, and those
            // from non-IPv4 senders, are skipped.
            if (n > (ssize_t)sizeof(buf) || from.sin_family != AF_INET) {
                continue;
            }
            handle_udp_message(state, buf, (int32_t)n, &from);
        }
    }
    return nullptr;
}
