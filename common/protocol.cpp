// Wire protocol of both programs: OSC 1.0 primitives, SLIP framing of the
// server stream, the server and peer messages, and public address discovery.
//
// Every reader here takes the number of bytes that remain and refuses a field
// that does not lie wholly inside the message: everything parsed in this file
// arrives from the network.
#include "protocol.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "state.h"

// ---- OSC primitives -------------------------------------------------------

uint32_t osc_pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Writes the characters and then 1 to 4 NUL bytes, up to the next multiple of 4 above len. "abc"
// (len 3) takes 4 bytes and "abcd" (len 4) takes 8, so the terminator always fits. dst must have
// room for that size.
int32_t osc_write_string(uint8_t* dst, const char* text) {
    size_t len = strlen(text);
    int32_t size = (int32_t)(len / 4 * 4 + 4);
    memcpy(dst, text, len);
    memset(dst + len, 0, (size_t)size - len);
    return size;
}

// Stores the unsigned bit pattern big-endian, so -1 goes out as FF FF FF FF. Shifting the unsigned
// copy avoids right-shifting a negative number.
int32_t osc_write_int32(uint8_t* dst, int32_t value) {
    uint32_t v = (uint32_t)value;
    dst[0] = (uint8_t)(v >> 24);
    dst[1] = (uint8_t)(v >> 16);
    dst[2] = (uint8_t)(v >> 8);
    dst[3] = (uint8_t)v;
    return 4;
}

// Most significant byte first: i = 0 takes bits 56..63 and i = 7 takes bits 0..7. The int64,
// double and timetag writers all use it.
static int32_t osc_write_uint64(uint8_t* dst, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        dst[i] = (uint8_t)(v >> (56 - 8 * i));
    }
    return 8;
}

int32_t osc_write_int64(uint8_t* dst, int64_t value) {
    return osc_write_uint64(dst, (uint64_t)value);
}

// memcpy moves the double's bits into an integer without aliasing problems, and that integer is
// then written big-endian like any other 64-bit value.
int32_t osc_write_double(uint8_t* dst, double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return osc_write_uint64(dst, bits);
}

// Each call samples the clock, so two messages built one after another carry different times.
int32_t osc_write_timetag(uint8_t* dst) { return osc_write_uint64(dst, get_ntp_time()); }

// Writes the length word, the bytes, then zeros up to the next multiple of 4. Length 16 gives 4 +
// 16 = 20 bytes, and length 5 gives 4 + 8 = 12 with 3 zero bytes. Length 0 writes only the word
// and copies nothing.
int32_t osc_write_blob(uint8_t* dst, const void* data, int32_t length) {
    osc_write_int32(dst, length);
    uint32_t padded = osc_pad4((uint32_t)length);
    if (length > 0) {
        memcpy(dst + 4, data, (size_t)length);
    }
    memset(dst + 4 + length, 0, padded - (uint32_t)length);
    return (int32_t)(4 + padded);
}

// memchr is bounded by left, so a string without its NUL at the end of a datagram gives -1 instead
// of a read past it. The return counts the NUL whatever cap is: "abc" gives 4 and "abcd" gives 8.
int32_t osc_read_string(const uint8_t* src, int32_t left, char* out, int32_t cap) {
    // out is cleared first, so every failure path still leaves a valid empty string for a caller
    // that reads it.
    if (cap >= 1) {
        out[0] = '\0';
    }
    if (left <= 0) {
        return -1;
    }
    const uint8_t* nul = (const uint8_t*)memchr(src, 0, (size_t)left);
    if (nul == nullptr) {
        return -1;
    }
    int32_t len = (int32_t)(nul - src);
    // Below 2 there is no room for a character, so the string is only skipped. Otherwise it is cut
    // to cap - 1 characters: a 70-character name read into 64 bytes keeps 63.
    if (cap >= 2) {
        int32_t n = len < cap - 1 ? len : cap - 1;
        memcpy(out, src, (size_t)n);
        out[n] = '\0';
    }
    return (int32_t)osc_pad4((uint32_t)len + 1);
}

// Assembling the value unsigned and casting back gives two's complement, so bytes FF FF FF FE read
// as -2.
int32_t osc_read_int32(const uint8_t* src) {
    return (int32_t)(((uint32_t)src[0] << 24) | ((uint32_t)src[1] << 16) |
                     ((uint32_t)src[2] << 8) | (uint32_t)src[3]);
}

