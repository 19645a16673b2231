// kl-rec datagram side: format, data, invitations and pings of the members.
#include "reception.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "control.h"
#include "options.h"
#include "opus.h"
#include "output.h"
#include "peers.h"
#include "protocol.h"

static constexpr int RECEPTION_WAIT_MS = 500;
static constexpr int RECEPTION_DATAGRAMS_PER_WAKE = 10;

// What the datagram's origin is to us, read under the lock.
enum reception_origin { ORIGIN_NONE, ORIGIN_MEMBER, ORIGIN_TARGET };

// Takes peers_lock and classifies the origin. Returns ORIGIN_NONE with the
// lock released again; otherwise the lock stays held and *row_out is valid
// until the caller releases it.
static reception_origin reception_lock_row(client_state* state, const sockaddr_in* from,
                                           peer_entry** row_out) {
    pthread_mutex_lock(&state->peers_lock);
    peer_entry* row = find_peer_by_addr_locked(state, from);
    *row_out = row;
    if (row == nullptr) {
        pthread_mutex_unlock(&state->peers_lock);
        return ORIGIN_NONE;
    }
    return rec_is_target(row) ? ORIGIN_TARGET : ORIGIN_MEMBER;
}

// Turns a member away with "/aoo/src/0/uninvite" carrying our id for it.
// Expects peers_lock held on entry and releases it before sending.
static void reception_reject_unlock(client_state* state, const peer_entry* row,
                                    const char* line) {
    peer_entry copy = *row;
    pthread_mutex_unlock(&state->peers_lock);
    fprintf(stderr, line, copy.name);
    uint8_t msg[64];
    int32_t n = build_uninvite_msg(0, copy.src_id, msg);
    udp_send_to(state, &copy.addr, msg, n);
}

// The target decides which sink id its stream goes to; we follow it.
static void reception_follow_sink(const char* what, int32_t sink) {
    int32_t expected = our_sink_id.load();
    if (sink != expected) {
        fprintf(stderr, "kl-rec: %s sink %d != expected %d, accepting from target\n", what,
                sink, expected);
        our_sink_id.store(sink);
    }
}

// Data "/aoo/sink/<n>/data" ",iiidiiiib": source, salt, seq, rate (8 bytes),
// 0, size, 1, 0, then the blob: its size word lies 36 bytes after the first
// argument and the packet follows it.
static void reception_data(client_state* state, const uint8_t* msg, int32_t len,
                           int32_t args, int32_t sink, const sockaddr_in* from) {
    peer_entry* row = nullptr;
    reception_origin origin = reception_lock_row(state, from, &row);
    if (origin == ORIGIN_NONE) {
        return;
    }
    row->last_seen = time_now_sec();
    if (origin == ORIGIN_MEMBER) {
        reception_reject_unlock(state, row,
                                "kl-rec: ignoring data from non-target %s, uninviting\n");
        return;
    }
    pthread_mutex_unlock(&state->peers_lock);

    if (len - args < 40) {
        return;
    }
    reception_follow_sink("data", sink);
    int32_t blob_len = osc_read_int32(msg + args + 36);
    if (blob_len < 0) {
        return;
    }
    if (blob_len > 0 && len - args - 40 < blob_len) {
        fprintf(stderr, "kl-rec: data blob truncated (blob_len=%d, remaining=%d)\n",
                blob_len, len - args - 36);
        return;
    }
    rec_output_packet(state, msg + args + 40, blob_len);
}

static bool reception_blocksize_ok(int32_t n) {
    static const int32_t SIZES[] = {120, 240, 480, 960, 1920, 2880};
    for (int32_t s : SIZES) {
        if (n == s) {
            return true;
        }
    }
    return false;
}

