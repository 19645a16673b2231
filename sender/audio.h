// The sender's audio pipeline: the sample ring between a capture thread and
// the audio thread, the audio thread (pacing, encoding, local outputs), the
// fan-out of every packet to the accepting members, and the standard-input
// capture thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "state.h"

// 4 s of mono or 2 s of stereo at 48 kHz, in samples.
constexpr int32_t RING_CAPACITY = 192000;

// One producer (the capture thread), one consumer (the audio thread).
// data and both counters only under lock; done readable without it.
struct sample_ring {
    float data[RING_CAPACITY];
    int64_t write_count;
    int64_t read_count;
    int32_t channels;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    std::atomic<int32_t> done;
    uint8_t blocking;
    // Free space, in samples, that a waiting producer needs; a get wakes it
    // only once that much is free (0: nobody waits). Under lock.
    int32_t room_wanted;
};

extern sample_ring g_ring;

void ring_init(sample_ring* r, int32_t channels, int blocking);
void ring_destroy(sample_ring* r);
// Blocking mode: waits for room (1 s slices); returns without storing when
// done is set while the samples do not fit. Non-blocking: drops the oldest.
void ring_put_float(sample_ring* r, const float* src, int32_t samples);
// Waits (50 ms slices) until `samples` are held; after done it hands out the
// remainder. Returns whole frames delivered (samples / channels).
int32_t ring_get_float(sample_ring* r, float* dst, int32_t samples);
int32_t ring_available(sample_ring* r);
// Producer: waits (1 s slices) until at least `samples` are free or done is
// set. Returns 1 when there is room, 0 after done.
int ring_wait_room(sample_ring* r, int32_t samples);
void ring_drain(sample_ring* r);
void ring_signal_done(sample_ring* r);  // producer: the source ended
void ring_shutdown(sample_ring* r);     // consumer: stopping

// Thread entry; arg is the client_state. Returns null.
void* audio_thread(void* arg);

// Sends one packet (1..4000 bytes) to every member that accepts the stream,
// each with its own next sequence number. Audio thread only.
void send_opus_to_peers(client_state* state, const uint8_t* packet, int32_t len);

// One capture frame layout to the stream's: with more capture channels each
// stream sample is their average, with fewer every stream channel carries the
// one capture sample. in holds frames x in_channels, out frames x
// out_channels (both the caller's). Audio thread.
void audio_convert_channels(const float* in, int32_t in_channels, float* out,
                            int32_t out_channels, int32_t frames);

// Thread entry; arg is the sample_ring. Reads s16le PCM from stdin.
void* stdin_reader_thread(void* arg);
