// The sender's audio pipeline: the sample ring between the capture thread and
// the audio thread, the audio thread itself (pacing, encoding, the local
// outputs on standard output), the fan-out of each packet to the members that
// accept the stream, and the standard-input capture thread.
#include "audio.h"

#include <errno.h>
#include <opus/opus_multistream.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "capture_alsa.h"
#include "opus.h"
#include "peers.h"
#include "platform.h"
#include "protocol.h"

// The local outputs and the length prefix are written in host order, which
// must be the little-endian order that the streams carry.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

sample_ring g_ring;

// ---- Sample ring -------------------------------------------------------------

// Absolute real-time deadline (the condition variable's default clock).
static timespec ring_deadline_after_ns(int64_t ns) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t nsec = (int64_t)ts.tv_nsec + ns;
    ts.tv_sec += (time_t)(nsec / 1000000000);
    ts.tv_nsec = (long)(nsec % 1000000000);
    return ts;
}

static int32_t ring_fill_locked(const sample_ring* r) {
    return (int32_t)(r->write_count - r->read_count);
}

void ring_init(sample_ring* r, int32_t channels, int blocking) {
    memset((void*)r, 0, sizeof(*r));
    r->channels = channels;
    r->blocking = blocking ? 1 : 0;
    pthread_mutex_init(&r->lock, nullptr);
    pthread_cond_init(&r->cond, nullptr);
    r->done.store(0, std::memory_order_release);
}

void ring_destroy(sample_ring* r) {
    pthread_cond_destroy(&r->cond);
    pthread_mutex_destroy(&r->lock);
}

// Copies n samples into the storage from sample number `start` on, in at most
// two pieces (the index wraps, the counters never do).
static void ring_copy_in(sample_ring* r, int64_t start, const float* src, int32_t n) {
    int32_t at = (int32_t)(start % RING_CAPACITY);
    int32_t first = RING_CAPACITY - at < n ? RING_CAPACITY - at : n;
    memcpy(r->data + at, src, (size_t)first * sizeof(float));
    memcpy(r->data, src + first, (size_t)(n - first) * sizeof(float));
}

static void ring_copy_out(const sample_ring* r, int64_t start, float* dst, int32_t n) {
    int32_t at = (int32_t)(start % RING_CAPACITY);
    int32_t first = RING_CAPACITY - at < n ? RING_CAPACITY - at : n;
    memcpy(dst, r->data + at, (size_t)first * sizeof(float));
    memcpy(dst + first, r->data, (size_t)(n - first) * sizeof(float));
}

// Waits until `samples` are free: 1 then, 0 when done was set first. The
// done test is made only while the samples do not fit.
static int ring_wait_room_locked(sample_ring* r, int32_t samples) {
    while (RING_CAPACITY - ring_fill_locked(r) < samples) {
        if (r->done.load(std::memory_order_acquire)) {
            r->room_wanted = 0;
            return 0;
        }
        r->room_wanted = samples;
        timespec until = ring_deadline_after_ns(1000000000);
        pthread_cond_timedwait(&r->cond, &r->lock, &until);
    }
    r->room_wanted = 0;
    return 1;
}

int ring_wait_room(sample_ring* r, int32_t samples) {
    pthread_mutex_lock(&r->lock);
    int ok = ring_wait_room_locked(r, samples);
    pthread_mutex_unlock(&r->lock);
    return ok;
}

