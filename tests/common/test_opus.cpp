// Opus set-up, decoding to 16-bit samples and the float conversion.
#include "opus.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/helpers.h"

namespace {

// Runs compute_opus_mapping for each allowed channel count, with and without joint stereo. Only
// two channels with joint set give one coupled stream; every other row gives one uncoupled stream
// per channel. The second mapping entry must stay untouched for mono.
TEST(OpusMapping, StreamsForOneAndTwoChannels) {
    struct row {
        int32_t channels;
        bool joint;
        int32_t streams;
        int32_t coupled;
        int mapping_len;
    };
    const row rows[] = {
        {1, false, 1, 0, 1},
        {1, true, 1, 0, 1},
        {2, false, 2, 0, 2},
        {2, true, 1, 1, 2},
    };
    for (const row& r : rows) {
        int32_t streams = -1;
        int32_t coupled = -1;
        // Both entries start at 0xEE, so a mono call that wrote past the first entry would fail
        // the check on mapping[1].
        uint8_t mapping[2] = {0xEE, 0xEE};
        compute_opus_mapping(r.channels, r.joint, &streams, &coupled, mapping);
        EXPECT_EQ(streams, r.streams) << r.channels << "/" << r.joint;
        EXPECT_EQ(coupled, r.coupled) << r.channels << "/" << r.joint;
        EXPECT_EQ(mapping[0], 0);
        EXPECT_EQ(mapping[1], r.mapping_len == 2 ? 1 : 0xEE);
    }
}

// Builds an encoder twice from the same state record and queries its settings through the
// multistream ctl interface. The second build changes only the channel count and the voice flag.
TEST(OpusEncoder, Settings) {
    state_fixture f;
    f.state->channels = 2;
    f.state->bitrate = 64000;
    f.state->complexity = 7;
    // The one-line summary that init_opus writes to stderr is captured, so its exact wording is
    // part of the checked behaviour.
    testing::internal::CaptureStderr();
    ASSERT_EQ(init_opus(f.state), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Opus: 2 ch, 64000 bps/ch, complexity 7, music, VBR, DTX off\n");
    OpusMSEncoder* enc = f.state->encoder;
    ASSERT_NE(enc, nullptr);
    // The streams learn their share of the total bit rate at the first encode.
    float silence[960 * 2] = {};
    uint8_t packet[1500];
    ASSERT_GT(opus_multistream_encode_float(enc, silence, 960, packet, sizeof(packet)), 0);
    struct row {
        const char* what;
        int request;
        opus_int32 expected;
    };
    // The bit rate is per channel in the state but the encoder reports the total, so two channels
    // at 64000 read back as 128000. The other rows expect VBR on and unconstrained, DTX off, the
    // signal left on automatic and the audio application.
    const row rows[] = {
        {"bitrate", OPUS_GET_BITRATE_REQUEST, 128000},
        {"complexity", OPUS_GET_COMPLEXITY_REQUEST, 7},
        {"vbr", OPUS_GET_VBR_REQUEST, 1},
        {"vbr constraint", OPUS_GET_VBR_CONSTRAINT_REQUEST, 0},
        {"dtx", OPUS_GET_DTX_REQUEST, 0},
        {"signal", OPUS_GET_SIGNAL_REQUEST, OPUS_AUTO},
        {"application", OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_AUDIO},
    };
    for (const row& r : rows) {
        // The sentinel makes a ctl call that succeeds without writing the value fail the
        // comparison.
        opus_int32 value = -12345;
        ASSERT_EQ(opus_multistream_encoder_ctl(enc, r.request, &value), OPUS_OK) << r.what;
        EXPECT_EQ(value, r.expected) << r.what;
    }
    // The first encoder is destroyed before the second init_opus sets the fixture's encoder
    // pointer again.
    opus_multistream_encoder_destroy(enc);

    // Bit rate and complexity carry over from the first build. Only the log's signal word should
    // turn to voice and the application to VOIP.
    f.state->channels = 1;
    f.state->voice_signal = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(init_opus(f.state), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Opus: 1 ch, 64000 bps/ch, complexity 7, voice, VBR, DTX off\n");
    opus_int32 app = 0;
    opus_multistream_encoder_ctl(f.state->encoder, OPUS_GET_APPLICATION(&app));
    EXPECT_EQ(app, OPUS_APPLICATION_VOIP);
    opus_multistream_encoder_destroy(f.state->encoder);
}

// Encodes a 440 Hz sine at half scale and decodes it again; after the
// codec's start-up the level must come back.
TEST(OpusDecoder, SineRoundTrip) {
    struct row {
        int32_t channels;
        bool joint;
    };
    const row rows[] = {{1, false}, {2, false}, {2, true}};
    for (const row& r : rows) {
        state_fixture f;
        f.state->channels = r.channels;
        f.state->joint_stereo = r.joint;
        f.state->bitrate = 64000;
        testing::internal::CaptureStderr();
        ASSERT_EQ(init_opus(f.state), 0);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(init_opus_decoder(f.state), 0);

        // 960 samples per channel is 20 ms at 48000 Hz.
        const int frame = 960;
        std::vector<float> pcm(frame * r.channels);
        // Both buffers are sized for OPUS_MAX_FRAME samples per channel, the largest frame a
        // decode may return.
        std::vector<float> work(OPUS_MAX_FRAME * r.channels);
        std::vector<int16_t> out(OPUS_MAX_FRAME * r.channels);
        uint8_t packet[1500];
        double sum_sq = 0;
        int64_t counted = 0;
        // 25 frames make 500 ms. The first five (100 ms) are left out of the level as codec
        // start-up, so 20 frames are measured.
        for (int k = 0; k < 25; k++) {
            for (int i = 0; i < frame; i++) {
                // The sample index k * frame + i keeps the sine's phase continuous across frame
                // boundaries.
                float v = 0.5f * sinf(2.0f * (float)M_PI * 440.0f * (float)(k * frame + i) /
                                      48000.0f);
                for (int c = 0; c < r.channels; c++) {
                    pcm[i * r.channels + c] = v;
                }
            }
            int len = opus_multistream_encode_float(f.state->encoder, pcm.data(), frame, packet,
                                                    sizeof(packet));
            ASSERT_GT(len, 0);
            // Decodes through the float work buffer into 16-bit samples. The result counts samples
            // per channel and must equal the encoded frame length.
            int n = opus_decode_to_s16(f.state->decoder, packet, len, out.data(), work.data(),
                                       r.channels);
            ASSERT_EQ(n, frame);
            if (k >= 5) {
                for (int i = 0; i < n * r.channels; i++) {
                    sum_sq += (double)out[i] * out[i];
                    counted++;
                }
            }
        }
        double rms = sqrt(sum_sq / (double)counted);
        // A sine of amplitude A has RMS A/√2. At half scale on the 32767 range that is about
        // 11585, and the test accepts about 9268 to 13902 (±20%).
        double expected = 0.5 / sqrt(2.0) * 32767.0;
        EXPECT_GT(rms, expected * 0.8) << r.channels << "/" << r.joint;
        EXPECT_LT(rms, expected * 1.2) << r.channels << "/" << r.joint;
        // Each row builds its own encoder and decoder, so both are destroyed before the next row.
        opus_multistream_encoder_destroy(f.state->encoder);
        opus_multistream_decoder_destroy(f.state->decoder);
    }
}

TEST(OpusDecoder, RefusedInputLeavesTheOutputAlone) {
    OpusMSDecoder* dec = nullptr;
    const uint8_t mapping[2] = {0, 1};
    // Two channels carried as two uncoupled streams; the death test below shows the order
    // channels, streams, coupled.
    ASSERT_EQ(init_opus_decoder_ex(&dec, 48000, 2, 2, 0, mapping), 0);
    // The buffers are sized for three channels so the three-channel row cannot overrun them. out
    // is filled with 1234 so any write shows.
    std::vector<float> work(OPUS_MAX_FRAME * 3);
    std::vector<int16_t> out(OPUS_MAX_FRAME * 3, 1234);
    const uint8_t packet[2] = {0x03, 0x00};  // code 3 with a frame count of 0

    struct row {
        const char* what;
        int32_t len;
        int32_t channels;
    };
    // These inputs are refused before decoding, with exactly -1: an empty or negative length, and
    // a three-channel request to a two-channel decoder.
    const row rows[] = {{"length 0", 0, 2}, {"negative length", -4, 2}, {"3 channels", 2, 3}};
    for (const row& r : rows) {
        EXPECT_EQ(opus_decode_to_s16(dec, packet, r.len, out.data(), work.data(), r.channels),
                  -1)
            << r.what;
    }
    // This packet has a valid length and reaches the decoder, which refuses it; only a negative
    // result is required here, not exactly -1.
    EXPECT_LT(opus_decode_to_s16(dec, packet, 2, out.data(), work.data(), 2), 0);
    // After every refused call, no sample of out may have changed.
    for (int16_t v : out) {
        ASSERT_EQ(v, 1234);
    }
    opus_multistream_decoder_destroy(dec);

    testing::internal::CaptureStderr();
    EXPECT_EQ(init_opus_decoder_ex(&dec, 48000, 2, 1, 2, mapping), -1);  // coupled > streams
    std::string log = testing::internal::GetCapturedStderr();
    // rfind with position 0 equals 0 only when the log starts with the prefix.
    EXPECT_EQ(log.rfind("Opus decoder create failed: ", 0), 0u) << log;
}

TEST(OpusDeathTest, ProgrammingErrorsAbort) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t s, c;
    uint8_t m[2];
    EXPECT_DEATH(compute_opus_mapping(3, false, &s, &c, m),
                 "ASSERT FAILED: channels == 1 \\|\\| channels == 2 at opus:");
    state_fixture f;
    // 499 is just below the lowest bit rate, 500, that the assertion accepts.
    f.state->bitrate = 499;
    EXPECT_DEATH(init_opus(f.state),
                 "ASSERT FAILED: state->bitrate >= 500 && state->bitrate <= 300000 at opus:");
    EXPECT_DEATH(init_opus_decoder_ex(nullptr, 48000, 1, 1, 0, m),
                 "ASSERT FAILED: decoder != NULL at opus:");
}

// ---- Float to 16-bit --------------------------------------------------------

TEST(FloatToS16, Values) {
    struct row {
        float in;
        int16_t out;
    };
    // The expected values show scaling by 32767 with truncation toward zero and clamping to
    // ±32767. For example, 0.5 gives 16383.5, which becomes 16383; -6.2e-5 gives about -2.03,
    // which becomes -2; 0.99999 gives about 32766.67, which becomes 32766. NaN of either sign
    // becomes 0.
    const row rows[] = {
        {1.5f, 32767},       {-1.5f, -32767},     {0.5f, 16383},   {-0.5f, -16383},
        {1.0f, 32767},       {-1.0f, -32767},     {0.0f, 0},       {-0.0f, 0},
        {1e-30f, 0},         {-1e-30f, 0},        {3e-5f, 0},      {-6.2e-5f, -2},
        {0.99999f, 32766},   {INFINITY, 32767},   {-INFINITY, -32767},
        {NAN, 0},            {-NAN, 0},
    };
    // Each value at every position of a 19-sample run, so that it passes
    // through every vector lane and through the scalar tail.
    for (const row& r : rows) {
        float in[19];
        int16_t fast[19];
        int16_t slow[19];
        for (float& v : in) {
            v = r.in;
        }
        float_to_s16(in, fast, 19);
        float_to_s16_scalar(in, slow, 19);
        for (int i = 0; i < 19; i++) {
            ASSERT_EQ(fast[i], r.out) << r.in << " at " << i;
            ASSERT_EQ(slow[i], r.out) << r.in << " at " << i;
        }
    }
}

TEST(FloatToS16, VectorAndScalarAgreeOnEveryLengthAndOffset) {
    // The fixed seed makes the inputs repeatable. The range ±1.3 reaches past ±1, so clamping is
    // exercised.
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> wide(-1.3f, 1.3f);
    float in[48];
    for (float& v : in) {
        v = wide(rng);
    }
    // NaN and exact ±1 are placed at fixed positions so every run meets them.
    in[5] = NAN;
    in[17] = 1.0f;
    in[30] = -1.0f;
    for (int offset = 0; offset < 4; offset++) {
        // With offsets up to 3 and lengths up to 40, the run ends at most at index 43 of the
        // 48-sample arrays. Each length from 0 upward is tried, the empty run included.
        for (int n = 0; n <= 40; n++) {
            int16_t fast[48];
            int16_t slow[48];
            // Both outputs start filled with 0x5A, and memcmp covers the whole arrays. A write
            // outside [offset, offset + n) by only one of the two paths would make them differ.
            memset(fast, 0x5A, sizeof(fast));
            memset(slow, 0x5A, sizeof(slow));
            // Offsets into both arrays make the loads and stores unaligned.
            float_to_s16(in + offset, fast + offset, n);
            float_to_s16_scalar(in + offset, slow + offset, n);
            ASSERT_EQ(memcmp(fast, slow, sizeof(fast)), 0) << "n=" << n << " offset=" << offset;
        }
    }
}

}  // namespace
