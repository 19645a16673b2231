// kl-server's event loop, client rows, group membership and the messages it
// reads and writes. See the DESIGN comment in server.h.
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"

// Prefix of every log line. The format strings join it by string-literal concatenation, so it must
// stay a literal.
#define SRV "kl-server"

// Receive chunk per client and loop turn; one chunk per turn keeps a flooding
// client from starving the others.
static constexpr int32_t READ_CHUNK = 4096;
// Connections and datagrams taken per loop turn, for the same reason.
static constexpr int ACCEPT_BURST = 64;
static constexpr int UDP_BURST = 64;
// After accept ran out of descriptors the listener rests this long instead
// of waking poll again at once.
static constexpr int ACCEPT_PAUSE_MS = 100;

// Gives the word shown in the "disconnect" log line; a value outside the known reasons prints "?".
static const char* close_reason_text(int reason) {
    switch (reason) {
        case CLOSE_EOF:
            return "closed";
        case CLOSE_ERROR:
            return "error";
        case CLOSE_FRAME:
            return "frame too long";
        case CLOSE_OUT_FULL:
            return "not reading";
        case CLOSE_SHUTDOWN:
            return "shutdown";
        default:
            return "?";
    }
}

// ---- Message builders -----------------------------------------------------

int32_t server_build_login_reply(int32_t result, uint8_t* dst) {
    // OSC layout: the address, then the type tags, then the arguments, each padded to four bytes.
    // The return value is the total length to pass to queue_msg. Result 1 means accepted and 0
    // means refused, as the handlers below send it.
    int32_t n = osc_write_string(dst, "/aoo/client/login");
    n += osc_write_string(dst + n, ",i");
    n += osc_write_int32(dst + n, result);
    return n;
}

int32_t server_build_join_reply(const char* group, int32_t result, uint8_t* dst) {
    // Same layout with the group name before the result: 1 for joined, 0 for refused.
    int32_t n = osc_write_string(dst, "/aoo/client/group/join");
    n += osc_write_string(dst + n, ",si");
    n += osc_write_string(dst + n, group);
    n += osc_write_int32(dst + n, result);
    return n;
}

int32_t server_build_peer_join(const char* group, const server_client* c, uint8_t* dst) {
    // Describes member c to the others in the group. With every string at most 63 characters, as
    // cursor_string admits, it takes at most 24 + 12 + 4 * 64 + 4 + 4 + 8 = 308 bytes, which fits
    // the 512-byte buffers its callers pass.
    int32_t n = osc_write_string(dst, "/aoo/client/peer/join");
    n += osc_write_string(dst + n, ",sssisih");
    n += osc_write_string(dst + n, group);
    n += osc_write_string(dst + n, c->nickname);
    n += osc_write_string(dst + n, c->public_ip);
    n += osc_write_int32(dst + n, c->public_port);
    n += osc_write_string(dst + n, c->local_ip);
    n += osc_write_int32(dst + n, c->local_port);
    n += osc_write_int64(dst + n, c->token);
    return n;
}

int32_t server_build_peer_leave(const char* group, const char* nickname, uint8_t* dst) {
    // Names the leaver by group and nickname only, the pair that handle_join keeps unique within a
    // group.
    int32_t n = osc_write_string(dst, "/aoo/client/peer/leave");
    n += osc_write_string(dst + n, ",ss");
    n += osc_write_string(dst + n, group);
    n += osc_write_string(dst + n, nickname);
    return n;
}

// ---- Reading arguments ----------------------------------------------------

struct osc_cursor {
    // msg and len are the whole message; off is the next unread byte. Each cursor_* call checks
    // the room left against len and moves off only on success.
    const uint8_t* msg;
    int32_t len;
    int32_t off;
};

// Reads a string argument of at most 63 characters into out[64]. A longer
// string is refused rather than cut: a cut nickname or group name would
// silently name someone else. Returns 0 or -1.
static int cursor_string(osc_cursor* cur, char out[64]) {
    // Nothing left to read: a missing argument fails here rather than inside osc_read_string.
    if (cur->off >= cur->len) {
        return -1;
    }
    int32_t n = osc_read_string(cur->msg + cur->off, cur->len - cur->off, out, 64);
    // A string of 63 characters with its NUL pads to 64; a longer one to more.
    if (n < 0 || n > 64) {
        return -1;
    }
    cur->off += n;
    return 0;
}

