// kl-rec: records one member (the target) of a group and writes its audio to
// standard output as raw PCM, length-prefixed Opus or Ogg/Opus.
//
// DESIGN
// Threads: main (start-up, then a poll of the run flags and the time limit,
// then shutdown); server_thread (server stream, member notices, keep-alive,
// pings and re-invitations of the target every 3 s); udp_thread (members'
// datagrams; it alone owns the decoder, frame_size, g_ogg, g_s16 and g_pcm
// and writes standard output). Started server first, joined UDP first.
// Locking: peers_lock guards the peer table and next_id; rows are added and
// removed only by the server thread (the main thread before it exists); the
// UDP thread changes row fields. Nobody sends, decodes or writes output while
// holding it: a row is copied, the lock released, and the index re-checked
// after taking it again. our_sink_id, running, logged_in, group_joined and
// g_running are atomics. main touches the decoder and g_ogg only after both
// workers are joined.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control.h"
#include "options.h"
#include "output.h"
#include "peers.h"
#include "reception.h"
#include "session.h"

static const session_messages REC_SESSION_MESSAGES = {
    "kl-rec: cannot resolve: %s\n",
    "kl-rec: UDP socket failed: %d\n",
    "kl-rec: UDP bind failed: %d\n",
    nullptr,  // no line with the UDP port
    "kl-rec: discovering public IP...\n",
    "kl-rec: failed to discover public IP, cannot continue\n",
    "kl-rec: TCP socket failed: %d\n",
    "kl-rec: connecting to %s:%d\n",
    "kl-rec: connect failed: %d\n",
    "kl-rec: connected\n",
    "kl-rec: login send failed\n",
    "kl-rec: server closed connection\n",
    "kl-rec: login timeout\n",
    "kl-rec: group join send failed\n",
    "kl-rec: joining group %s\n",
    "kl-rec: group join timeout\n",
};

// The state is large and lives for the whole process.
static client_state g_state;

// Polls the run flags and the time limit until one ends the run.
static void main_wait(client_state* state) {
    int64_t start = time_now_sec();
    while (client_running(state)) {
        // One wake-up a second: every extra one is paid for while recording.
        sleep_ms(1000);
        if (client_running(state) && record_seconds > 0 &&
            time_now_sec() - start >= record_seconds) {
            fprintf(stderr, "kl-rec: time limit reached (%ds), exiting\n", record_seconds);
            state->running.store(false);
        }
    }
}

int main(int argc, char** argv) {
    if (rec_version_requested(argc, argv)) {
        return 0;
    }
    client_state* state = &g_state;
    client_state_defaults(state, false);
    switch (rec_parse_args(state, argc, argv)) {
        case REC_ARGS_EXIT_OK:
            return 0;
        case REC_ARGS_EXIT_FAIL:
            return 1;
        case REC_ARGS_RUN:
            break;
    }
    fprintf(stderr, "kl-rec %s (receiving from '%s', %d ch)\n", KL_VERSION, target_nick,
            state->channels);
    // A closed standard output must come back as a failed write.
    ignore_sigpipe();
    install_interrupt_handler("\nkl-rec: signal received, shutting down...\n");

    pthread_mutex_init(&state->peers_lock, nullptr);
    if (peer_list_init(&state->peers) < 0) {
        pthread_mutex_destroy(&state->peers_lock);
        return 1;
    }
    our_sink_id.store(0);
    srand((unsigned)getpid() ^ (unsigned)time_now_sec());

    if (session_start(state, &REC_SESSION_MESSAGES, process_tcp) < 0) {
        peer_list_destroy(&state->peers);
        pthread_mutex_destroy(&state->peers_lock);
        return 1;
    }
    fprintf(stderr, "kl-rec: listening (sink_id=%d)\n", our_sink_id.load());

    pthread_t server_tid;
    pthread_t udp_tid;
    bool server_started = pthread_create(&server_tid, nullptr, server_thread, state) == 0;
    bool udp_started = pthread_create(&udp_tid, nullptr, udp_thread, state) == 0;
    if (!server_started || !udp_started) {
        fprintf(stderr, "kl-rec: cannot start threads\n");
        state->running.store(false);
    }

    main_wait(state);

    state->running.store(false);
    if (udp_started) {
        pthread_join(udp_tid, nullptr);
    }
    if (server_started) {
        pthread_join(server_tid, nullptr);
    }
    ogg_writer_finish(&g_ogg, stdout);
    session_leave_and_close(state);
    if (state->decoder != nullptr) {
        opus_multistream_decoder_destroy(state->decoder);
        state->decoder = nullptr;
    }
    pthread_mutex_destroy(&state->peers_lock);
    peer_list_destroy(&state->peers);
    return 0;
}