// Format "/aoo/sink/<n>/format" ",iiiiiisb": source, version, salt,
// channels, rate, block size, codec name, settings blob. Only the salt and
// the four stream fields are read.
static void reception_format(client_state* state, const uint8_t* msg, int32_t len,
                             int32_t args, int32_t sink, const sockaddr_in* from) {
    peer_entry* row = nullptr;
    reception_origin origin = reception_lock_row(state, from, &row);
    if (origin == ORIGIN_NONE) {
        return;
    }
    pthread_mutex_unlock(&state->peers_lock);
    if (origin != ORIGIN_TARGET) {
        return;
    }
    char codec[16];
    if (len - args < 28 ||
        osc_read_string(msg + args + 24, len - args - 24, codec, sizeof(codec)) < 0) {
        return;
    }
    reception_follow_sink("format", sink);
    int32_t salt = osc_read_int32(msg + args + 8);
    int32_t channels = osc_read_int32(msg + args + 12);
    int32_t rate = osc_read_int32(msg + args + 16);
    int32_t blocksize = osc_read_int32(msg + args + 20);
    if (channels != 1 && channels != 2) {
        fprintf(stderr, "kl-rec: unsupported channel count %d, must be 1-2\n", channels);
        return;
    }
    if (rate != KL_SAMPLE_RATE) {
        fprintf(stderr, "kl-rec: unsupported sample rate %d, must be %d\n", rate,
                KL_SAMPLE_RATE);
        return;
    }
    if (!reception_blocksize_ok(blocksize)) {
        fprintf(stderr, "kl-rec: invalid blocksize %d, must be 120/240/480/960/1920/2880\n",
                blocksize);
        return;
    }
    state->frame_size = blocksize;
    if (strcmp(codec, "opus") != 0) {
        fprintf(stderr, "kl-rec: unsupported codec '%s'\n", codec);
        return;
    }
    // The announced channel count is only checked: -c and -J decide the
    // layout, so the output format never changes under the consumer.
    int32_t streams = 0;
    int32_t coupled = 0;
    uint8_t mapping[2] = {0, 0};
    compute_opus_mapping(state->channels, dec_joint_stereo, &streams, &coupled, mapping);
    if (state->decoder != nullptr) {
        opus_multistream_decoder_destroy(state->decoder);
        state->decoder = nullptr;
    }
    if (init_opus_decoder_ex(&state->decoder, KL_SAMPLE_RATE, state->channels, streams,
                             coupled, mapping) == 0) {
        fprintf(stderr, "kl-rec: decoder ready %d Hz %d ch (salt=%d)\n", KL_SAMPLE_RATE,
                state->channels, salt);
    } else {
        state->decoder = nullptr;
    }
}

// Invite "/aoo/src/<n>/invite" ",ii": the inviter's sink id, 1.
static void reception_invite(client_state* state, const uint8_t* msg, int32_t len,
                             int32_t args, const char* tags, const sockaddr_in* from) {
    int32_t d = 0;
    if (strlen(tags) >= 2 && tags[1] == 'i') {
        if (len - args < 4) {
            return;
        }
        d = osc_read_int32(msg + args);
    }
    peer_entry* row = nullptr;
    reception_origin origin = reception_lock_row(state, from, &row);
    if (origin == ORIGIN_NONE) {
        return;
    }
    if (origin == ORIGIN_MEMBER) {
        reception_reject_unlock(state, row, "kl-rec: uninviting non-target peer %s\n");
        return;
    }
    bool was_connected = row->connected != 0;
    int32_t old_sink = row->sink_id;
    row->sink_id = d;
    row->src_id = d;
    row->connected = 1;
    if (was_connected && old_sink == d) {
        pthread_mutex_unlock(&state->peers_lock);
        return;
    }
    row->salt = generate_salt(row);
    row->format_sent = 1;
    peer_seq_reset(row);
    row->streaming = 1;
    fprintf(stderr, "kl-rec: target %s connected (sink=%d salt=%d)\n", row->name,
            row->sink_id, row->salt);
    peer_entry copy = *row;
    pthread_mutex_unlock(&state->peers_lock);
    send_format_to_peer(state, &copy);
}

// Source ping or peer ping: the target gets at most one answer a second.
static void reception_ping(client_state* state, bool peer_ping, const sockaddr_in* from) {
    peer_entry* row = nullptr;
    reception_origin origin = reception_lock_row(state, from, &row);
    if (origin != ORIGIN_TARGET) {
        if (origin == ORIGIN_MEMBER) {
            pthread_mutex_unlock(&state->peers_lock);
        }
        if (peer_ping && state->debug) {
            fprintf(stderr, "kl-rec: ignoring ping from non-target\n");
        }
        return;
    }
    int64_t now = time_now_sec();
    if (now <= row->last_ping_reply) {
        pthread_mutex_unlock(&state->peers_lock);
        return;
    }
    row->last_ping_reply = now;
    pthread_mutex_unlock(&state->peers_lock);
    uint8_t answer[32];
    int32_t n = build_peer_ping_msg(state->token, answer);
    udp_send_to(state, from, answer, n);
}

