// The Ogg/Opus writer: the pages it writes to a memory stream are parsed
// back and checked against RFC 3533 page layout and the RFC 7845 headers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "options.h"
#include "output.h"

namespace {

struct page {
    uint8_t flags;  // 1 continued, 2 beginning of stream, 4 end of stream
    int64_t granule;
    uint32_t serial;
    std::vector<std::vector<uint8_t>> packets;  // packets completed on this page
};

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
           (uint32_t)p[3] << 24;
}

// Splits a byte stream into pages and packets; fails the test on a page that
// does not parse or a packet left open at the end.
std::vector<page> parse_pages(const std::vector<uint8_t>& data) {
    std::vector<page> pages;
    std::vector<uint8_t> partial;
    size_t pos = 0;
    while (pos < data.size()) {
        EXPECT_GE(data.size() - pos, 27u);
        if (data.size() - pos < 27 || memcmp(&data[pos], "OggS", 4) != 0) {
            ADD_FAILURE() << "no page at offset " << pos;
            return pages;
        }
        const uint8_t* h = &data[pos];
        page pg;
        pg.flags = h[5];
        pg.granule = (int64_t)((uint64_t)le32(h + 6) | (uint64_t)le32(h + 10) << 32);
        pg.serial = le32(h + 14);
        int nsegs = h[26];
        size_t body = pos + 27 + (size_t)nsegs;
        for (int i = 0; i < nsegs; i++) {
            int lace = h[27 + i];
            partial.insert(partial.end(), &data[body], &data[body] + lace);
            body += (size_t)lace;
            if (lace < 255) {
                pg.packets.push_back(partial);
                partial.clear();
            }
        }
        pos = body;
        pages.push_back(pg);
    }
    EXPECT_TRUE(partial.empty()) << "a packet was left open";
    return pages;
}

// An output captured in memory.
struct mem_out {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);

    ~mem_out() {
        if (f != nullptr) {
            fclose(f);
        }
        free(buf);
    }
    std::vector<uint8_t> bytes() {
        fflush(f);
        return std::vector<uint8_t>(buf, buf + len);
    }
};

// A packet of one 20 ms CELT frame (TOC config 31, code 0: 960 samples at
// 48 kHz) whose payload bytes carry its index, so order can be checked.
std::vector<uint8_t> opus_packet_20ms(int index, size_t len = 40) {
    std::vector<uint8_t> p(len, (uint8_t)index);
    p[0] = 0xF8;
    if (len > 2) {
        p[1] = (uint8_t)(index >> 8);
    }
    return p;
}

TEST(OggWriter, HeadersStandAloneOnTheirPages) {
    struct row {
        int channels;
        bool joint;
        size_t head_len;
        int family, streams, coupled;
    };
    const row rows[] = {
        {1, false, 19, 0, -1, -1},
        {1, true, 19, 0, -1, -1},  // joint stereo means nothing for one channel
        {2, false, 23, 1, 2, 0},
        {2, true, 23, 1, 1, 1},
        {5, false, 23, 1, 2, 0},  // more than two channels is written as two
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.channels << " ch, joint " << r.joint);
        mem_out out;
        ogg_writer* w = new ogg_writer();
        ASSERT_EQ(ogg_writer_init(w, r.channels, r.joint, KL_REC_VENDOR, out.f), 0);
        std::vector<page> pages = parse_pages(out.bytes());
        ASSERT_EQ(pages.size(), 2u);

        ASSERT_EQ(pages[0].packets.size(), 1u);
        EXPECT_EQ(pages[0].flags, 2);  // beginning of stream
        EXPECT_EQ(pages[0].granule, 0);
        const std::vector<uint8_t>& head = pages[0].packets[0];
        ASSERT_EQ(head.size(), r.head_len);
        EXPECT_EQ(memcmp(head.data(), "OpusHead", 8), 0);
        EXPECT_EQ(head[8], 1);
        EXPECT_EQ(head[9], r.channels >= 2 ? 2 : 1);
        EXPECT_EQ(head[10] | head[11] << 8, 312);
        EXPECT_EQ(le32(&head[12]), 48000u);
        EXPECT_EQ(head[16] | head[17] << 8, 0);
        EXPECT_EQ(head[18], r.family);
        if (r.head_len == 23) {
            EXPECT_EQ(head[19], r.streams);
            EXPECT_EQ(head[20], r.coupled);
            EXPECT_EQ(head[21], 0);
            EXPECT_EQ(head[22], 1);
        }

        ASSERT_EQ(pages[1].packets.size(), 1u);
        EXPECT_EQ(pages[1].flags, 0);
        EXPECT_EQ(pages[1].granule, 0);
        EXPECT_EQ(pages[1].serial, pages[0].serial);
        const uint8_t tags[] = "OpusTags\x14\0\0\0kl-rec 1.2r1-windows\0\0\0\0";
        EXPECT_EQ(pages[1].packets[0], std::vector<uint8_t>(tags, tags + 36));

        ogg_writer_finish(w, out.f);
        delete w;
    }
}

