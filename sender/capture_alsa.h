// Capture from a sound device through ALSA: listing ("--list"), selection and
// format negotiation before the server connection, and the capture thread
// that feeds g_ring.
#pragma once

#include "state.h"

// Prints the capture devices on stderr. Returns 0, or -1 on failure.
int alsa_list_devices();

// Opens and configures the device named by state->device_name (empty or
// "default": ALSA's default PCM). Sets capture_client, capture_channels,
// capture_bits, capture_is_float and device_capture. Returns 0, or -1 after
// printing why. Main thread, before the connection.
int alsa_init_capture(client_state* state);

// Closes the device opened by alsa_init_capture (if any).
void alsa_close_capture(client_state* state);

// Thread entry; arg is the client_state. Moves captured frames, as floats,
// into g_ring until a stop, then signals done on the ring. Returns null.
void* alsa_reader_thread(void* arg);

// Converts `samples` interleaved device samples at src to floats in dst:
// 32-bit floats are copied, 16-, 24- (S24_LE: the low three bytes of a
// 32-bit word) and 32-bit integers become s / 2^(bits-1). Capture thread.
void alsa_samples_to_float(const void* src, int32_t samples, int32_t bits, bool is_float,
                           float* dst);