void ring_put_float(sample_ring* r, const float* src, int32_t samples) {
    KL_ASSERT("audio", samples > 0);
    KL_ASSERT("audio", r->channels > 0);
    pthread_mutex_lock(&r->lock);
    if (r->blocking) {
        if (!ring_wait_room_locked(r, samples)) {
            pthread_mutex_unlock(&r->lock);
            return;
        }
    } else {
        int32_t room = RING_CAPACITY - ring_fill_locked(r);
        if (samples > room) {
            r->read_count += samples - room;
        }
        // Only the newest RING_CAPACITY samples of an oversized put survive.
        if (samples > RING_CAPACITY) {
            r->write_count += samples - RING_CAPACITY;
            src += samples - RING_CAPACITY;
            samples = RING_CAPACITY;
        }
    }
    ring_copy_in(r, r->write_count, src, samples);
    r->write_count += samples;
    pthread_cond_signal(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

// The get proper. With a stop test, a wait that sees it true gives up and
// returns -1 without taking anything, so that a consumer asked to stop is not
// held by a producer that has gone silent without ending.
static int32_t ring_get_float_until(sample_ring* r, float* dst, int32_t samples,
                                    stop_fn stop, void* arg) {
    KL_ASSERT("audio", samples > 0);
    KL_ASSERT("audio", r->channels > 0);
    int32_t delivered = 0;
    pthread_mutex_lock(&r->lock);
    for (;;) {
        int32_t fill = ring_fill_locked(r);
        if (fill >= samples) {
            ring_copy_out(r, r->read_count, dst, samples);
            r->read_count += samples;
            // Waking a producer that still would not fit costs a context
            // switch per frame for nothing.
            if (RING_CAPACITY - ring_fill_locked(r) >= r->room_wanted) {
                pthread_cond_signal(&r->cond);
            }
            delivered = samples;
            break;
        }
        if (r->done.load(std::memory_order_acquire)) {
            delivered = fill;
            if (delivered > 0) {
                ring_copy_out(r, r->read_count, dst, delivered);
                r->read_count += delivered;
            }
            break;
        }
        if (stop != nullptr && stop(arg)) {
            pthread_mutex_unlock(&r->lock);
            return -1;
        }
        timespec until = ring_deadline_after_ns(50000000);
        pthread_cond_timedwait(&r->cond, &r->lock, &until);
    }
    pthread_mutex_unlock(&r->lock);
    return delivered / r->channels;
}

int32_t ring_get_float(sample_ring* r, float* dst, int32_t samples) {
    return ring_get_float_until(r, dst, samples, nullptr, nullptr);
}

int32_t ring_available(sample_ring* r) {
    pthread_mutex_lock(&r->lock);
    int32_t fill = ring_fill_locked(r);
    pthread_mutex_unlock(&r->lock);
    return fill;
}

void ring_drain(sample_ring* r) {
    pthread_mutex_lock(&r->lock);
    r->read_count = r->write_count;
    pthread_cond_signal(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

// The flag goes first, then the broadcast under the lock: a waiter has either
// seen the flag before it waits or is woken here.
void ring_signal_done(sample_ring* r) {
    r->done.store(1, std::memory_order_release);
    pthread_mutex_lock(&r->lock);
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

void ring_shutdown(sample_ring* r) { ring_signal_done(r); }

// ---- Stream fan-out ----------------------------------------------------------

// One recipient of one packet, copied from its peer row under the lock.
struct send_info {
    int32_t sink_id;
    int32_t src_id;
    int32_t salt;
    int32_t seq;
    sockaddr_in addr;
};

constexpr int32_t FANOUT_SNAPSHOT = 256;
// Datagrams handed to the kernel per sendmmsg call; bounds the stack used by
// the message buffers (16 x 1400 bytes).
constexpr int32_t FANOUT_BATCH = 16;

static bool fanout_is_recipient(const peer_entry* row) {
    return row->active == 1 && row->connected == 1 && !row->is_kl_send &&
           row->sink_id != 0 && row->src_id != 0 && row->salt != 0 &&
           row->format_sent == 1 && row->streaming == 1;
}

// Sends msgs[0..n) and goes on past a datagram the kernel refuses, so that
// one full buffer or unreachable peer costs only its own datagram, exactly as
// separate sends would.
static void fanout_send_batch(socket_t sock, mmsghdr* msgs, int32_t n) {
    int32_t at = 0;
    while (at < n) {
        int sent = sendmmsg(sock, msgs + at, (unsigned)(n - at), MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        at += sent > 0 ? sent : 1;
    }
}

void send_opus_to_peers(client_state* state, const uint8_t* packet, int32_t packet_len) {
    send_info infos[FANOUT_SNAPSHOT];
    int32_t count = 0;

    pthread_mutex_lock(&state->peers_lock);
    for (int32_t k = 0; k < state->peers.count && count < FANOUT_SNAPSHOT; k++) {
        peer_entry* row = &state->peers.items[k];
        if (!fanout_is_recipient(row)) {
            continue;
        }
        send_info* info = &infos[count++];
        info->sink_id = row->sink_id;
        info->src_id = row->src_id;
        info->salt = row->salt;
        info->seq = peer_seq_next(row);
        info->addr = row->addr;
    }
    pthread_mutex_unlock(&state->peers_lock);

    uint8_t bufs[FANOUT_BATCH][MAX_PACKET_SIZE];
    iovec iovs[FANOUT_BATCH];
    mmsghdr msgs[FANOUT_BATCH];
    int32_t batched = 0;
    for (int32_t i = 0; i < count; i++) {
        KL_ASSERT("audio", infos[i].sink_id != 0);
        KL_ASSERT("audio", infos[i].src_id != 0);
        int32_t len = build_data_msg(infos[i].sink_id, infos[i].src_id, infos[i].salt,
                                     infos[i].seq, packet, packet_len, bufs[batched]);
        if (len <= 0) {
            continue;
        }
        KL_ASSERT("audio", len <= MAX_PACKET_SIZE);
        iovs[batched].iov_base = bufs[batched];
        iovs[batched].iov_len = (size_t)len;
        memset(&msgs[batched], 0, sizeof(msgs[batched]));
        msgs[batched].msg_hdr.msg_name = &infos[i].addr;
        msgs[batched].msg_hdr.msg_namelen = sizeof(infos[i].addr);
        msgs[batched].msg_hdr.msg_iov = &iovs[batched];
        msgs[batched].msg_hdr.msg_iovlen = 1;
        if (++batched == FANOUT_BATCH) {
            fanout_send_batch(state->udp_sock, msgs, batched);
            batched = 0;
        }
    }
    if (batched > 0) {
        fanout_send_batch(state->udp_sock, msgs, batched);
    }
}

// ---- Standard-input capture ------------------------------------------------

// 10 ms of audio per channel: the reader converts and puts in chunks of this
// many samples per channel.
constexpr int32_t STDIN_CHUNK_FRAMES = 480;
// Chunks of room (10 ms each) the reader waits for once the ring is full.
constexpr int32_t STDIN_REFILL_CHUNKS = 10;

static bool stdin_reader_should_stop(void* arg) {
    sample_ring* r = (sample_ring*)arg;
    return g_running.load(std::memory_order_acquire) != 1 ||
           r->done.load(std::memory_order_acquire) != 0;
}

// s16le bytes to floats, s / 32768 (exact in a float). n is the sample count.
static void stdin_convert_s16le(const uint8_t* bytes, float* out, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        int16_t s = (int16_t)(uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        out[i] = (float)s * (1.0f / 32768.0f);
    }
}

// Standard input needs no binary switch on this platform: bytes pass as they
// are. A chunk cut short by end of input, a read error or a stop still goes
// into the ring with its whole samples (a trailing odd byte is dropped), so
// the end of a piped file is not lost; the audio thread pads the last frame.
void* stdin_reader_thread(void* arg) {
    sample_ring* r = (sample_ring*)arg;
    uint8_t chunk[2 * STDIN_CHUNK_FRAMES * 2];
    float samples[2 * STDIN_CHUNK_FRAMES];
    while (!stdin_reader_should_stop(r)) {
        int32_t channels = r->channels;
        if (channels < 1 || channels > 2) {
            break;
        }
        size_t want = (size_t)channels * STDIN_CHUNK_FRAMES * 2;
        // A producer faster than real time (a file) keeps the ring full. Once
        // it is, read on only when a batch of chunks fits, so that the reader
        // wakes a few times a second instead of once per frame.
        if (ring_available(r) > RING_CAPACITY - channels * STDIN_CHUNK_FRAMES &&
            !ring_wait_room(r, channels * STDIN_CHUNK_FRAMES * STDIN_REFILL_CHUNKS)) {
            break;
        }
        size_t got = read_full(0, chunk, want, stdin_reader_should_stop, r);
        int32_t n = (int32_t)(got / 2);
        if (n > 0) {
            stdin_convert_s16le(chunk, samples, n);
            ring_put_float(r, samples, n);
        }
        if (got < want) {
            break;
        }
    }
    ring_signal_done(r);
    return nullptr;
}

// ---- Audio thread ------------------------------------------------------------

// Largest packet the encoder may produce for one frame.
constexpr int32_t ENCODE_LIMIT = 1300;
// Accepted length of one record of the length-prefixed Opus stream.
constexpr int32_t PREENCODED_MAX = 4000;
constexpr int32_t PREFILL_DEVICE_MS = 100;
constexpr int32_t PREFILL_STDIN_MS = 500;

static bool audio_should_stop(void* arg) {
    return !client_running((const client_state*)arg);
}

static void audio_write_record(int fd, const uint8_t* packet, uint32_t len) {
    uint8_t prefix[4] = {(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)(len >> 16),
                         (uint8_t)(len >> 24)};
    write_all(fd, prefix, sizeof(prefix));
    write_all(fd, packet, len);
}

static void audio_stop_running(client_state* state) {
    state->running.store(false, std::memory_order_release);
}

// Pass-through of length-prefixed Opus records read from standard input. The
// end of the records ends only this loop: the sender stays in the group.
static void audio_pass_through(client_state* state) {
    fprintf(stderr, "kl-send: reading pre-encoded opus from stdin\n");
    float* scratch =
        (float*)malloc(sizeof(float) * (size_t)state->channels * OPUS_MAX_FRAME);
    if (scratch == nullptr) {
        fprintf(stderr, "kl-send: pcm buffer alloc failed\n");
        audio_stop_running(state);
        return;
    }
    uint8_t packet[PREENCODED_MAX];
    while (client_running(state)) {
        uint8_t prefix[4];
        if (read_full(0, prefix, 4, audio_should_stop, state) != 4) {
            break;
        }
        uint32_t len = (uint32_t)prefix[0] | (uint32_t)prefix[1] << 8 |
                       (uint32_t)prefix[2] << 16 | (uint32_t)prefix[3] << 24;
        if (len == 0 || len > (uint32_t)PREENCODED_MAX) {
            break;
        }
        if (read_full(0, packet, len, audio_should_stop, state) != len) {
            break;
        }
        if (state->opus_out_fd >= 0) {
            audio_write_record(state->opus_out_fd, packet, len);
        }
        if (state->pcm_out_fd >= 0 && state->decoder != nullptr) {
            int n = opus_decode_to_s16(state->decoder, packet, (int32_t)len,
                                       state->decode_buffer, scratch, state->channels);
            if (n < 1) {
                fprintf(stderr, "kl-send: opus decode failed (err=%d, pkt_len=%u)\n", n,
                        len);
            } else {
                write_all(state->pcm_out_fd, state->decode_buffer,
                          (size_t)n * (size_t)state->channels * sizeof(int16_t));
            }
        }
        send_opus_to_peers(state, packet, (int32_t)len);
    }
    free(scratch);
}

void audio_convert_channels(const float* in, int32_t in_channels, float* out,
                            int32_t out_channels, int32_t frames) {
    for (int32_t f = 0; f < frames; f++) {
        const float* src = in + (size_t)f * in_channels;
        float v;
        if (in_channels > out_channels) {
            float sum = 0.0f;
            for (int32_t c = 0; c < in_channels; c++) {
                sum += src[c];
            }
            v = sum / (float)in_channels;
        } else {
            v = src[0];
        }
        for (int32_t c = 0; c < out_channels; c++) {
            out[(size_t)f * out_channels + c] = v;
        }
    }
}

static void timespec_add_ns(timespec* t, int64_t ns) {
    int64_t nsec = (int64_t)t->tv_nsec + ns;
    t->tv_sec += (time_t)(nsec / 1000000000);
    t->tv_nsec = (long)(nsec % 1000000000);
}

// Sleeps to the frame's deadline, then moves the deadline one frame period
// on. The deadline is never reset, so after a stall the late frames go out
// 1 ms apart until the schedule is met again and no drift accumulates.
static void audio_pace(timespec* deadline, int64_t period_ns) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool late = now.tv_sec > deadline->tv_sec ||
                (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
    if (late) {
        sleep_ms(1);
    } else {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr) ==
               EINTR) {
        }
    }
    timespec_add_ns(deadline, period_ns);
}

struct audio_buffers {
    float* frame;    // frame_size x channels: the encoder's input
    float* capture;  // frame_size x capture channels, when they differ
    int16_t* pcm;    // frame_size x channels: the -o output
};

static void audio_buffers_free(audio_buffers* b) {
    free(b->frame);
    free(b->capture);
    free(b->pcm);
}

static int audio_buffers_alloc(audio_buffers* b, const client_state* state,
                               int32_t capture_channels) {
    size_t frame = (size_t)state->frame_size;
    b->frame = (float*)malloc(sizeof(float) * frame * (size_t)state->channels);
    b->capture = nullptr;
    if (capture_channels != state->channels) {
        b->capture = (float*)malloc(sizeof(float) * frame * (size_t)capture_channels);
    }
    b->pcm = (int16_t*)malloc(sizeof(int16_t) * frame * (size_t)state->channels);
    if (b->frame == nullptr || b->pcm == nullptr ||
        (capture_channels != state->channels && b->capture == nullptr)) {
        audio_buffers_free(b);
        return -1;
    }
    return 0;
}

// Encodes one stream frame into packet. Returns the packet length, or 0 when
// there is no packet to send.
static int32_t audio_encode_frame(client_state* state, const audio_buffers* b,
                                  uint8_t* packet) {
    if (state->encoder == nullptr) {
        return 0;
    }
    int32_t len = opus_multistream_encode_float(state->encoder, b->frame, state->frame_size,
                                                packet, ENCODE_LIMIT);
    if (len < 1) {
        if (state->debug) {
            fprintf(stderr, "audio: opus encode failed (%d)\n", len);
        }
        return 0;
    }
    return len;
}

// Delivers one frame: the packet to the peers first, so that its departure
// does not wait for the local copies, then the PCM copy and the record copy
// in that order on standard output.
static void audio_deliver_frame(client_state* state, audio_buffers* b,
                                const uint8_t* packet, int32_t len) {
    if (len > 0) {
        send_opus_to_peers(state, packet, len);
    }
    int32_t samples = state->frame_size * state->channels;
    if (state->pcm_out_fd >= 0) {
        float_to_s16(b->frame, b->pcm, samples);
        write_all(state->pcm_out_fd, b->pcm, sizeof(int16_t) * (size_t)samples);
    }
    if (len > 0 && state->opus_out_fd >= 0) {
        audio_write_record(state->opus_out_fd, packet, (uint32_t)len);
    }
}

// Waits until the ring holds the prefill or the source has ended. Returns
// false when a stop came first.
static bool audio_prefill(client_state* state, int32_t threshold) {
    while (state->running.load(std::memory_order_acquire)) {
        if (ring_available(&g_ring) >= threshold ||
            g_ring.done.load(std::memory_order_acquire)) {
            break;
        }
        sleep_ms(5);
        if (g_running.load(std::memory_order_acquire) != 1) {
            break;
        }
    }
    return client_running(state);
}

// Streams ring frames until the source has ended and the ring is empty (which
// clears running) or a stop.
static void audio_stream(client_state* state, audio_buffers* b, int32_t capture_channels,
                         bool paced) {
    int64_t period_ns = (int64_t)state->frame_size * 1000000000 / KL_SAMPLE_RATE;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    timespec_add_ns(&deadline, period_ns);
    float* in = b->capture != nullptr ? b->capture : b->frame;
    int32_t want = state->frame_size * capture_channels;
    while (client_running(state)) {
        int32_t frames = ring_get_float_until(&g_ring, in, want, audio_should_stop, state);
        if (frames < 0) {
            break;
        }
        if (frames == 0) {
            audio_stop_running(state);
            break;
        }
        if (frames < state->frame_size) {
            memset(in + (size_t)frames * capture_channels, 0,
                   sizeof(float) * (size_t)(state->frame_size - frames) * capture_channels);
        }
        if (b->capture != nullptr) {
            audio_convert_channels(b->capture, capture_channels, b->frame, state->channels,
                                   state->frame_size);
        }
        // Encoding ahead of the deadline keeps its varying cost out of the
        // departure times: the packet leaves as the deadline passes.
        uint8_t packet[ENCODE_LIMIT];
        int32_t len = audio_encode_frame(state, b, packet);
        if (paced) {
            audio_pace(&deadline, period_ns);
        }
        audio_deliver_frame(state, b, packet, len);
    }
}

static void audio_capture(client_state* state) {
    bool device = state->device_capture;
    bool source = device || state->stdin_input;
    int32_t capture_channels = device ? state->capture_channels : state->channels;
    audio_buffers b;
    if (audio_buffers_alloc(&b, state, capture_channels) < 0) {
        fprintf(stderr, "kl-send: pcm buffer alloc failed\n");
        audio_stop_running(state);
        return;
    }
    if (!source) {
        while (client_running(state)) {
            sleep_ms(1);
        }
        audio_buffers_free(&b);
        return;
    }

    ring_init(&g_ring, capture_channels, 1);
    pthread_t reader;
    int rc;
    if (device) {
        fprintf(stderr, "Starting ALSA capture...\n");
        rc = pthread_create(&reader, nullptr, alsa_reader_thread, state);
    } else {
        fprintf(stderr, "Starting stdin capture...\n");
        rc = pthread_create(&reader, nullptr, stdin_reader_thread, &g_ring);
    }
    if (rc != 0) {
        // Without a capture thread the stream can never start: stop the
        // sender rather than idle in the group.
        fprintf(stderr, "kl-send: cannot start capture thread: %s\n", strerror(rc));
        audio_stop_running(state);
    } else {
        int32_t prefill_ms = device ? PREFILL_DEVICE_MS : PREFILL_STDIN_MS;
        fprintf(stderr, "Prefilling audio buffer (%d ms)...\n", prefill_ms);
        if (audio_prefill(state, KL_SAMPLE_RATE / 1000 * prefill_ms * capture_channels)) {
            fprintf(stderr, "Buffer ready (%d samples), starting stream\n",
                    ring_available(&g_ring));
            audio_stream(state, &b, capture_channels, !device);
        }
        ring_shutdown(&g_ring);
        pthread_join(reader, nullptr);
    }
    ring_destroy(&g_ring);
    audio_buffers_free(&b);
}

void* audio_thread(void* arg) {
    client_state* state = (client_state*)arg;
    KL_ASSERT("audio", state->channels > 0);
    KL_ASSERT("audio", state->channels <= 2);
    while (client_running(state) && !state->group_joined.load(std::memory_order_acquire)) {
        sleep_ms(100);
    }
    if (!client_running(state)) {
        return nullptr;
    }
    if (state->pre_encoded) {
        audio_pass_through(state);
    } else {
        audio_capture(state);
    }
    return nullptr;
}
