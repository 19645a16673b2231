// Opus multistream encoder and decoder set-up at 48000 Hz, and the conversion
// of decoded float audio to 16-bit samples.
#include "opus.h"

#include <stdio.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform.h"

// Joint stereo puts both channels in one coupled stream. Otherwise each channel is its own
// uncoupled stream: 2 channels give streams 2, coupled 0 and mapping {0, 1}. With 1 channel,
// mapping[1] is left as the caller set it.
void compute_opus_mapping(int32_t channels, bool joint_stereo, int32_t* streams,
                          int32_t* coupled, uint8_t mapping[2]) {
    KL_ASSERT("opus", channels == 1 || channels == 2);
    bool joint = joint_stereo && channels == 2;
    *streams = joint ? 1 : channels;
    *coupled = joint ? 1 : 0;
    mapping[0] = 0;
    if (channels == 2) {
        mapping[1] = 1;
    }
}

int init_opus(client_state* state) {
    KL_ASSERT("opus", state->channels > 0 && state->channels <= 255);
    // The range applies per channel, before the bit rate is multiplied by the channel count below.
    KL_ASSERT("opus", state->bitrate >= 500 && state->bitrate <= 300000);
    int32_t streams = 0;
    int32_t coupled = 0;
    uint8_t mapping[2] = {0, 0};
    compute_opus_mapping(state->channels, state->joint_stereo, &streams, &coupled, mapping);

    // voice_signal chooses the VOIP application mode; otherwise the general audio mode is used.
    int application = state->voice_signal ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
    int err = OPUS_OK;
    OpusMSEncoder* enc = opus_multistream_encoder_create(
        KL_SAMPLE_RATE, state->channels, streams, coupled, mapping, application, &err);
    // On failure, state->encoder keeps its previous value and nothing is allocated.
    if (err != OPUS_OK || enc == nullptr) {
        fprintf(stderr, "Opus encoder failed: %s\n", opus_strerror(err));
        if (enc != nullptr) {
            opus_multistream_encoder_destroy(enc);
        }
        return -1;
    }
    // The bit rate is given per channel on the command line; Opus wants the total.
    (void)opus_multistream_encoder_ctl(enc,
                                       OPUS_SET_BITRATE(state->channels * state->bitrate));
    (void)opus_multistream_encoder_ctl(enc, OPUS_SET_COMPLEXITY(state->complexity));
    (void)opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(1));
    (void)opus_multistream_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
    (void)opus_multistream_encoder_ctl(enc, OPUS_SET_DTX(0));
    (void)opus_multistream_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_AUTO));
    // The logged bit rate is the per-channel value, not the total given to Opus. For example, 2
    // channels at 64000 are logged as 64000 but set as 128000.
    fprintf(stderr, "Opus: %d ch, %d bps/ch, complexity %d, %s, VBR, DTX off\n",
            state->channels, state->bitrate, state->complexity,
            state->voice_signal ? "voice" : "music");
    state->encoder = enc;
    return 0;
}

// On failure, *decoder is set to null, so the caller never holds a stale or half-made decoder.
int init_opus_decoder_ex(OpusMSDecoder** decoder, int32_t sample_rate, int32_t channels,
                         int32_t streams, int32_t coupled, const uint8_t* mapping) {
    KL_ASSERT("opus", decoder != NULL);
    KL_ASSERT("opus", channels > 0 && channels <= 255);
    int err = OPUS_OK;
    OpusMSDecoder* dec = opus_multistream_decoder_create(sample_rate, channels, streams,
                                                         coupled, mapping, &err);
    if (err != OPUS_OK || dec == nullptr) {
        fprintf(stderr, "Opus decoder create failed: %s\n", opus_strerror(err));
        if (dec != nullptr) {
            opus_multistream_decoder_destroy(dec);
        }
        *decoder = nullptr;
        return -1;
    }
    *decoder = dec;
    return 0;
}

// Uses the same mapping rule as init_opus, so a decoder with the same channels and joint_stereo
// matches that encoder's stream layout.
int init_opus_decoder(client_state* state) {
    int32_t streams = 0;
    int32_t coupled = 0;
    uint8_t mapping[2] = {0, 0};
    compute_opus_mapping(state->channels, state->joint_stereo, &streams, &coupled, mapping);
    return init_opus_decoder_ex(&state->decoder, KL_SAMPLE_RATE, state->channels, streams,
                                coupled, mapping);
}

int opus_decode_to_s16(OpusMSDecoder* dec, const uint8_t* packet, int32_t len, int16_t* out,
                       float* work, int32_t channels) {
    if ((channels != 1 && channels != 2) || len <= 0) {
        return -1;
    }
    // The frame size of OPUS_MAX_FRAME lets packets of up to 120 ms decode; the trailing 0 turns
    // off FEC decoding.
    int n = opus_multistream_decode_float(dec, packet, len, work, OPUS_MAX_FRAME, 0);
    if (n <= 0) {
        return n;
    }
    // n counts samples per channel, and the interleaved buffer holds n × channels values. A 20 ms
    // stereo packet gives n = 960, so 1920 samples are converted.
    float_to_s16(work, out, n * channels);
    return n;
}

void float_to_s16_scalar(const float* in, int16_t* out, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        float x = in[i];
        // x != x is true only for NaN.
        if (x != x) {
            x = 0.0f;  // NaN
        } else if (x > 1.0f) {
            x = 1.0f;
        } else if (x < -1.0f) {
            x = -1.0f;
        }
        // Truncation toward zero: 0.5 × 32767 = 16383.5 becomes 16383, and −1.2 is clamped to −1,
        // which becomes −32767. −32768 is never produced.
        out[i] = (int16_t)(int32_t)(x * 32767.0f);
    }
}

void float_to_s16(const float* in, int16_t* out, int32_t n) {
    // Without SSE2, i stays 0 and the scalar loop converts everything. With SSE2 and n = 20, two
    // vector steps cover 16 samples and the scalar loop does the last 4.
    int32_t i = 0;
#ifdef __SSE2__
    const __m128 hi = _mm_set1_ps(1.0f);
    const __m128 lo = _mm_set1_ps(-1.0f);
    const __m128 scale = _mm_set1_ps(32767.0f);
    for (; i + 8 <= n; i += 8) {
        // Unaligned loads and stores, so in and out need no particular alignment.
        __m128 a = _mm_loadu_ps(in + i);
        __m128 b = _mm_loadu_ps(in + i + 4);
        // NaN lanes become 0 before the clamp: min/max would pass NaN through.
        a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
        // cmpord gives an all-ones mask for ordered (non-NaN) lanes and zero for NaN lanes, so the
        // AND turns NaN into 0.0.
        b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
        // max then min clamps each lane to −1..1 before scaling, matching the scalar branches.
        a = _mm_mul_ps(_mm_min_ps(_mm_max_ps(a, lo), hi), scale);
        b = _mm_mul_ps(_mm_min_ps(_mm_max_ps(b, lo), hi), scale);
        // cvtt truncates toward zero like the scalar cast; the pack cannot
        // saturate because every value already lies within +-32767.
        __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
        // Stores eight int16 values, which is 16 bytes.
        _mm_storeu_si128((__m128i*)(out + i), packed);
    }
#endif
    float_to_s16_scalar(in + i, out + i, n - i);
}
