// Wire protocol: OSC 1.0 message encoding, SLIP framing of the server stream,
// builders and parsers of every server and peer message, and public address
// discovery through the connection server.
//
// All numbers are big-endian on the wire. Builders write into a buffer owned
// by the caller, which guarantees the sizes given below, and return the number
// of bytes written. Readers never look past the received bytes: the caller
// passes how many bytes are left, or checks them before a fixed-size read.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "platform.h"

struct client_state;

// No datagram is larger than this, and every receive buffer holds this much.
constexpr int32_t MAX_PACKET_SIZE = 1400;

// Largest SLIP frame that send_tcp_slip will put on the stream.
constexpr int32_t SLIP_SEND_CAPACITY = 4096;
// Bytes the incremental decoder keeps of one frame; the rest is dropped.
constexpr int32_t SLIP_DECODE_CAPACITY = 2048;

// RFC 1055 special bytes.
constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

// ---- OSC primitives -------------------------------------------------------

// n rounded up to a multiple of 4.
uint32_t osc_pad4(uint32_t n);

// Writers: dst must hold the item; each returns the bytes written (a multiple
// of 4). A string takes 4 * floor(len / 4) + 4 bytes; a blob 4 + pad4(len).
int32_t osc_write_string(uint8_t* dst, const char* text);
int32_t osc_write_int32(uint8_t* dst, int32_t value);
int32_t osc_write_int64(uint8_t* dst, int64_t value);
int32_t osc_write_double(uint8_t* dst, double value);
int32_t osc_write_timetag(uint8_t* dst);  // now, as an NTP timestamp
int32_t osc_write_blob(uint8_t* dst, const void* data, int32_t length);

// Reads the string at src, of which `left` bytes remain in the message.
// Copies at most cap - 1 characters into out (always NUL-terminated when cap
// is at least 1; a cap below 2 gives ""). Returns the string's whole padded
// size (the advance to the next item, even when the copy was cut), or -1 when
// the terminating NUL does not lie within `left` bytes.
int32_t osc_read_string(const uint8_t* src, int32_t left, char* out, int32_t cap);

// Fixed-size readers. Unchecked: the caller has made sure that 4 (or 8)
// bytes remain in the message.
int32_t osc_read_int32(const uint8_t* src);
int64_t osc_read_int64(const uint8_t* src);

// Current wall-clock time as an NTP timestamp: seconds since 1900 (mod 2^32)
// in the high word, the fraction in units of 2^-32 in the low word.
uint64_t get_ntp_time();
// The same conversion for a given count of 100-ns ticks since 1970 (tests).
uint64_t ntp_from_unix_ticks(int64_t ticks_since_1970);

// Reads the address and the type-tag string of a message. Returns the offset
// of the first argument, or -1 when the message is shorter than 4 bytes or
// either string does not end inside it. Either output may be null (the string
// is then only skipped).
int32_t osc_read_header(const uint8_t* msg, int32_t len, char* addr, int32_t addr_cap,
                        char* tags, int32_t tags_cap);

// The number that follows `prefix` in addr, read as atoi reads it.
int32_t osc_addr_number(const char* addr, const char* prefix);

// ---- SLIP framing (RFC 1055, END before and after every frame) ------------

// Encodes src into dst. Returns the frame size, or -1 when cap <= 0 or the
// frame does not fit.
int32_t slip_encode(const uint8_t* src, int32_t len, uint8_t* dst, int32_t cap);

// Frames one message (length <= 0 gives END END) and sends all of it.
// Returns the frame size, or -1 when the frame would exceed 4096 bytes
// (nothing is sent) or a send returned 0 or less.
int32_t send_tcp_slip(socket_t sock, const uint8_t* msg, int32_t len);

// Incremental decoder of the server stream; owns no heap memory.
struct slip_decoder {
    uint8_t buffer[SLIP_DECODE_CAPACITY];
    int32_t length;
    int32_t escape;
};

void slip_decoder_init(slip_decoder* dec);

// Feeds one byte. Returns 1 when it completed a non-empty frame: *frame then
// points into dec->buffer and stays valid until the next byte is fed.
// Returns 0 otherwise. Frames over 2048 bytes are cut to their first 2048.
int32_t slip_decode_byte(slip_decoder* dec, uint8_t byte, const uint8_t** frame,
                         int32_t* frame_len);

