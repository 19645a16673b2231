// Baseline for kl-rec: the paced decoding work and nothing else. Reads a
// length-prefixed Opus stream, then wakes every 20 ms (absolute deadlines on
// the monotonic clock), decodes one packet to 16-bit PCM exactly as kl-rec
// does, and writes it to /dev/null. Prints the CPU seconds it used.
//
// Usage: bench_rec_decode_paced <packets.lp> <channels 1|2>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "opus.h"
#include "platform.h"

static double rec_bench_cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
           (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <packets.lp> <channels>\n", argv[0]);
        return 1;
    }
    int channels = atoi(argv[2]);
    if (channels != 1 && channels != 2) {
        fprintf(stderr, "channels must be 1 or 2\n");
        return 1;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<std::vector<uint8_t>> packets;
    uint8_t len_le[4];
    while (fread(len_le, 1, 4, f) == 4) {
        uint32_t n =
            len_le[0] | len_le[1] << 8 | len_le[2] << 16 | (uint32_t)len_le[3] << 24;
        std::vector<uint8_t> p(n);
        if (n > 4096 || fread(p.data(), 1, n, f) != n) {
            break;
        }
        packets.push_back(p);
    }
    fclose(f);

    int32_t streams = 0;
    int32_t coupled = 0;
    uint8_t mapping[2] = {0, 1};
    compute_opus_mapping(channels, false, &streams, &coupled, mapping);
    OpusMSDecoder* dec = nullptr;
    if (init_opus_decoder_ex(&dec, 48000, channels, streams, coupled, mapping) < 0) {
        return 1;
    }
    int out = open("/dev/null", O_WRONLY);
    static int16_t s16[OPUS_MAX_FRAME * 2];
    static float work[OPUS_MAX_FRAME * 2];

    double cpu0 = rec_bench_cpu_seconds();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (const std::vector<uint8_t>& p : packets) {
        next.tv_nsec += 20000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        int n = opus_decode_to_s16(dec, p.data(), (int32_t)p.size(), s16, work, channels);
        if (n > 0 && write_all(out, s16, (size_t)n * (size_t)channels * 2) < 0) {
            break;
        }
    }
    double cpu = rec_bench_cpu_seconds() - cpu0;
    printf("cpu_s=%.4f audio_s=%.2f\n", cpu, packets.size() * 0.02);
    close(out);
    opus_multistream_decoder_destroy(dec);
    return 0;
}