int64_t osc_read_int64(const uint8_t* src) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | src[i];
    }
    return (int64_t)v;
}

// NTP counts from 1900-01-01; the difference to 1970 is 70 years with 17 leap
// days (RFC 5905).
static constexpr int64_t NTP_UNIX_OFFSET_SEC = 2208988800LL;
// 100-nanosecond ticks, the unit ntp_from_unix_ticks takes and get_ntp_time builds from timespec.
static constexpr int64_t TICKS_PER_SEC = 10000000LL;

// Integer division truncates toward zero, so for -1 tick the raw results are seconds 0 and rest
// -1. The correction below turns that into seconds -1 and rest 9999999, keeping rest in
// 0..TICKS_PER_SEC-1. The fraction is rest * 2^32 / 10^7: 5000000 ticks (0.5 s) give 0x80000000.
uint64_t ntp_from_unix_ticks(int64_t ticks_since_1970) {
    int64_t seconds = ticks_since_1970 / TICKS_PER_SEC;
    int64_t rest = ticks_since_1970 % TICKS_PER_SEC;
    if (rest < 0) {
        rest += TICKS_PER_SEC;
        seconds -= 1;
    }
    uint64_t high = (uint64_t)(seconds + NTP_UNIX_OFFSET_SEC) & 0xffffffffULL;
    // rest is below 10^7, so rest << 32 stays below 2^56 and the product cannot overflow.
    uint64_t low = ((uint64_t)rest << 32) / (uint64_t)TICKS_PER_SEC;
    return (high << 32) | low;
}

uint64_t get_ntp_time() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Dividing tv_nsec by 100 turns nanoseconds into ticks and drops the last two digits.
    return ntp_from_unix_ticks((int64_t)ts.tv_sec * TICKS_PER_SEC + ts.tv_nsec / 100);
}

// Reads the string at *off when at least one padded word remains, and
// advances *off past it. Returns 0 or -1.
static int osc_next_string(const uint8_t* msg, int32_t len, int32_t* off, char* out,
                           int32_t cap) {
    // Requires at least one word, since every padded string takes 4 or more bytes. This also
    // rejects an offset that an earlier advance moved past len.
    if (len - *off < 4) {
        return -1;
    }
    int32_t n = osc_read_string(msg + *off, len - *off, out, cap);
    if (n < 0) {
        return -1;
    }
    *off += n;
    return 0;
}

// Works like osc_next_string for a 4-byte integer. The bound is checked before the unchecked read,
// and *off moves only on success.
static int osc_next_int32(const uint8_t* msg, int32_t len, int32_t* off, int32_t* value) {
    if (len - *off < 4) {
        return -1;
    }
    *value = osc_read_int32(msg + *off);
    *off += 4;
    return 0;
}

// A null output gets cap 0, which osc_read_string treats as skip-only. A caller can therefore
// match the tags without copying the address, or the reverse.
int32_t osc_read_header(const uint8_t* msg, int32_t len, char* addr, int32_t addr_cap,
                        char* tags, int32_t tags_cap) {
    if (addr == nullptr) {
        addr_cap = 0;
    }
    if (tags == nullptr) {
        tags_cap = 0;
    }
    int32_t off = 0;
    if (osc_next_string(msg, len, &off, addr, addr_cap) < 0 ||
        osc_next_string(msg, len, &off, tags, tags_cap) < 0) {
        return -1;
    }
    return off;
}

// A mismatched prefix and an address carrying 0 both return 0. strtol stops at the first
// non-digit, so prefix "/aoo/sink/" and address "/aoo/sink/7/data" give 7.
int32_t osc_addr_number(const char* addr, const char* prefix) {
    size_t plen = strlen(prefix);
    if (strncmp(addr, prefix, plen) != 0) {
        return 0;
    }
    // strtol rather than atoi: an out-of-range number from the network must not
    // be undefined behaviour. The low 32 bits are kept, as atoi does here.
    long v = strtol(addr + plen, nullptr, 10);
    return (int32_t)(uint32_t)(unsigned long)v;
}

// ---- SLIP framing ---------------------------------------------------------

