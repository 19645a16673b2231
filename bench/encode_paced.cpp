// Baseline for the sender's CPU cost and departure jitter: the paced work of
// streaming and nothing else. Reads s16le PCM from a file into memory, then
// for every frame encodes it with the sender's encoder settings, sleeps to a
// 20 ms schedule (clock_nanosleep on absolute deadlines) and, when a port is
// given, sends the packet to 127.0.0.1:port. Prints the frames encoded.
//
// Usage: bench_encode_paced <pcm file> <channels> <kbps per channel> [port]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus_multistream.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <vector>

#include "opus.h"
#include "state.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s <pcm file> <channels> <kbps per channel> [port]\n",
                argv[0]);
        return 1;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<int16_t> pcm;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(int16_t), 4096, f)) > 0) {
        pcm.insert(pcm.end(), buf, buf + n);
    }
    fclose(f);

    static client_state state;
    client_state_defaults(&state, true);
    state.channels = atoi(argv[2]);
    state.bitrate = atoi(argv[3]) * 1000;
    if (init_opus(&state) < 0) {
        return 1;
    }
    const int32_t frame = state.frame_size;
    const int32_t step = frame * state.channels;
    const int64_t period_ns = (int64_t)frame * 1000000000 / KL_SAMPLE_RATE;
    std::vector<float> in((size_t)step);
    uint8_t packet[1300];
    int sock = -1;
    sockaddr_in to{};
    if (argc == 5) {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)atoi(argv[4]));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long frames = 0;
    for (size_t at = 0; at + (size_t)step <= pcm.size(); at += (size_t)step) {
        for (int32_t i = 0; i < step; i++) {
            in[(size_t)i] = (float)pcm[at + (size_t)i] * (1.0f / 32768.0f);
        }
        int len =
            opus_multistream_encode_float(state.encoder, in.data(), frame, packet, 1300);
        int64_t ns = deadline.tv_nsec + period_ns;
        deadline.tv_sec += ns / 1000000000;
        deadline.tv_nsec = ns % 1000000000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (len > 0) {
            frames++;
            if (sock >= 0) {
                sendto(sock, packet, (size_t)len, 0, (const sockaddr*)&to, sizeof(to));
            }
        }
    }
    opus_multistream_encoder_destroy(state.encoder);
    printf("%ld\n", frames);
    return 0;
}
