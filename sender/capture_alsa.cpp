// Capture from a sound device through ALSA (first cut: not yet wired up).
#include "capture_alsa.h"

#include <stdio.h>

#include "audio.h"

int alsa_list_devices() {
    fprintf(stderr, "Audio capture devices (0):\n");
    return 0;
}

int alsa_init_capture(client_state* state) {
    (void)state;
    fprintf(stderr, "No audio capture device found\n");
    return -1;
}

void alsa_close_capture(client_state* state) {
    state->capture_client = nullptr;
}

void* alsa_reader_thread(void* arg) {
    (void)arg;
    ring_signal_done(&g_ring);
    return nullptr;
}