static int cursor_int32(osc_cursor* cur, int32_t* out) {
    // Room is checked before reading, so a message cut short fails instead of reading past len.
    if (cur->len - cur->off < 4) {
        return -1;
    }
    *out = osc_read_int32(cur->msg + cur->off);
    cur->off += 4;
    return 0;
}

static int cursor_int64(osc_cursor* cur, int64_t* out) {
    if (cur->len - cur->off < 8) {
        return -1;
    }
    *out = osc_read_int64(cur->msg + cur->off);
    cur->off += 8;
    return 0;
}

// ---- Output queue -----------------------------------------------------------

// Appends one SLIP-framed message to client ci's queue. A full queue marks
// the client: it has stopped reading, and holding more for it would let one
// client take the server's memory.
static void queue_msg(server_state* st, int32_t ci, const uint8_t* msg, int32_t len) {
    server_client* c = &st->clients[ci];
    // A client marked for closing gets nothing more; its queue is dropped when it is reaped.
    if (c->closing != CLOSE_NONE) {
        return;
    }
    // Everything has been sent: rewind to the start so the whole buffer is free again.
    if (c->out_head == c->out_len) {
        c->out_head = 0;
        c->out_len = 0;
    } else if (c->out_head > 0 && SERVER_OUT_CAPACITY - c->out_len < 2 * len + 2) {
        memmove(c->out, c->out + c->out_head, (size_t)(c->out_len - c->out_head));
        c->out_len -= c->out_head;
        c->out_head = 0;
    }
    int32_t n =
        slip_encode(msg, len, c->out + c->out_len, SERVER_OUT_CAPACITY - c->out_len);
    // slip_encode fails when the frame does not fit; out_len does not grow, and the bytes already
    // queued stay.
    if (n < 0) {
        server_client_mark(st, ci, CLOSE_OUT_FULL);
        return;
    }
    c->out_len += n;
}

