// Device samples to floats: every integer width the capture device may
// deliver, at the limits of its range, and floats passed through unchanged.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "capture_alsa.h"

namespace {

struct int_case {
    const char* what;
    int32_t bits;
    uint32_t word;  // the sample as stored (16-bit samples in the low half)
    float expected;
};

TEST(CaptureAlsaConvert, IntegerSamplesScaleByTheirWidth) {
    const int_case cases[] = {
        {"16 zero", 16, 0x0000, 0.0f},
        {"16 most negative", 16, 0x8000, -1.0f},
        {"16 most positive", 16, 0x7fff, 32767.0f / 32768.0f},
        {"16 minus one", 16, 0xffff, -1.0f / 32768.0f},
        {"24 most negative", 24, 0x00800000, -1.0f},
        {"24 most positive", 24, 0x007fffff, 8388607.0f / 8388608.0f},
        {"24 minus one, top byte clear", 24, 0x00ffffff, -1.0f / 8388608.0f},
        {"24 half, top byte garbage", 24, 0xab400000, 0.5f},
        {"24 negative half, top byte sign", 24, 0xffc00000, -0.5f},
        {"32 most negative", 32, 0x80000000, -1.0f},
        {"32 half", 32, 0x40000000, 0.5f},
        {"32 minus one", 32, 0xffffffff, -1.0f / 2147483648.0f},
    };
    for (const int_case& c : cases) {
        float out = 99.0f;
        if (c.bits == 16) {
            int16_t s = (int16_t)(uint16_t)c.word;
            alsa_samples_to_float(&s, 1, 16, false, &out);
        } else {
            alsa_samples_to_float(&c.word, 1, c.bits, false, &out);
        }
        EXPECT_FLOAT_EQ(c.expected, out) << c.what;
    }
}

TEST(CaptureAlsaConvert, WholeBlocksKeepOrderAndStopAtTheCount) {
    // Two stereo frames of 16-bit samples; the slot after them is untouched.
    const int16_t s16[4] = {16384, -16384, 8192, -32768};
    float out[5] = {9, 9, 9, 9, 9};
    alsa_samples_to_float(s16, 4, 16, false, out);
    const float want16[5] = {0.5f, -0.5f, 0.25f, -1.0f, 9.0f};
    for (int i = 0; i < 5; i++) {
        EXPECT_FLOAT_EQ(want16[i], out[i]) << "16-bit slot " << i;
    }

    const float f[3] = {0.125f, -0.75f, 1.5f};
    float copy[4] = {9, 9, 9, 9};
    alsa_samples_to_float(f, 3, 32, true, copy);
    EXPECT_EQ(0, memcmp(f, copy, sizeof(f)));
    EXPECT_FLOAT_EQ(9.0f, copy[3]);
}

}  // namespace
