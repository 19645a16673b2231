// Defaults of the state record, the tokens, and the group password digest.
#include "state.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Fields not set here (debug, the codec pointers, the peer table, the capture fields) keep
// whatever the record already held, so the caller passes a value-initialised record; option
// parsing later overwrites these defaults.
void client_state_defaults(client_state* state, bool sender) {
    snprintf(state->server_host, sizeof(state->server_host), "%s", KL_DEFAULT_HOST);
    state->server_port = KL_DEFAULT_PORT;
    snprintf(state->group_name, sizeof(state->group_name), "%s", KL_DEFAULT_GROUP);
    snprintf(state->password, sizeof(state->password), "%s", KL_EMPTY_PASSWORD_DIGEST);
    snprintf(state->nickname, sizeof(state->nickname), "%s", KL_DEFAULT_NICK);
    state->channels = KL_DEFAULT_CHANNELS;
    // Stored in bits per second: the 16 kbps default becomes 16000.
    state->bitrate = KL_DEFAULT_BITRATE_KBPS * 1000;
    // Samples per channel in one frame: 48000 * 20 / 1000 = 960.
    state->frame_size = KL_SAMPLE_RATE * KL_DEFAULT_FRAME_MS / 1000;
    // kl-rec passes false, so its recv_bitrate and complexity stay as the record held them.
    if (sender) {
        state->recv_bitrate = KL_DEFAULT_RECV_BITRATE_KBPS * 1000;
        state->complexity = KL_DEFAULT_COMPLEXITY;
    }
    state->tcp_sock = SOCK_INVALID;
    state->udp_sock = SOCK_INVALID;
    state->next_id = 100;
    state->running.store(true);
    state->logged_in.store(false);
    state->group_joined.store(false);
    state->pcm_out_fd = -1;
    state->opus_out_fd = -1;
    slip_decoder_init(&state->tcp_decoder);

    // The sign of the token tells peers whether we are a kl-send.
    uint64_t token = ((uint64_t)time_now_sec() << 32) | (uint64_t)(uint32_t)getpid();
    // The pid goes through uint32_t so that it never spreads into the upper half; the seconds fill
    // bits 32 and up, and bit 63 is then forced for a sender.
    if (sender) {
        token |= 1ULL << 63;
    }
    state->token = (int64_t)token;
}

bool client_running(const client_state* state) {
    return g_running.load(std::memory_order_acquire) == 1 &&
           state->running.load(std::memory_order_acquire);
}

// Compacts argv in place and always keeps argv[0]; for example {prog, -s, --debug, host} becomes
// {prog, -s, host} and 3 is returned. kept never exceeds argc, so the terminator lands at most on
// argv[argc].
int client_args_strip_debug(client_state* state, int argc, char** argv) {
    int kept = 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && strcmp(argv[i], "--debug") == 0) {
            state->debug = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    return kept;
}

void client_copy_text(char* dst, size_t cap, const char* src) {
    snprintf(dst, cap, "%s", src);
}

bool client_common_option(client_state* state, int opt, const char* value) {
    switch (opt) {
        case 's':
            client_copy_text(state->server_host, sizeof(state->server_host), value);
            return true;
        case 'p':
            state->server_port = atoi(value);
            return true;
        case 'g':
            client_copy_text(state->group_name, sizeof(state->group_name), value);
            return true;
        case 'n':
            client_copy_text(state->nickname, sizeof(state->nickname), value);
            return true;
        default:
            return false;
    }
}

// Returns -1 and leaves out untouched when the digest call fails or yields other than 16 bytes.
// Each byte becomes two digits, high nibble first: 0x3F gives '3' then 'F'.
int password_digest(const char* text, char out[33]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(text, strlen(text), md, &md_len, EVP_md5(), nullptr) != 1 ||
        md_len != 16) {
        return -1;
    }
    static const char HEX[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < 16; i++) {
        out[2 * i] = HEX[md[i] >> 4];
        out[2 * i + 1] = HEX[md[i] & 15];
    }
    out[32] = '\0';
    return 0;
}

// On any failure state->password keeps its earlier value. Of a longer first line, only the first
// 1023 characters are read.
int client_password_from_file(client_state* state, const char* prog, const char* path) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s: cannot read password file %s\n", prog, path);
        return -1;
    }
    char line[1024];
    if (fgets(line, sizeof(line), f) == nullptr) {
        line[0] = '\0';  // an empty file is the empty password
    }
    fclose(f);
    // Cuts at the first CR or LF, so "abc\r\n" is hashed as "abc".
    line[strcspn(line, "\r\n")] = '\0';
    char digest[33];
    int rc = password_digest(line, digest);
    // The plain text is wiped before either return path.
    explicit_bzero(line, sizeof(line));
    if (rc < 0) {
        fprintf(stderr, "%s: cannot read password file %s\n", prog, path);
        return -1;
    }
    memcpy(state->password, digest, sizeof(digest));
    return 0;
}
