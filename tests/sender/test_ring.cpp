// The sample ring between the capture thread and the audio thread, driven by
// real producer and consumer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The ring is large (768 KB); keep it off the test's stack.
struct ring_holder {
    std::unique_ptr<sample_ring> ring{new sample_ring()};
    ring_holder(int32_t channels, int blocking) {
        ring_init(ring.get(), channels, blocking);
    }
    ~ring_holder() { ring_destroy(ring.get()); }
    sample_ring* get() { return ring.get(); }
};

// Puts `n` samples numbered from `first` on.
void put_numbered(sample_ring* r, int64_t first, int32_t n) {
    std::vector<float> v((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        v[(size_t)i] = (float)((first + i) % 1000000);
    }
    ring_put_float(r, v.data(), n);
}

// Waits at most 5 s for the flag; a bound, not a speed check.
bool wait_for(const std::atomic<bool>& flag) {
    auto until = clock_type::now() + std::chrono::seconds(5);
    while (!flag.load() && clock_type::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return flag.load();
}

// Long enough for a wrongly returning call to have returned.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Runs `call` on a thread of its own: after `poke` and a settle it must still
// be waiting; once `release` has run it must return (within the bound).
template <class Call, class Poke, class Release>
void expect_waits_until(Call call, Poke poke, Release release) {
    std::atomic<bool> returned{false};
    std::thread t([&] {
        call();
        returned = true;
    });
    poke();
    settle();
    EXPECT_FALSE(returned.load()) << "the call returned before it was released";
    release();
    EXPECT_TRUE(wait_for(returned));
    t.join();
}

void nothing() {}

TEST(Ring, GetWaitsUntilTheLastSampleOfTheRequestArrives) {
    ring_holder h(2, 1);
    put_numbered(h.get(), 0, 959);
    int32_t frames = -1;
    std::vector<float> dst(960);
    expect_waits_until([&] { frames = ring_get_float(h.get(), dst.data(), 960); }, nothing,
                       [&] { put_numbered(h.get(), 959, 1); });
    EXPECT_EQ(frames, 480);
    for (int i = 0; i < 960; i++) {
        ASSERT_EQ(dst[(size_t)i], (float)i);
    }
    EXPECT_EQ(ring_available(h.get()), 0);
}

TEST(Ring, AfterDoneTheRemainderIsHandedOutInWholeFrames) {
    struct row {
        int32_t channels;
        int32_t held;
        int32_t request;
        int32_t frames;
    };
    const row rows[] = {
        {2, 959, 960, 479},  // the odd sample is consumed but not counted
        {1, 959, 960, 959},
        {2, 0, 960, 0},       // empty and ended: at once
        {2, 2000, 960, 480},  // a whole request is still a whole request
    };
    for (const row& t : rows) {
        ring_holder h(t.channels, 1);
        if (t.held > 0) {
            put_numbered(h.get(), 0, t.held);
        }
        ring_signal_done(h.get());
        std::vector<float> dst((size_t)t.request);
        EXPECT_EQ(ring_get_float(h.get(), dst.data(), t.request), t.frames)
            << "channels " << t.channels << " held " << t.held;
        int32_t left = t.held > t.request ? t.held - t.request : 0;
        EXPECT_EQ(ring_available(h.get()), left);
    }
}

TEST(Ring, DoneWakesAWaitingGet) {
    ring_holder h(1, 1);
    int32_t frames = -1;
    std::vector<float> dst(960);
    expect_waits_until([&] { frames = ring_get_float(h.get(), dst.data(), 960); }, nothing,
                       [&] { ring_shutdown(h.get()); });
    EXPECT_EQ(frames, 0);
}

TEST(Ring, BlockingPutWaitsForRoomAndCompletesAfterAGet) {
    ring_holder h(1, 1);
    put_numbered(h.get(), 0, 191500);
    std::vector<float> dst(500);
    expect_waits_until([&] { put_numbered(h.get(), 191500, 1000); }, nothing,
                       [&] { ASSERT_EQ(ring_get_float(h.get(), dst.data(), 500), 500); });
    EXPECT_EQ(ring_available(h.get()), RING_CAPACITY);
    EXPECT_EQ(h.get()->write_count, 192500);
}

TEST(Ring, BlockingPutReturnsWithoutStoringWhenDoneIsSet) {
    ring_holder h(1, 1);
    put_numbered(h.get(), 0, 191500);
    expect_waits_until([&] { put_numbered(h.get(), 191500, 1000); }, nothing,
                       [&] { ring_shutdown(h.get()); });
    EXPECT_EQ(h.get()->write_count, 191500);
    EXPECT_EQ(ring_available(h.get()), 191500);
    // A put that fits is still stored after the end.
    put_numbered(h.get(), 191500, 500);
    EXPECT_EQ(ring_available(h.get()), 192000);
}

// A producer that waits for room for a batch is not woken by gets that free
// less than that, and is released by the one that completes it, or by done.
TEST(Ring, WaitForRoomReturnsOnceTheBatchFitsOrDone) {
    ring_holder h(1, 1);
    put_numbered(h.get(), 0, RING_CAPACITY);
    int result = -1;
    std::vector<float> dst(8640);
    // 960 free samples are not room for 9600; 9600 are.
    expect_waits_until([&] { result = ring_wait_room(h.get(), 9600); },
                       [&] { ASSERT_EQ(ring_get_float(h.get(), dst.data(), 960), 960); },
                       [&] { ASSERT_EQ(ring_get_float(h.get(), dst.data(), 8640), 8640); });
    EXPECT_EQ(result, 1);

    put_numbered(h.get(), RING_CAPACITY, 9600);
    expect_waits_until([&] { result = ring_wait_room(h.get(), 9600); }, nothing,
                       [&] { ring_shutdown(h.get()); });
    EXPECT_EQ(result, 0);
}

TEST(Ring, NonBlockingPutDropsTheOldest) {
    ring_holder h(1, 0);
    put_numbered(h.get(), 0, 191500);
    put_numbered(h.get(), 191500, 1000);
    EXPECT_EQ(h.get()->read_count, 500);
    EXPECT_EQ(h.get()->write_count, 192500);
    EXPECT_EQ(ring_available(h.get()), RING_CAPACITY);
    std::vector<float> dst(4);
    ASSERT_EQ(ring_get_float(h.get(), dst.data(), 4), 4);
    EXPECT_EQ(dst[0], 500.0f);
    EXPECT_EQ(dst[3], 503.0f);
}

// Counters grow past several multiples of the capacity; only the index
// wraps, and every get returns the samples in the order they were put. Chunk
// sizes that do not divide the capacity make gets straddle the end of data.
TEST(Ring, CountersCrossingTheCapacityKeepTheOrder) {
    struct row {
        int32_t put_chunk;
        int32_t get_chunk;
    };
    const row rows[] = {{960, 1920}, {1000, 777}, {191999, 191999}};
    for (const row& t : rows) {
        ring_holder h(1, 1);
        int64_t put = 0;
        int64_t got = 0;
        std::vector<float> dst((size_t)t.get_chunk);
        while (got < 3 * (int64_t)RING_CAPACITY + 12345) {
            while (ring_available(h.get()) < t.get_chunk) {
                put_numbered(h.get(), put, t.put_chunk);
                put += t.put_chunk;
            }
            ASSERT_EQ(ring_get_float(h.get(), dst.data(), t.get_chunk), t.get_chunk);
            for (int32_t i = 0; i < t.get_chunk; i++) {
                ASSERT_EQ(dst[(size_t)i], (float)((got + i) % 1000000))
                    << "put " << t.put_chunk << " get " << t.get_chunk << " at " << got + i;
            }
            got += t.get_chunk;
        }
        EXPECT_EQ(h.get()->read_count, got);
        EXPECT_EQ(h.get()->write_count, put);
    }
}

// The capture thread's pattern: 10 ms chunks from a producer far faster than
// the consumer, which takes 20 ms stereo frames until the end. Nothing is
// lost and the order holds across many wraps.
TEST(Ring, FastProducerAndConsumerThreadsLoseNothing) {
    ring_holder h(2, 1);
    const int64_t total = 5 * (int64_t)RING_CAPACITY + 700;  // ends mid-frame
    std::thread producer([&] {
        int64_t put = 0;
        while (put < total) {
            int32_t n = total - put < 960 ? (int32_t)(total - put) : 960;
            put_numbered(h.get(), put, n);
            put += n;
        }
        ring_signal_done(h.get());
    });
    std::vector<float> dst(1920);
    int64_t got = 0;
    bool ordered = true;
    auto until = clock_type::now() + std::chrono::seconds(30);
    for (;;) {
        int32_t frames = ring_get_float(h.get(), dst.data(), 1920);
        int32_t samples = frames * 2;
        for (int32_t i = 0; i < samples && ordered; i++) {
            ordered = dst[(size_t)i] == (float)((got + i) % 1000000);
        }
        got += samples;
        if (frames < 960 || clock_type::now() > until) {
            break;
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(got, total);
    EXPECT_EQ(ring_available(h.get()), 0);
}

TEST(Ring, DrainDiscardsEverythingHeld) {
    ring_holder h(2, 1);
    put_numbered(h.get(), 0, 5000);
    ring_drain(h.get());
    EXPECT_EQ(ring_available(h.get()), 0);
    put_numbered(h.get(), 5000, 2);
    float dst[2];
    ASSERT_EQ(ring_get_float(h.get(), dst, 2), 1);
    EXPECT_EQ(dst[0], 5000.0f);
}

}  // namespace