TEST(OggWriter, FinishMarksTheHeldBackPacket) {
    mem_out out;
    ogg_writer* w = new ogg_writer();
    ASSERT_EQ(ogg_writer_init(w, 1, false, KL_REC_VENDOR, out.f), 0);
    std::vector<uint8_t> p = opus_packet_20ms(7);
    ASSERT_EQ(ogg_writer_packet(w, nullptr, 0, out.f), 0);  // empty: ignored
    ASSERT_EQ(ogg_writer_packet(w, p.data(), (int32_t)p.size(), out.f), 0);
    // Held back: nothing beyond the two header pages yet.
    EXPECT_EQ(parse_pages(out.bytes()).size(), 2u);
    ASSERT_EQ(ogg_writer_finish(w, out.f), 0);

    std::vector<page> pages = parse_pages(out.bytes());
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].flags, 4);  // end of stream
    EXPECT_EQ(pages[2].granule, 1272);
    ASSERT_EQ(pages[2].packets.size(), 1u);
    EXPECT_EQ(pages[2].packets[0], p);
    delete w;
}

TEST(OggWriter, PagesSpanAtMostOneSecondAndKeepEveryPacketInOrder) {
    const int count = 260;  // over 255, so libogg's own page completion runs too
    mem_out out;
    ogg_writer* w = new ogg_writer();
    ASSERT_EQ(ogg_writer_init(w, 2, false, KL_REC_VENDOR, out.f), 0);
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> p = opus_packet_20ms(i);
        ASSERT_EQ(ogg_writer_packet(w, p.data(), (int32_t)p.size(), out.f), 0);
    }
    ASSERT_EQ(ogg_writer_finish(w, out.f), 0);

    std::vector<page> pages = parse_pages(out.bytes());
    ASSERT_GT(pages.size(), 3u);
    int64_t prev = 312;
    int seen = 0;
    for (size_t i = 2; i < pages.size(); i++) {
        SCOPED_TRACE(testing::Message() << "page " << i);
        EXPECT_GT(pages[i].granule, prev);
        EXPECT_LE(pages[i].granule - prev, 48000);
        EXPECT_EQ(pages[i].flags, i + 1 == pages.size() ? 4 : 0);
        for (const std::vector<uint8_t>& p : pages[i].packets) {
            EXPECT_EQ(p, opus_packet_20ms(seen));
            seen++;
        }
        EXPECT_EQ(pages[i].granule, 312 + 960LL * seen);
        prev = pages[i].granule;
    }
    EXPECT_EQ(seen, count);
    EXPECT_EQ(pages.back().granule, 312 + 960LL * count);
    delete w;
}

TEST(OggWriter, OversizedAndUnreadablePacketsKeepTheTimeline) {
    mem_out out;
    ogg_writer* w = new ogg_writer();
    ASSERT_EQ(ogg_writer_init(w, 1, false, KL_REC_VENDOR, out.f), 0);
    std::vector<uint8_t> a = opus_packet_20ms(1);
    std::vector<uint8_t> big = opus_packet_20ms(2, 5000);  // dropped, its time counted
    std::vector<uint8_t> bad = {0x03};                     // code 3 without a count byte
    std::vector<uint8_t> b = opus_packet_20ms(3);
    for (const std::vector<uint8_t>* p : {&a, &big, &bad, &b}) {
        ASSERT_EQ(ogg_writer_packet(w, p->data(), (int32_t)p->size(), out.f), 0);
    }
    ASSERT_EQ(ogg_writer_finish(w, out.f), 0);

    std::vector<page> pages = parse_pages(out.bytes());
    std::vector<std::vector<uint8_t>> audio;
    for (size_t i = 2; i < pages.size(); i++) {
        audio.insert(audio.end(), pages[i].packets.begin(), pages[i].packets.end());
    }
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0], a);
    EXPECT_EQ(audio[1], bad);
    EXPECT_EQ(audio[2], b);
    EXPECT_EQ(pages.back().granule, 312 + 3 * 960);
    delete w;
}

TEST(OggWriter, NothingWrittenWithoutInitAndWriteFailuresReported) {
    mem_out out;
    ogg_writer* w = new ogg_writer();
    EXPECT_EQ(ogg_writer_finish(w, out.f), 0);
    EXPECT_TRUE(out.bytes().empty());

    // A full device makes the first page's flush fail.
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(ogg_writer_init(w, 1, false, KL_REC_VENDOR, full), -1);
    EXPECT_EQ(w->initialized, 0);
    fclose(full);

    // Failures after the headers surface from packet and finish.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_EQ(ogg_writer_init(w, 1, false, KL_REC_VENDOR, f), 0);
    fclose(f);
    free(buf);
    full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    int rc = 0;
    for (int i = 0; i < 60 && rc == 0; i++) {
        std::vector<uint8_t> p = opus_packet_20ms(i);
        rc = ogg_writer_packet(w, p.data(), (int32_t)p.size(), full);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ogg_writer_finish(w, full), -1);
    fclose(full);
    delete w;
}

}  // namespace
