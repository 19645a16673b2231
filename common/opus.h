// Opus set-up for both programs: the multistream encoder and decoders at
// 48000 Hz with 1 or 2 channels, and the float to 16-bit conversion.
#pragma once

#include <opus/opus_multistream.h>
#include <stdint.h>

#include "state.h"

// Largest Opus frame, 120 ms at 48 kHz, in samples per channel.
constexpr int32_t OPUS_MAX_FRAME = 5760;

// Streams, coupled streams and mapping for 1 or 2 channels; joint stereo
// (one coupled stream) counts only with 2 channels.
void compute_opus_mapping(int32_t channels, bool joint_stereo, int32_t* streams,
                          int32_t* coupled, uint8_t mapping[2]);

// Creates state->encoder from channels, bitrate, complexity, voice_signal and
// joint_stereo. Returns 0, or -1 after "Opus encoder failed: ...".
int init_opus(client_state* state);

// Creates a multistream decoder into *out. Returns 0, or -1 after
// "Opus decoder create failed: ...".
int init_opus_decoder_ex(OpusMSDecoder** out, int32_t sample_rate, int32_t channels,
                         int32_t streams, int32_t coupled, const uint8_t* mapping);

// state->decoder at 48000 Hz with the state's channels and joint_stereo.
int init_opus_decoder(client_state* state);

// Decodes one packet into out (channels * 5760 int16 at least) through work
// (channels * 5760 floats at least). Returns samples per channel (> 0), the
// decoder's result when it is 0 or negative, or -1 for a packet length <= 0
// or a channel count other than 1 or 2 (out untouched).
int opus_decode_to_s16(OpusMSDecoder* dec, const uint8_t* packet, int32_t len, int16_t* out,
                       float* work, int32_t channels);

// x clamped to -1..1, times 32767, truncated toward zero; NaN gives 0.
// The vectorised form handles eight samples per step and the rest one by
// one; both give identical results.
void float_to_s16(const float* in, int16_t* out, int32_t n);
void float_to_s16_scalar(const float* in, int16_t* out, int32_t n);