int server_client_flush(server_state* st, int32_t ci) {
    server_client* c = &st->clients[ci];
    // With no socket, or once the client is marked, nothing is sent and 0 is returned.
    if (c->fd < 0 || c->closing != CLOSE_NONE) {
        return 0;
    }
    while (c->out_head < c->out_len) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A partial
        // send moves out_head, and the loop tries the rest.
        ssize_t n = send(c->fd, c->out + c->out_head, (size_t)(c->out_len - c->out_head),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out_head += (int32_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The socket is full: the rest waits in the queue for a later flush_all.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        // Any other failure, a send of 0 bytes included, marks the client, which the next
        // server_reap closes.
        server_client_mark(st, ci, CLOSE_ERROR);
        return -1;
    }
    // Fully sent: both indexes go back to 0 so the next message starts at the front.
    c->out_head = 0;
    c->out_len = 0;
    return 0;
}

// ---- State ------------------------------------------------------------------

int server_init(server_state* st, int32_t max_clients, bool debug) {
    // Zeroed, with descriptors set to -1 before the size check, so server_free can run on this
    // state after any return.
    memset(st, 0, sizeof(*st));
    st->listen_fd = -1;
    st->udp_fd = -1;
    st->debug = debug;
    if (max_clients < 1) {
        return -1;
    }
    st->client_capacity = max_clients;
    // Every group has at least one member and every member is in at most
    // CLIENT_GROUP_CAPACITY groups, so this table can never run full.
    st->group_capacity = max_clients * CLIENT_GROUP_CAPACITY;
    st->clients = (server_client*)calloc((size_t)max_clients, sizeof(server_client));
    st->groups = (server_group*)calloc((size_t)st->group_capacity, sizeof(server_group));
    // Three fixed entries (wake pipe, listener, UDP socket), then one per client; server_run
    // builds this layout each turn.
    st->pfds = (pollfd*)calloc((size_t)max_clients + 3, sizeof(pollfd));
    st->pfd_client = (int32_t*)calloc((size_t)max_clients + 3, sizeof(int32_t));
    if (!st->clients || !st->groups || !st->pfds || !st->pfd_client) {
        fprintf(stderr, SRV ": out of memory for %d clients\n", max_clients);
        server_free(st);
        return -1;
    }
    for (int32_t i = 0; i < max_clients; i++) {
        // calloc leaves 0, which is a valid descriptor number, so every free row is set to -1 to
        // mean no socket.
        st->clients[i].fd = -1;
    }
    return 0;
}

static void client_release(server_state* st, int32_t ci) {
    // Frees the row without touching group membership, so callers leave every group first, as
    // server_reap does. The zeroed row has used and closing cleared and fd -1.
    server_client* c = &st->clients[ci];
    if (c->fd >= 0) {
        close(c->fd);
    }
    free(c->out);
    memset(c, 0, sizeof(*c));
    c->fd = -1;
    st->client_count--;
}

void server_free(server_state* st) {
    // Open connections are closed without leave notices. Afterward the state is zeroed again with
    // descriptors -1, so a second call does nothing.
    if (st->clients) {
        for (int32_t i = 0; i < st->client_capacity; i++) {
            if (st->clients[i].used) {
                client_release(st, i);
            }
        }
    }
    if (st->listen_fd >= 0) {
        close(st->listen_fd);
    }
    if (st->udp_fd >= 0) {
        close(st->udp_fd);
    }
    free(st->clients);
    free(st->groups);
    free(st->pfds);
    free(st->pfd_client);
    memset(st, 0, sizeof(*st));
    st->listen_fd = -1;
    st->udp_fd = -1;
}

int32_t server_client_open(server_state* st, int fd, const sockaddr_in* from) {
    // Because the count is checked first, the scan below always finds a free row, which the assert
    // states.
    if (st->client_count >= st->client_capacity) {
        return -1;
    }
    int32_t ci = 0;
    while (ci < st->client_capacity && st->clients[ci].used) {
        ci++;
    }
    KL_ASSERT("kl-server", ci < st->client_capacity);
    server_client* c = &st->clients[ci];
    // Allocated per connection (not per message): the pages of an idle queue
    // are never touched, so -m 1024 costs little until clients lag behind.
    c->out = (uint8_t*)malloc(SERVER_OUT_CAPACITY);
    // On failure the row stays unused and fd stays open; the caller closes it, as accept_burst
    // does.
    if (!c->out) {
        return -1;
    }
    c->used = 1;
    c->fd = fd;
    slip_decoder_init(&c->dec);
    // from may be null; the row then shows "-" instead of "ip:port" in log lines.
    if (from) {
        char ip[16];
        ipv4_to_text(from, ip, sizeof(ip));
        snprintf(c->peer_text, sizeof(c->peer_text), "%s:%d", ip, ntohs(from->sin_port));
    } else {
        snprintf(c->peer_text, sizeof(c->peer_text), "-");
    }
    st->client_count++;
    return ci;
}

void server_client_mark(server_state* st, int32_t ci, server_close_reason reason) {
    server_client* c = &st->clients[ci];
    // Only the first reason is kept, and each row adds to closing_count once; that is what lets
    // server_reap count down to zero.
    if (c->closing == CLOSE_NONE) {
        c->closing = (uint8_t)reason;
        st->closing_count++;
    }
}

// ---- Groups -----------------------------------------------------------------

int32_t server_group_find(const server_state* st, const char* name) {
    // Only rows below group_high, one past the highest row ever used, are searched; the used test
    // skips freed rows below it.
    for (int32_t g = 0; g < st->group_high; g++) {
        if (st->groups[g].used && strcmp(st->groups[g].name, name) == 0) {
            return g;
        }
    }
    return -1;
}

static int32_t group_member_slot(const server_group* g, int32_t ci) {
    for (int32_t k = 0; k < g->count; k++) {
        if (g->members[k] == ci) {
            return k;
        }
    }
    return -1;
}

void server_group_leave(server_state* st, int32_t ci, int32_t gi) {
    server_group* g = &st->groups[gi];
    server_client* c = &st->clients[ci];
    // For a non-member nothing changes and no notice is sent.
    int32_t k = group_member_slot(g, ci);
    if (k < 0) {
        return;
    }
    // Members keep their order; the same shift is done on the client's own group list below.
    memmove(&g->members[k], &g->members[k + 1],
            (size_t)(g->count - k - 1) * sizeof(int32_t));
    g->count--;
    for (int32_t j = 0; j < c->group_count; j++) {
        if (c->groups[j] == gi) {
            memmove(&c->groups[j], &c->groups[j + 1],
                    (size_t)(c->group_count - j - 1) * sizeof(int32_t));
            c->group_count--;
            break;
        }
    }
    uint8_t msg[512];
    // Built before the row can be cleared below. It goes only to those still in the group, so the
    // leaver gets no notice about itself.
    int32_t n = server_build_peer_leave(g->name, c->nickname, msg);
    for (int32_t m = 0; m < g->count; m++) {
        queue_msg(st, g->members[m], msg, n);
    }
    // group_high is not lowered, so this row becomes a hole that handle_join reuses first.
    if (g->count == 0) {
        // Forgotten with its password: the next first member sets a new one.
        memset(g, 0, sizeof(*g));
    }
}

static void refuse_join(server_state* st, int32_t ci, const char* group, const char* why) {
    server_client* c = &st->clients[ci];
    // Before login there is no nickname, so the connection's address names the client.
    fprintf(stderr, SRV ": %s join %s refused (%s)\n",
            c->logged_in ? c->nickname : c->peer_text, group, why);
    uint8_t msg[512];
    // Result 0 tells the client the join failed; the connection stays open.
    queue_msg(st, ci, msg, server_build_join_reply(group, 0, msg));
}

// "/aoo/server/group/join" ",ssF": group name, password digest (the F has no
// bytes). The newcomer hears of every member before its own reply, because
// the programs hand the stream to a fresh decoder once the reply is read.
static int handle_join(server_state* st, int32_t ci, osc_cursor* cur, const char* tags) {
    char group[64];
    char password[64];
    // strncmp on three characters accepts ",ss" followed by more tags, such as ",ssF". An empty
    // group name is malformed: -1 makes server_handle_message log the message as dropped, and no
    // reply is sent.
    if (strncmp(tags, ",ss", 3) != 0 || cursor_string(cur, group) < 0 ||
        cursor_string(cur, password) < 0 || group[0] == '\0') {
        return -1;
    }
    server_client* c = &st->clients[ci];
    if (!c->logged_in) {
        refuse_join(st, ci, group, "not logged in");
        return 0;
    }
    // The checks run in this order: password, nickname unique within the group, group size, then
    // the client's own group limit. A new group skips the first three.
    int32_t gi = server_group_find(st, group);
    if (gi >= 0) {
        server_group* g = &st->groups[gi];
        // Byte-exact comparison: the password the first member gave is the one every later member
        // must match.
        if (strcmp(g->password, password) != 0) {
            refuse_join(st, ci, group, "wrong password");
            return 0;
        }
        for (int32_t m = 0; m < g->count; m++) {
            if (strcmp(st->clients[g->members[m]].nickname, c->nickname) == 0) {
                refuse_join(st, ci, group, "nickname taken");
                return 0;
            }
        }
        if (g->count >= GROUP_MEMBER_CAPACITY) {
            refuse_join(st, ci, group, "group full");
            return 0;
        }
    }
    if (c->group_count >= CLIENT_GROUP_CAPACITY) {
        refuse_join(st, ci, group, "too many groups");
        return 0;
    }
    if (gi < 0) {
        // The first free row below group_high is reused; group_high grows by one only when none is
        // free.
        gi = 0;
        while (gi < st->group_high && st->groups[gi].used) {
            gi++;
        }
        KL_ASSERT("kl-server", gi < st->group_capacity);
        if (gi == st->group_high) {
            st->group_high++;
        }
        server_group* g = &st->groups[gi];
        g->used = 1;
        memcpy(g->name, group, sizeof(g->name));
        memcpy(g->password, password, sizeof(g->password));
        g->count = 0;
    }
    server_group* g = &st->groups[gi];
    uint8_t msg[512];
    // The newcomer's notice is built once and queued to each current member before ci is added, so
    // nobody gets a notice about themselves. For example, joining a group of 2: each of the two
    // gets one notice, and the newcomer gets two notices and then the reply.
    int32_t n = server_build_peer_join(g->name, c, msg);
    for (int32_t m = 0; m < g->count; m++) {
        queue_msg(st, g->members[m], msg, n);
    }
    for (int32_t m = 0; m < g->count; m++) {
        uint8_t other[512];
        int32_t on = server_build_peer_join(g->name, &st->clients[g->members[m]], other);
        queue_msg(st, ci, other, on);
    }
    g->members[g->count++] = ci;
    c->groups[c->group_count++] = gi;
    // msg is reused for the reply after the notices are queued; queue_msg has already copied their
    // encoded bytes into the queues.
    queue_msg(st, ci, msg, server_build_join_reply(g->name, 1, msg));
    fprintf(stderr, SRV ": %s joined %s (%d members)\n", c->nickname, g->name, g->count);
    return 0;
}

// "/aoo/server/group/leave" ",s": group name. Not a member: dropped.
static int handle_leave(server_state* st, int32_t ci, osc_cursor* cur, const char* tags) {
    char group[64];
    if (strncmp(tags, ",s", 2) != 0 || cursor_string(cur, group) < 0) {
        return -1;
    }
    int32_t gi = server_group_find(st, group);
    // A leave for a group the client is not in returns -1, so it shows up as dropped in debug
    // output.
    if (gi < 0 || group_member_slot(&st->groups[gi], ci) < 0) {
        return -1;
    }
    server_group_leave(st, ci, gi);
    // Logged after server_group_leave, which keeps the client's nickname.
    fprintf(stderr, SRV ": %s left %s\n", st->clients[ci].nickname, group);
    return 0;
}

// "/aoo/server/login" ",sssisih": nickname, password digest (not checked:
// passwords belong to groups), public ip, public port, local ip, local port,
// token. The fields the members' peer tables need must be usable there
// (name and address non-empty, port 1..65535, token non-zero), else the
// login counts as malformed and is refused.
static int handle_login(server_state* st, int32_t ci, osc_cursor* cur, const char* tags) {
    server_client* c = &st->clients[ci];
    char nickname[64];
    char password[64];
    char public_ip[64];
    char local_ip[64];
    int32_t public_port = 0;
    int32_t local_port = 0;
    int64_t token = 0;
    const char* why = nullptr;
    // Every field is read before any is checked, so a message cut short anywhere counts as
    // malformed. local_ip may be empty, and local_port is not checked.
    if (strcmp(tags, ",sssisih") != 0 || cursor_string(cur, nickname) < 0 ||
        cursor_string(cur, password) < 0 || cursor_string(cur, public_ip) < 0 ||
        cursor_int32(cur, &public_port) < 0 || cursor_string(cur, local_ip) < 0 ||
        cursor_int32(cur, &local_port) < 0 || cursor_int64(cur, &token) < 0 ||
        nickname[0] == '\0' || public_ip[0] == '\0' || public_port < 1 ||
        public_port > 65535 || token == 0) {
        why = "malformed";
    } else if (c->logged_in) {
        why = "already logged in";
    } else {
        // Only logged-in rows count, and this row is not yet logged in, so it cannot match its own
        // token. E.g. two connections with token 7: the second is refused while the first stays
        // logged in.
        for (int32_t i = 0; i < st->client_capacity; i++) {
            if (st->clients[i].used && st->clients[i].logged_in &&
                st->clients[i].token == token) {
                why = "token in use";
                break;
            }
        }
    }
    // 64 bytes are enough: the login reply takes 20 + 4 + 4 = 28.
    uint8_t msg[64];
    if (why) {
        // A refused login leaves the connection open, so the client may send another login.
        fprintf(stderr, SRV ": login from %s refused (%s)\n", c->peer_text, why);
        queue_msg(st, ci, msg, server_build_login_reply(0, msg));
        return 0;
    }
    c->logged_in = 1;
    memcpy(c->nickname, nickname, sizeof(c->nickname));
    memcpy(c->public_ip, public_ip, sizeof(c->public_ip));
    memcpy(c->local_ip, local_ip, sizeof(c->local_ip));
    c->public_port = public_port;
    c->local_port = local_port;
    c->token = token;
    fprintf(stderr, SRV ": login %s token %" PRId64 " from %s\n", nickname, token,
            c->peer_text);
    queue_msg(st, ci, msg, server_build_login_reply(1, msg));
    return 0;
}

int server_handle_message(server_state* st, int32_t ci, const uint8_t* msg, int32_t len) {
    char addr[64];
    char tags[32];
    // off is where the first argument starts, after the address and type tags, or negative when
    // the header cannot be read.
    int32_t off = osc_read_header(msg, len, addr, sizeof(addr), tags, sizeof(tags));
    int r = -1;
    if (off >= 0) {
        osc_cursor cur = {msg, len, off};
        if (strcmp(addr, "/aoo/server/login") == 0) {
            r = handle_login(st, ci, &cur, tags);
        } else if (strcmp(addr, "/aoo/server/group/join") == 0) {
            r = handle_join(st, ci, &cur, tags);
        } else if (strcmp(addr, "/aoo/server/group/leave") == 0) {
            r = handle_leave(st, ci, &cur, tags);
        }
    }
    // -1 covers malformed and unknown messages alike. The connection stays open either way, and
    // server_client_feed ignores the return value.
    if (r < 0 && st->debug) {
        fprintf(stderr, SRV ": dropped message (%d bytes) from %s\n", len,
                st->clients[ci].peer_text);
    }
    return r;
}

int server_client_feed(server_state* st, int32_t ci, const uint8_t* bytes, int32_t n) {
    server_client* c = &st->clients[ci];
    for (int32_t i = 0; i < n; i++) {
        // Checked on every byte: a message handled earlier in this chunk can mark the client, for
        // example by overflowing its own queue, and the rest of the chunk is then dropped.
        if (c->closing != CLOSE_NONE) {
            return -1;
        }
        uint8_t b = bytes[i];
        // frame_bytes restarts at each END. An ESC byte itself is not counted, only the byte after
        // it, so an escape pair adds 1.
        if (b == SLIP_END) {
            c->frame_bytes = 0;
        } else if (c->dec.escape || b != SLIP_ESC) {
            // Counted as decoded: an escape pair is one byte of the frame.
            if (++c->frame_bytes > SERVER_MAX_FRAME) {
                server_client_mark(st, ci, CLOSE_FRAME);
                return -1;
            }
        }
        const uint8_t* frame = nullptr;
        int32_t frame_len = 0;
        // Return 1 means a whole frame ended with this byte; frame points at the decoder's bytes
        // and is handled before the next byte is fed.
        if (slip_decode_byte(&c->dec, b, &frame, &frame_len) == 1) {
            server_handle_message(st, ci, frame, frame_len);
        }
    }
    // -1 tells the caller the client is now marked, whether by this chunk or before it.
    return c->closing != CLOSE_NONE ? -1 : 0;
}

int32_t server_reap(server_state* st) {
    int32_t closed = 0;
    // Leave notices can mark more clients (their queues full), also ones
    // already passed, so go round until none is left.
    while (st->closing_count > 0) {
        for (int32_t ci = 0; ci < st->client_capacity; ci++) {
            server_client* c = &st->clients[ci];
            if (!c->used || c->closing == CLOSE_NONE) {
                continue;
            }
            // Counted down before the leave notices go out, because those may mark other rows and
            // raise the count again.
            st->closing_count--;
            // server_group_leave removes groups[0] from the list each time, so this ends after
            // group_count calls. It runs before client_release so the notices still carry the
            // nickname.
            while (c->group_count > 0) {
                server_group_leave(st, ci, c->groups[0]);
            }
            fprintf(stderr, SRV ": disconnect %s %s (%s)\n", c->peer_text,
                    c->logged_in ? c->nickname : "-", close_reason_text(c->closing));
            // Frees the row, so the queued messages of a marked client are never sent.
            client_release(st, ci);
            closed++;
        }
    }
    return closed;
}

// ---- Discovery ----------------------------------------------------------------

int32_t server_udp_reply(const uint8_t* msg, int32_t len, const sockaddr_in* from,
                         uint8_t* dst) {
    char addr[64];
    char tags[16];
    if (osc_read_header(msg, len, addr, sizeof(addr), tags, sizeof(tags)) < 0 ||
        strcmp(addr, "/aoo/server/request") != 0 || tags[0] != ',') {
        return -1;
    }
    char ip[16];
    // The reply holds the address and port the request came from, as this server sees them. It
    // takes at most 20 + 4 + 16 + 4 = 44 bytes, which fits the 128-byte buffer udp_drain passes.
    ipv4_to_text(from, ip, sizeof(ip));
    int32_t n = osc_write_string(dst, "/aoo/client/reply");
    n += osc_write_string(dst + n, ",si");
    n += osc_write_string(dst + n, ip);
    n += osc_write_int32(dst + n, ntohs(from->sin_port));
    return n;
}

static void udp_drain(server_state* st) {
    for (int k = 0; k < UDP_BURST; k++) {
        uint8_t buf[MAX_PACKET_SIZE];
        sockaddr_in from;
        socklen_t fl = sizeof(from);
        ssize_t n =
            recvfrom(st->udp_fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&from, &fl);
        // Any error ends the burst, EAGAIN included when the socket is empty; the next poll turn
        // starts a new one.
        if (n < 0) {
            return;
        }
        // Only IPv4 senders with a full-length address are answered.
        if (fl != sizeof(from) || from.sin_family != AF_INET) {
            continue;
        }
        uint8_t reply[128];
        int32_t r = server_udp_reply(buf, (int32_t)n, &from, reply);
        if (r < 0) {
            if (st->debug) {
                fprintf(stderr, SRV ": dropped datagram (%d bytes)\n", (int)n);
            }
            continue;
        }
        // A lost reply is repeated by the client's next request.
        (void)sendto(st->udp_fd, reply, (size_t)r, MSG_DONTWAIT, (const sockaddr*)&from,
                     sizeof(from));
    }
}

// ---- Sockets and the loop -------------------------------------------------------

static int open_pair(server_state* st, const sockaddr_in* addr, int* port_out) {
    // Binds TCP first, reads back the port it got, then binds UDP to that same address and port,
    // so with port 0 both share the system's pick. On failure both sockets are closed, and errno
    // is kept for server_listen.
    int one = 1;
    int t = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (t < 0) {
        return -1;
    }
    // SO_REUSEADDR lets a restarted server bind the port while old connections still linger in
    // TIME_WAIT.
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in bound = *addr;
    socklen_t bl = sizeof(bound);
    if (bind(t, (const sockaddr*)addr, sizeof(*addr)) < 0 || listen(t, SOMAXCONN) < 0 ||
        getsockname(t, (sockaddr*)&bound, &bl) < 0) {
        int e = errno;
        close(t);
        errno = e;
        return -1;
    }
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (u < 0 || bind(u, (const sockaddr*)&bound, sizeof(bound)) < 0) {
        int e = errno;
        if (u >= 0) {
            close(u);
        }
        close(t);
        errno = e;
        return -1;
    }
    // Stored only once both sockets are bound, so a failed try leaves st as it was.
    st->listen_fd = t;
    st->udp_fd = u;
    *port_out = ntohs(bound.sin_port);
    return 0;
}

int server_listen(server_state* st, const char* bind_addr, int port, int* port_out) {
    sockaddr_in addr;
    if (make_ipv4_addr(&addr, bind_addr, port) < 0) {
        fprintf(stderr, SRV ": bad listen address '%s'\n", bind_addr);
        return -1;
    }
    // With port 0 the system picks a free TCP port whose UDP twin may be
    // taken; a few fresh picks settle that.
    int tries = port == 0 ? 16 : 1;
    for (int k = 0; k < tries; k++) {
        if (open_pair(st, &addr, port_out) == 0) {
            return 0;
        }
        // Only a taken port is worth another try; any other error, or the single try of a fixed
        // port, ends the loop.
        if (errno != EADDRINUSE) {
            break;
        }
    }
    fprintf(stderr, SRV ": cannot listen on %s:%d: %s\n", bind_addr, port, strerror(errno));
    return -1;
}

static void accept_burst(server_state* st, int64_t* paused_until_ns) {
    for (int k = 0; k < ACCEPT_BURST; k++) {
        sockaddr_in from;
        socklen_t fl = sizeof(from);
        int fd =
            accept4(st->listen_fd, (sockaddr*)&from, &fl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the listener stays out of poll until the pause ends,
            // since its pending connection would wake poll again at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                *paused_until_ns = mono_now_ns() + ACCEPT_PAUSE_MS * 1000000LL;
                fprintf(stderr, SRV ": accept: %s\n", strerror(errno));
            }
            // These errors affect one attempt only; EAGAIN (no pending connection) and every other
            // error end the burst.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        int one = 1;
        // Notices are small and should not wait for the next one.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        int32_t ci = server_client_open(st, fd, &from);
        // server_client_open fails when all rows are taken or the queue cannot be allocated. The
        // socket is closed at once so the client sees the connection end.
        if (ci < 0) {
            char ip[16];
            ipv4_to_text(&from, ip, sizeof(ip));
            fprintf(stderr, SRV ": disconnect %s:%d - (too many clients)\n", ip,
                    ntohs(from.sin_port));
            close(fd);
            continue;
        }
        if (st->debug) {
            fprintf(stderr, SRV ": connection from %s\n", st->clients[ci].peer_text);
        }
    }
}

static void client_read(server_state* st, int32_t ci) {
    uint8_t buf[READ_CHUNK];
    // One chunk per turn; bytes beyond it stay in the socket for the next turn.
    ssize_t n = recv(st->clients[ci].fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
        server_client_feed(st, ci, buf, (int32_t)n);
    } else if (n == 0) {
        // recv returning 0 means the peer closed its side.
        server_client_mark(st, ci, CLOSE_EOF);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        server_client_mark(st, ci, CLOSE_ERROR);
    }
}

static void flush_all(server_state* st) {
    // Only rows with unsent bytes are tried; server_client_flush itself skips marked ones.
    for (int32_t ci = 0; ci < st->client_capacity; ci++) {
        server_client* c = &st->clients[ci];
        if (c->used && c->out_head < c->out_len) {
            server_client_flush(st, ci);
        }
    }
}

int server_run(server_state* st, volatile int* stop, int wake_fd) {
    int64_t paused_until_ns = 0;
    while (!*stop) {
        int32_t n = 0;
        bool accepting = mono_now_ns() >= paused_until_ns;
        // Rebuilt every turn because clients come and go. Entries 0 to 2 are fixed and map to -1
        // in pfd_client; each client entry maps to its row.
        st->pfds[n] = {wake_fd, POLLIN, 0};
        st->pfd_client[n++] = -1;
        // poll ignores a negative fd, which keeps the listener out while accepting is paused.
        st->pfds[n] = {accepting ? st->listen_fd : -1, POLLIN, 0};
        st->pfd_client[n++] = -1;
        st->pfds[n] = {st->udp_fd, POLLIN, 0};
        st->pfd_client[n++] = -1;
        for (int32_t ci = 0; ci < st->client_capacity; ci++) {
            server_client* c = &st->clients[ci];
            if (!c->used || c->fd < 0) {
                continue;
            }
            short ev = POLLIN;
            if (c->out_head < c->out_len) {
                // POLLOUT is requested only while bytes wait. Its event needs no handling of its
                // own, because flush_all tries every waiting queue each turn.
                ev |= POLLOUT;
            }
            st->pfds[n] = {c->fd, ev, 0};
            st->pfd_client[n++] = ci;
        }
        // Bounded so that a stop flag set without a wake byte is still seen.
        int r = poll(st->pfds, (nfds_t)n, accepting ? 1000 : ACCEPT_PAUSE_MS);
        if (r < 0) {
            if (errno == EINTR) {
                // EINTR goes back to the top, where a stop flag set by the signal ends the loop.
                continue;
            }
            fprintf(stderr, SRV ": poll: %s\n", strerror(errno));
            return -1;
        }
        // Any event on the wake pipe ends the loop; the byte is not read.
        if (st->pfds[0].revents) {
            break;
        }
        if (st->pfds[1].revents & POLLIN) {
            accept_burst(st, &paused_until_ns);
        }
        if (st->pfds[2].revents & POLLIN) {
            udp_drain(st);
        }
        for (int32_t k = 3; k < n; k++) {
            int32_t ci = st->pfd_client[k];
            short rev = st->pfds[k].revents;
            // Rows marked earlier in this turn, for example by a notice that overflowed their
            // queue, are not read again.
            if (rev == 0 || st->clients[ci].closing != CLOSE_NONE) {
                continue;
            }
            // POLLHUP and POLLERR also go to recv, which reports them as EOF or an error and marks
            // the client.
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                client_read(st, ci);
            }
        }
        // Reaping comes last, so closed rows and their descriptors are gone before the next turn
        // builds pfds.
        flush_all(st);
        server_reap(st);
    }
    return 0;
}