// ---- Server messages --------------------------------------------------------
//
// Login "/aoo/server/login" ",sssisih": nickname, password digest, public ip,
// public port, public ip again, local port, token.
// Group join "/aoo/server/group/join" ",ssF": group, password digest, false.
// Group leave "/aoo/server/group/leave" ",s": group.
// Largest sizes: login 276, join 132, leave 92 bytes.

// Preconditions: nickname and public_ip are not empty.
int32_t build_login_msg(const client_state* state, uint8_t* dst);
int32_t build_group_join_msg(const client_state* state, uint8_t* dst);
int32_t build_group_leave_msg(const client_state* state, uint8_t* dst);

// "/aoo/client/peer/join" ",sssisih": (group), nickname, public ip, public
// port, (local ip), (local port), token. The caller matched the address.
// Returns 0 when the notice is well formed with a non-empty nickname and
// address, a port in 1..65535 and a non-zero token; -1 otherwise.
int32_t parse_peer_join(const uint8_t* msg, int32_t len, char nickname[64], char ip[64],
                        int32_t* port, int64_t* token);

// "/aoo/client/peer/leave" ",ss": (group), nickname. Returns 0 or -1.
int32_t parse_peer_leave(const uint8_t* msg, int32_t len, char nickname[64]);

// "/aoo/client/login": the int32 result after the (unchecked) type tags.
// Returns 0 with *result set, or -1 when the message is too short.
int32_t parse_login_result(const uint8_t* msg, int32_t len, int32_t* result);

// "/aoo/client/group/join": group name (63 characters kept), int32 result.
int32_t parse_group_join_result(const uint8_t* msg, int32_t len, char group[64],
                                int32_t* result);

// ---- Peer messages ----------------------------------------------------------
//
// Invite  "/aoo/src/0/invite" ",ii" id, 1                      -> 32 bytes
// Uninvite "/aoo/src/<source>/uninvite" ",i" id                -> <= 40 bytes
// Peer ping "/aoo/peer/ping" ",h" token                        -> 28 bytes
// Format "/aoo/sink/<sink>/format" ",iiiiiisb" source, 0x02000001, salt,
//        channels, 48000, frame size, "opus", 16-byte settings -> <= 96 bytes
// Data "/aoo/sink/<sink>/data" ",iiidiiiib" source, salt, seq, 48000.0, 0,
//        packet size, 1, 0, packet                              -> <= 1400 bytes
// Source ping "/aoo/sink/<sink>/ping" ",it" source, NTP time   -> <= 44 bytes

int32_t build_invite_msg(int32_t id, uint8_t* dst);
int32_t build_uninvite_msg(int32_t source_id, int32_t id, uint8_t* dst);
int32_t build_peer_ping_msg(int64_t token, uint8_t* dst);
// Reads channels, frame_size, recv_bitrate and voice_signal from state.
int32_t build_format_msg(const client_state* state, int32_t sink_id, int32_t source_id,
                         int32_t salt, uint8_t* dst);
// Returns the size, or -1 (with a "data too large" line on stderr) when the
// message could exceed MAX_PACKET_SIZE; dst must hold MAX_PACKET_SIZE bytes.
int32_t build_data_msg(int32_t sink_id, int32_t source_id, int32_t salt, int32_t seq,
                       const uint8_t* packet, int32_t packet_len, uint8_t* dst);
int32_t build_source_ping_msg(int32_t sink_id, int32_t source_id, uint8_t* dst);

// ---- Public address discovery ----------------------------------------------
//
// Request "/aoo/server/request" "," (24 bytes); reply "/aoo/client/reply"
// ",si..." dotted address, port.

int32_t build_udp_request(uint8_t* dst);

// Parses a reply datagram into ip (63 characters kept) and *port.
// Returns 0, or -1 when it is not a well-formed reply with a non-empty address.
int32_t parse_udp_reply(const uint8_t* msg, int32_t len, char ip[64], int32_t* port);

// Up to 5 attempts of one request and a wait of at most 1 s each, on
// state->udp_sock. Only a reply from `server` itself counts. Returns 0 with
// public_ip and public_port set (and "Public address: ..." printed), or -1.
// Main thread, before any worker thread exists.
int32_t discover_public_ip(client_state* state, const sockaddr_in* server);