// Skips the type-tag string after the address (adv bytes), keeping at most
// cap - 1 of its characters. Returns the offset of the first argument, or -1
// when the string does not end inside the datagram.
static int32_t reception_args(const uint8_t* msg, int32_t len, int32_t adv, char* tags,
                              int32_t cap) {
    int32_t t = osc_read_string(msg + adv, len - adv, tags, cap);
    return t < 0 ? -1 : adv + t;
}

void rec_handle_datagram(client_state* state, const uint8_t* msg, int32_t len,
                         const sockaddr_in* from) {
    KL_ASSERT("kl-rec", state->udp_sock != SOCK_INVALID);
    char addr[128];
    int32_t adv = len < 4 ? -1 : osc_read_string(msg, len, addr, sizeof(addr));
    if (adv < 0) {
        return;
    }
    static const char SRC[] = "/aoo/src/";
    static const char SINK[] = "/aoo/sink/";
    char tags[32];
    if (strncmp(addr, SRC, sizeof(SRC) - 1) == 0) {
        const char* rest = strchr(addr + sizeof(SRC) - 1, '/');
        if (rest == nullptr || strcmp(rest, "/invite") != 0) {
            return;
        }
        int32_t args = reception_args(msg, len, adv, tags, 16);
        if (args >= 0) {
            reception_invite(state, msg, len, args, tags, from);
        }
    } else if (strncmp(addr, SINK, sizeof(SINK) - 1) == 0) {
        const char* rest = addr + sizeof(SINK) - 1;
        int32_t sink = osc_addr_number(addr, SINK);
        bool data = strstr(rest, "/data") != nullptr;
        if (data || strstr(rest, "/format") != nullptr) {
            int32_t args = reception_args(msg, len, adv, tags, sizeof(tags));
            if (args < 0) {
                return;
            }
            if (data) {
                reception_data(state, msg, len, args, sink, from);
            } else {
                reception_format(state, msg, len, args, sink, from);
            }
        } else if (strstr(rest, "/ping") != nullptr) {
            reception_ping(state, false, from);
        }
    } else if (strcmp(addr, "/aoo/peer/ping") == 0) {
        reception_ping(state, true, from);
    }
}

// Receive space for one wake-up: up to 10 datagrams taken in one call, since
// every system call is paid for on each packet of the stream.
struct reception_batch {
    uint8_t buf[RECEPTION_DATAGRAMS_PER_WAKE][MAX_PACKET_SIZE];
    sockaddr_in from[RECEPTION_DATAGRAMS_PER_WAKE];
    iovec iov[RECEPTION_DATAGRAMS_PER_WAKE];
    mmsghdr msgs[RECEPTION_DATAGRAMS_PER_WAKE];
};

// Reads the datagrams that are waiting, at most 10, and handles each in
// arrival order. Returns the number handled.
static int reception_drain(client_state* state, reception_batch* b) {
    for (int i = 0; i < RECEPTION_DATAGRAMS_PER_WAKE; i++) {
        b->iov[i].iov_base = b->buf[i];
        b->iov[i].iov_len = sizeof(b->buf[i]);
        memset(&b->msgs[i], 0, sizeof(b->msgs[i]));
        b->msgs[i].msg_hdr.msg_name = &b->from[i];
        b->msgs[i].msg_hdr.msg_namelen = sizeof(b->from[i]);
        b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
        b->msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(state->udp_sock, b->msgs, RECEPTION_DATAGRAMS_PER_WAKE, MSG_DONTWAIT,
                     nullptr);
    int handled = 0;
    for (int i = 0; i < n; i++) {
        const msghdr* h = &b->msgs[i].msg_hdr;
        // A datagram larger than the buffer arrives cut: dropped, not parsed.
        if ((h->msg_flags & MSG_TRUNC) != 0 || b->msgs[i].msg_len == 0 ||
            h->msg_namelen < sizeof(sockaddr_in) || b->from[i].sin_family != AF_INET) {
            continue;
        }
        rec_handle_datagram(state, b->buf[i], (int32_t)b->msgs[i].msg_len, &b->from[i]);
        handled++;
    }
    return handled;
}

void* udp_thread(void* arg) {
    client_state* state = (client_state*)arg;
    static reception_batch batch;  // this thread's alone; too big for comfort on a stack
    while (client_running(state)) {
        int w = wait_readable(state->udp_sock, RECEPTION_WAIT_MS);
        if (w == -2) {
            continue;
        }
        if (w < 0) {
            break;
        }
        if (w == 0) {
            sleep_ms(1);
            continue;
        }
        reception_drain(state, &batch);
    }
    return nullptr;
}