int32_t slip_encode(const uint8_t* src, int32_t len, uint8_t* dst, int32_t cap) {
    // cap <= 0 is refused before the opening END is written. Each END or ESC byte in the payload
    // costs two output bytes, so the worst case is 2 * len + 2. Every write is checked against
    // cap, and on -1 dst holds a partial frame.
    if (cap <= 0) {
        return -1;
    }
    int32_t n = 0;
    dst[n++] = SLIP_END;
    for (int32_t i = 0; i < len; i++) {
        uint8_t b = src[i];
        if (b == SLIP_END || b == SLIP_ESC) {
            if (cap - n < 2) {
                return -1;
            }
            dst[n++] = SLIP_ESC;
            dst[n++] = b == SLIP_END ? SLIP_ESC_END : SLIP_ESC_ESC;
        } else {
            if (cap - n < 1) {
                return -1;
            }
            dst[n++] = b;
        }
    }
    if (cap - n < 1) {
        return -1;
    }
    dst[n++] = SLIP_END;
    return n;
}

// The frame is encoded into a 4096-byte stack buffer, so a message whose escaped frame is larger
// is never sent. A negative len counts as 0 and gives the two-byte frame END END.
int32_t send_tcp_slip(socket_t sock, const uint8_t* msg, int32_t len) {
    uint8_t frame[SLIP_SEND_CAPACITY];
    int32_t size = slip_encode(msg, len > 0 ? len : 0, frame, SLIP_SEND_CAPACITY);
    if (size < 0) {
        return -1;
    }
    int32_t sent = 0;
    // send may accept only part of the frame, so the loop resumes at sent until every byte is out.
    // MSG_NOSIGNAL makes a closed connection return an error instead of raising SIGPIPE, and EINTR
    // retries the same slice.
    while (sent < size) {
        ssize_t r = send(sock, frame + sent, (size_t)(size - sent), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 or any other error returns -1, and the frame may then be partly on the
        // stream.
        if (r <= 0) {
            return -1;
        }
        sent += (int32_t)r;
    }
    return size;
}

// Needed before the first byte and whenever a new phase must discard leftover partial input. The
// buffer contents are not cleared.
void slip_decoder_init(slip_decoder* dec) {
    dec->length = 0;
    dec->escape = 0;
}

// END finishes a frame, and with length 0 (two ENDs in a row) it yields nothing, so slip_encode's
// leading and trailing ENDs never make empty frames. ESC sets escape, and the next byte is mapped:
// ESC_END stores C0, ESC_ESC stores DB, and any other byte is stored as it is.
int32_t slip_decode_byte(slip_decoder* dec, uint8_t byte, const uint8_t** frame,
                         int32_t* frame_len) {
    if (byte == SLIP_END) {
        dec->escape = 0;
        if (dec->length == 0) {
            return 0;  // leading END, or a keep-alive
        }
        *frame = dec->buffer;
        *frame_len = dec->length;
        // The next frame overwrites the same buffer from position 0, which is why *frame is valid
        // only until the next byte is fed.
        dec->length = 0;
        return 1;
    }
    if (dec->escape) {
        dec->escape = 0;
        if (byte == SLIP_ESC_END) {
            byte = SLIP_END;
        } else if (byte == SLIP_ESC_ESC) {
            byte = SLIP_ESC;
        }
    } else if (byte == SLIP_ESC) {
        dec->escape = 1;
        return 0;
    }
    // Bytes past 2048 are dropped, but the frame still ends at its END, so an oversized frame
    // arrives cut rather than merged with the next one.
    if (dec->length < SLIP_DECODE_CAPACITY) {
        dec->buffer[dec->length++] = byte;
    }
    return 0;
}

// ---- Server messages --------------------------------------------------------

int32_t build_login_msg(const client_state* state, uint8_t* dst) {
    // Fields follow the ",sssisih" tags. public_ip fills both address slots, and local_port goes
    // beside the second one.
    int32_t n = osc_write_string(dst, "/aoo/server/login");
    n += osc_write_string(dst + n, ",sssisih");
    n += osc_write_string(dst + n, state->nickname);
    n += osc_write_string(dst + n, state->password);
    n += osc_write_string(dst + n, state->public_ip);
    n += osc_write_int32(dst + n, state->public_port);
    n += osc_write_string(dst + n, state->public_ip);
    n += osc_write_int32(dst + n, state->local_port);
    n += osc_write_int64(dst + n, state->token);
    return n;
}

int32_t build_group_join_msg(const client_state* state, uint8_t* dst) {
    int32_t n = osc_write_string(dst, "/aoo/server/group/join");
    // The F tag stands for false and carries no bytes, so only the two strings follow the tags.
    n += osc_write_string(dst + n, ",ssF");
    n += osc_write_string(dst + n, state->group_name);
    n += osc_write_string(dst + n, state->password);
    return n;
}

int32_t build_group_leave_msg(const client_state* state, uint8_t* dst) {
    int32_t n = osc_write_string(dst, "/aoo/server/group/leave");
    n += osc_write_string(dst + n, ",s");
    n += osc_write_string(dst + n, state->group_name);
    return n;
}

// Peer joined, after the address:
//   ",sssisih"  group, nickname, public ip, public port, local ip, local port,
//   token (int64).
int32_t parse_peer_join(const uint8_t* msg, int32_t len, char nickname[64], char ip[64],
                        int32_t* port, int64_t* token) {
    // The tags must be exactly ",sssisih", so a notice with other types never reaches the reads
    // below. Group, local ip and local port are read only to move off forward.
    char tags[32];
    int32_t off = osc_read_header(msg, len, nullptr, 0, tags, sizeof(tags));
    if (off < 0 || strcmp(tags, ",sssisih") != 0) {
        return -1;
    }
    int32_t p = 0;
    int32_t unused = 0;
    // The len - off < 8 test guards the unchecked 8-byte token read that follows.
    if (osc_next_string(msg, len, &off, nullptr, 0) < 0 ||
        osc_next_string(msg, len, &off, nickname, 64) < 0 ||
        osc_next_string(msg, len, &off, ip, 64) < 0 ||
        osc_next_int32(msg, len, &off, &p) < 0 ||
        osc_next_string(msg, len, &off, nullptr, 0) < 0 ||
        osc_next_int32(msg, len, &off, &unused) < 0 || len - off < 8) {
        return -1;
    }
    int64_t t = osc_read_int64(msg + off);
    // What passes here goes straight into the peer table, whose checks abort.
    if (nickname[0] == '\0' || ip[0] == '\0' || p < 1 || p > 65535 || t == 0) {
        return -1;
    }
    *port = p;
    *token = t;
    return 0;
}

// Peer left, after the address: ",ss" group, nickname.
int32_t parse_peer_leave(const uint8_t* msg, int32_t len, char nickname[64]) {
    // Same pattern as parse_peer_join: exact tags, the group skipped, and the nickname cut to 63
    // characters.
    char tags[32];
    int32_t off = osc_read_header(msg, len, nullptr, 0, tags, sizeof(tags));
    if (off < 0 || strcmp(tags, ",ss") != 0 ||
        osc_next_string(msg, len, &off, nullptr, 0) < 0 ||
        osc_next_string(msg, len, &off, nickname, 64) < 0) {
        return -1;
    }
    return 0;
}

// The type tags are skipped without a check, so whatever the first 4 argument bytes hold is read
// as the result.
int32_t parse_login_result(const uint8_t* msg, int32_t len, int32_t* result) {
    int32_t off = osc_read_header(msg, len, nullptr, 0, nullptr, 0);
    if (off < 0) {
        return -1;
    }
    return osc_next_int32(msg, len, &off, result);
}

// The tags are not checked here either. The group is read before the result, and a failure reading
// either one returns -1.
int32_t parse_group_join_result(const uint8_t* msg, int32_t len, char group[64],
                                int32_t* result) {
    int32_t off = osc_read_header(msg, len, nullptr, 0, nullptr, 0);
    if (off < 0 || osc_next_string(msg, len, &off, group, 64) < 0) {
        return -1;
    }
    return osc_next_int32(msg, len, &off, result);
}

// ---- Peer messages ----------------------------------------------------------

// Addresses carry ids printed with %d; the longest (11 characters) still fits.
static int32_t osc_write_address(uint8_t* dst, const char* format, int32_t id) {
    // 64 bytes are ample: the longest address, "/aoo/src/-2147483648/uninvite", has 29 characters.
    char addr[64];
    snprintf(addr, sizeof(addr), format, id);
    return osc_write_string(dst, addr);
}

// Always addressed to source 0 with the fixed second argument 1. The 17-character address pads to
// 20 bytes, the tags take 4 and the two ints 8, giving 32.
int32_t build_invite_msg(int32_t id, uint8_t* dst) {
    int32_t n = osc_write_string(dst, "/aoo/src/0/invite");
    n += osc_write_string(dst + n, ",ii");
    n += osc_write_int32(dst + n, id);
    n += osc_write_int32(dst + n, 1);
    return n;
}

int32_t build_uninvite_msg(int32_t source_id, int32_t id, uint8_t* dst) {
    int32_t n = osc_write_address(dst, "/aoo/src/%d/uninvite", source_id);
    n += osc_write_string(dst + n, ",i");
    n += osc_write_int32(dst + n, id);
    return n;
}

// The 14-character address pads to 16 bytes, the tags take 4 and the token 8, giving 28.
int32_t build_peer_ping_msg(int64_t token, uint8_t* dst) {
    int32_t n = osc_write_string(dst, "/aoo/peer/ping");
    n += osc_write_string(dst + n, ",h");
    n += osc_write_int64(dst + n, token);
    return n;
}

// Stream format version word of the peer protocol: bytes 02 00 00 01.
static constexpr int32_t FORMAT_VERSION = 0x02000001;
// Opus constants carried in the codec settings: complexity, OPUS_SIGNAL_MUSIC,
// OPUS_APPLICATION_VOIP and OPUS_APPLICATION_AUDIO.
static constexpr int32_t SETTINGS_COMPLEXITY = 10;
static constexpr int32_t SETTINGS_SIGNAL_MUSIC = 3002;
static constexpr int32_t SETTINGS_APP_VOIP = 2048;
static constexpr int32_t SETTINGS_APP_AUDIO = 2049;

// The settings blob holds the bitrate multiplied by channels, then the complexity, the signal type
// and the application. 2 channels at recv_bitrate 64000 give 128000. voice_signal selects VOIP,
// and otherwise AUDIO is used.
int32_t build_format_msg(const client_state* state, int32_t sink_id, int32_t source_id,
                         int32_t salt, uint8_t* dst) {
    int32_t n = osc_write_address(dst, "/aoo/sink/%d/format", sink_id);
    n += osc_write_string(dst + n, ",iiiiiisb");
    n += osc_write_int32(dst + n, source_id);
    n += osc_write_int32(dst + n, FORMAT_VERSION);
    n += osc_write_int32(dst + n, salt);
    n += osc_write_int32(dst + n, state->channels);
    n += osc_write_int32(dst + n, KL_SAMPLE_RATE);
    n += osc_write_int32(dst + n, state->frame_size);
    n += osc_write_string(dst + n, "opus");
    uint8_t settings[16];
    osc_write_int32(settings, state->channels * state->recv_bitrate);
    osc_write_int32(settings + 4, SETTINGS_COMPLEXITY);
    osc_write_int32(settings + 8, SETTINGS_SIGNAL_MUSIC);
    osc_write_int32(settings + 12,
                    state->voice_signal ? SETTINGS_APP_VOIP : SETTINGS_APP_AUDIO);
    n += osc_write_blob(dst + n, settings, sizeof(settings));
    return n;
}

// Data: address, ",iiidiiiib" (12 bytes), source, salt, seq, 48000.0 (8),
// 0, packet size, 1, 0 (36 bytes of arguments before the blob), blob.
int32_t build_data_msg(int32_t sink_id, int32_t source_id, int32_t salt, int32_t seq,
                       const uint8_t* packet, int32_t packet_len, uint8_t* dst) {
    // A negative length is refused before it can reach memcpy as a huge size_t.
    if (packet_len < 0) {
        return -1;
    }
    char addr[64];
    snprintf(addr, sizeof(addr), "/aoo/sink/%d/data", sink_id);
    // head is the fixed part: the padded address, 12 bytes of tags (10 characters padded) and 36
    // bytes of arguments. For sink 3, "/aoo/sink/3/data" (16 characters) pads to 20, so head is
    // 68. The largest packet accepted is then 1400 - 68 - 4 - 3 = 1325 bytes.
    int32_t head = (int32_t)(strlen(addr) / 4 * 4 + 4) + 12 + 36;
    // Counted with the largest padding, so that the limit never depends on
    // how the packet length happens to round.
    if (head + 4 + packet_len + 3 > MAX_PACKET_SIZE) {
        fprintf(stderr, "build_data_msg: data too large (%d + %d > %d)\n", head, packet_len,
                MAX_PACKET_SIZE);
        return -1;
    }
    int32_t n = osc_write_string(dst, addr);
    n += osc_write_string(dst + n, ",iiidiiiib");
    n += osc_write_int32(dst + n, source_id);
    n += osc_write_int32(dst + n, salt);
    n += osc_write_int32(dst + n, seq);
    n += osc_write_double(dst + n, (double)KL_SAMPLE_RATE);
    n += osc_write_int32(dst + n, 0);
    n += osc_write_int32(dst + n, packet_len);
    n += osc_write_int32(dst + n, 1);
    n += osc_write_int32(dst + n, 0);
    n += osc_write_blob(dst + n, packet, packet_len);
    return n;
}

// The timetag is taken when the message is built, not when it is sent.
int32_t build_source_ping_msg(int32_t sink_id, int32_t source_id, uint8_t* dst) {
    int32_t n = osc_write_address(dst, "/aoo/sink/%d/ping", sink_id);
    n += osc_write_string(dst + n, ",it");
    n += osc_write_int32(dst + n, source_id);
    n += osc_write_timetag(dst + n);
    return n;
}

// ---- Public address discovery ----------------------------------------------

int32_t build_udp_request(uint8_t* dst) {
    // A bare "," declares no arguments. The 19-character address pads to 20 bytes and the tags
    // take 4, exactly filling the 24-byte buffer in discover_public_ip.
    int32_t n = osc_write_string(dst, "/aoo/server/request");
    n += osc_write_string(dst + n, ",");
    return n;
}

// Reply: "/aoo/client/reply", tags beginning ",si", dotted address, port.
int32_t parse_udp_reply(const uint8_t* msg, int32_t len, char ip[64], int32_t* port) {
    // Only the first three tag characters are compared, so a reply with extra arguments still
    // passes. Tags longer than 15 characters are cut, which leaves that prefix intact.
    char addr[64];
    char tags[16];
    int32_t off = osc_read_header(msg, len, addr, sizeof(addr), tags, sizeof(tags));
    if (off < 0 || strcmp(addr, "/aoo/client/reply") != 0 || strncmp(tags, ",si", 3) != 0) {
        return -1;
    }
    char text[64];
    int32_t p = 0;
    if (osc_next_string(msg, len, &off, text, sizeof(text)) < 0 || text[0] == '\0' ||
        osc_next_int32(msg, len, &off, &p) < 0) {
        return -1;
    }
    // ip is written only after every check has passed, so a failed parse leaves the caller's
    // buffer as it was.
    memcpy(ip, text, sizeof(text));
    *port = p;
    return 0;
}

static constexpr int DISCOVERY_ATTEMPTS = 5;
static constexpr int DISCOVERY_WAIT_MS = 1000;
static constexpr int DISCOVERY_RECV_SIZE = 512;

// Compares the address and port only, both in network order as stored.
static bool same_ipv4_endpoint(const sockaddr_in* a, const sockaddr_in* b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Returns 0 with public_ip/public_port set, or -1 after five spent attempts.
// Called once by the start-up sequence; the caller reports the failure.
int32_t discover_public_ip(client_state* state, const sockaddr_in* server) {
    // 24 bytes is exactly the size build_udp_request writes.
    uint8_t request[24];
    int32_t request_len = build_udp_request(request);
    uint8_t reply[DISCOVERY_RECV_SIZE];
    // Every attempt sends the request again, so a lost request or reply costs one wait of at most
    // 1 s. Five spent attempts take at most about 5 s before -1.
    for (int attempt = 0; attempt < DISCOVERY_ATTEMPTS; attempt++) {
        (void)sendto(state->udp_sock, request, (size_t)request_len, MSG_NOSIGNAL,
                     (const sockaddr*)server, sizeof(*server));
        // Any result other than 1, a time-out or an error, moves on to the next attempt. A failed
        // sendto is ignored, so that attempt just ends with this wait.
        if (wait_readable(state->udp_sock, DISCOVERY_WAIT_MS) != 1) {
            continue;
        }
        sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        // MSG_DONTWAIT keeps this read from blocking even after readability was reported. from was
        // zeroed first, so any field the call leaves unfilled compares as zero.
        ssize_t r = recvfrom(state->udp_sock, reply, sizeof(reply), MSG_DONTWAIT,
                             (sockaddr*)&from, &from_len);
        // Anyone could send us a reply; only the server's own tells our address.
        if (r <= 0 || from.sin_family != AF_INET || !same_ipv4_endpoint(&from, server)) {
            continue;
        }
        char ip[64];
        int32_t port = 0;
        if (parse_udp_reply(reply, (int32_t)r, ip, &port) < 0) {
            continue;
        }
        // state changes only after a reply has parsed, so a failed discovery leaves public_ip and
        // public_port untouched.
        memcpy(state->public_ip, ip, sizeof(ip));
        state->public_port = port;
        fprintf(stderr, "Public address: %s:%d\n", state->public_ip, state->public_port);
        return 0;
    }
    return -1;
}
