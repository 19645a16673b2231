// The one state record of a program (client_state), the peer table's row and
// list types, the built-in defaults shared by the option parsers and the
// usage texts, and the process-wide run flag.
#pragma once

#include <netinet/in.h>
#include <opus/opus_multistream.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "platform.h"
#include "protocol.h"

// ---- Built-in defaults (used by the initialisers and the usage texts) ------
#define KL_VERSION "1.2r1-windows"
#define KL_DEFAULT_HOST "localhost"
constexpr int KL_DEFAULT_PORT = 10998;
#define KL_DEFAULT_GROUP "quoral"
#define KL_DEFAULT_NICK "klsend"
constexpr int KL_DEFAULT_CHANNELS = 1;
constexpr int KL_DEFAULT_BITRATE_KBPS = 16;
constexpr int KL_DEFAULT_RECV_BITRATE_KBPS = 16;
constexpr int KL_DEFAULT_FRAME_MS = 20;
constexpr int KL_DEFAULT_COMPLEXITY = 10;
constexpr int KL_SAMPLE_RATE = 48000;
// MD5 of the empty password, as the login and group join carry it.
#define KL_EMPTY_PASSWORD_DIGEST "D41D8CD98F00B204E9800998ECF8427E"

constexpr int32_t PEER_CAPACITY = 64;

// One member of the group. Rows are plain values: they are copied whole into
// a caller's local copy, which is what the per-peer sends work on.
// `seq` is changed only through peer_seq_next / peer_seq_reset (atomically).
struct peer_entry {
    char name[64];
    int64_t token;
    int32_t sink_id;
    int32_t remote_source_id;
    int32_t src_id;
    int32_t salt;
    int32_t seq;
    sockaddr_in addr;
    int64_t invite_time;
    int64_t last_seen;
    int64_t last_ping_reply;
    uint8_t active;
    uint8_t connected;
    uint8_t streaming;
    uint8_t format_sent;
    uint8_t uninvite_sent;
    uint8_t is_kl_send;
    int32_t invite_count;
};

struct peer_list {
    peer_entry* items;
    int32_t count;
    int32_t capacity;
};

struct client_state {
    char server_host[256];
    int32_t server_port;
    char group_name[64];
    char password[33];
    char nickname[64];
    int32_t channels;
    int32_t bitrate;
    int32_t recv_bitrate;
    int32_t complexity;
    int32_t frame_size;
    bool voice_signal;
    bool joint_stereo;
    char device_name[64];
    socket_t tcp_sock;
    socket_t udp_sock;
    char public_ip[64];
    int32_t public_port;
    int32_t local_port;
    int64_t token;
    peer_list peers;
    int32_t next_id;
    pthread_mutex_t peers_lock;
    std::atomic<bool> running;
    std::atomic<bool> logged_in;
    std::atomic<bool> group_joined;
    bool debug;
    int64_t last_uninvite_sweep;
    OpusMSEncoder* encoder;
    OpusMSDecoder* decoder;
    int16_t* decode_buffer;
    bool stdin_input;
    int32_t pcm_out_fd;
    int32_t opus_out_fd;
    bool pre_encoded;
    slip_decoder tcp_decoder;
    bool device_capture;
    int32_t capture_channels;
    // The open capture device (an ALSA PCM handle) and its sample layout.
    void* capture_client;
    int32_t capture_bits;   // 16, 24 or 32 bits per sample
    bool capture_is_float;  // 32-bit float samples when set
};

// The process-wide run flag: 1 at start, cleared once by the interrupt handler
// (or by a failed output write in the recorder), never set again.
extern std::atomic<int> g_running;

// Stores the built-in defaults into a value-initialised state (`running`
// true, sockets SOCK_INVALID, next_id 100, output descriptors -1) and the
// token: start seconds << 32 | pid, with bit 63 set when `sender` is true.
void client_state_defaults(client_state* state, bool sender);

// Both run flags set: g_running is 1 and state->running is true.
bool client_running(const client_state* state);

// Reads the group password from the first line of path (without its line
// end) and stores its MD5 digest, 32 uppercase hexadecimal digits, in
// state->password. Prints "<prog>: cannot read password file <path>" on failure and
// returns -1; neither the password nor the digest is ever printed.
int client_password_from_file(client_state* state, const char* prog, const char* path);

// Command-line helpers shared by both programs. Takes every "--debug" after
// the program name out of argv, setting state->debug; it may stand anywhere,
// even between an option and its value. Returns the new argument count
// (argv[count] is null).
int client_args_strip_debug(client_state* state, int argc, char** argv);
// Copies at most cap - 1 characters of src: longer values are cut, not refused.
void client_copy_text(char* dst, size_t cap, const char* src);
// Applies one of the options both programs read alike: -s host, -p port
// (atoi, unchecked), -g group, -n nickname. Returns true when opt was one.
bool client_common_option(client_state* state, int opt, const char* value);

// MD5 digest of text as 32 uppercase hexadecimal digits.
int password_digest(const char* text, char out[33]);
