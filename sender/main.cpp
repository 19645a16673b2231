// kl-send: captures audio, encodes it with Opus and streams it to every
// member of a group that invites it.
//
// DESIGN
// Threads:
// - main: options, audio preparation, the connection and the group join
//   (common/session), the invitations of the members already known; then it
//   polls the run flags once a second and performs the whole shutdown.
// - server_thread (control): owns the server stream after the join; member
//   notices, keep-alive, the 3-second maintenance pass. The only thread that
//   adds, removes or compacts peer rows.
// - udp_thread (control): the members' datagrams; changes fields of existing
//   rows only.
// - audio_thread (audio): pacing, encoding, local outputs and the fan-out; it
//   starts and joins its own capture thread (stdin or ALSA).
// Locks: peers_lock guards the peer table and next_id; the sample ring has
// its own lock. No thread holds two locks, and nobody sends while holding
// peers_lock (rows are copied, the lock released, then the copy is sent).
// Start order: server, udp, audio. Join order: audio, udp, server. Every
// resource is released by main after all three are joined.
// Run flags: g_running (cleared by SIGINT/SIGTERM/SIGHUP) and
// state.running (cleared by a refusal, the loss of the server, the end of the
// input, or main at shutdown). Every loop tests both; no wait is longer than
// one second.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "audio.h"
#include "capture_alsa.h"
#include "control.h"
#include "options.h"
#include "opus.h"
#include "peers.h"
#include "session.h"

// Largest Opus frame, per channel, that a pre-encoded packet may decode to.
constexpr int32_t DECODE_BUFFER_SAMPLES = 5760;

static const session_messages SEND_MESSAGES = {
    "Cannot resolve: %s\n",
    "UDP socket failed: %d\n",
    "UDP bind failed: %d\n",
    "UDP port: %d\n",
    "Discovering public IP...\n",
    "Failed to discover public IP, cannot continue\n",
    "TCP socket failed: %d\n",
    "Connecting to %s:%d\n",
    "Connect failed: %d\n",
    "Connected\n",
    "Login send failed\n",
    "Server closed connection\n",
    "Login timeout\n",
    "Group join send failed\n",
    "Joining group: %s\n",
    "Group join timeout\n",
};

// Creates the encoder, or with -e -o the decoder and its buffer.
// Returns 0 or -1 (the failing step printed why).
static int send_prepare_codec(client_state* state) {
    if (!state->pre_encoded) {
        return init_opus(state);
    }
    if (state->pcm_out_fd < 0) {
        return 0;
    }
    if (init_opus_decoder(state) < 0) {
        return -1;
    }
    state->decode_buffer =
        (int16_t*)calloc((size_t)state->channels * DECODE_BUFFER_SAMPLES, sizeof(int16_t));
    if (state->decode_buffer == nullptr) {
        fputs("kl-send: decode buffer alloc failed\n", stderr);
        return -1;
    }
    return 0;
}

// Releases the audio side; each resource at most once.
static void send_release_audio(client_state* state) {
    if (state->encoder != nullptr) {
        opus_multistream_encoder_destroy(state->encoder);
        state->encoder = nullptr;
    }
    if (state->decoder != nullptr) {
        opus_multistream_decoder_destroy(state->decoder);
        state->decoder = nullptr;
    }
    free(state->decode_buffer);
    state->decode_buffer = nullptr;
    if (state->device_capture) {
        alsa_close_capture(state);
    }
}

static void send_release_table(client_state* state) {
    peer_list_destroy(&state->peers);
    pthread_mutex_destroy(&state->peers_lock);
}

int main(int argc, char** argv) {
    ignore_sigpipe();
    switch (options_early(argc, argv)) {
        case EARLY_VERSION:
            print_version();
            return 0;
        case EARLY_LIST:
            return alsa_list_devices() < 0 ? 1 : 0;
        default:
            break;
    }

    static client_state state{};
    client_state_defaults(&state, true);
    pthread_mutex_init(&state.peers_lock, nullptr);
    if (peer_list_init(&state.peers) < 0) {
        fputs("kl-send: peer table alloc failed\n", stderr);
        pthread_mutex_destroy(&state.peers_lock);
        return 1;
    }
    srand((unsigned)getpid() ^ (unsigned)time(nullptr));

    int parsed = parse_args(&state, argc, argv);
    if (parsed != OPTIONS_OK) {
        send_release_table(&state);
        return parsed == OPTIONS_HELP ? 0 : 1;
    }
    print_banner(&state);
    install_interrupt_handler("\nSignal received, shutting down...\n");

    if (state.device_capture && !state.stdin_input && alsa_init_capture(&state) < 0) {
        send_release_table(&state);
        return 1;
    }
    if (send_prepare_codec(&state) < 0 ||
        session_start(&state, &SEND_MESSAGES, process_tcp_message) < 0) {
        send_release_audio(&state);
        send_release_table(&state);
        return 1;
    }

    fprintf(stderr, "Sending invites to %d existing peers\n", invite_known_peers(&state));

    // Started in this order and joined in reverse.
    void* (*const entries[3])(void*) = {server_thread, udp_thread, audio_thread};
    pthread_t tids[3];
    int started = 0;
    for (; started < 3; started++) {
        if (pthread_create(&tids[started], nullptr, entries[started], &state) != 0) {
            // Without all three the run is pointless: stop what was started.
            fputs("kl-send: thread create failed\n", stderr);
            state.running.store(false, std::memory_order_release);
            break;
        }
    }

    while (client_running(&state)) {
        sleep_ms(1000);
    }

    state.running.store(false, std::memory_order_release);
    while (started > 0) {
        pthread_join(tids[--started], nullptr);
    }
    session_leave_and_close(&state);
    send_release_audio(&state);
    send_release_table(&state);
    return 0;
}
