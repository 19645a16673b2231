// OSC primitives, SLIP framing, server and peer messages, address discovery.
#include "protocol.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/helpers.h"

namespace {

// Lays out test messages item by item with the writers under test (whose
// bytes are pinned by the literal vectors below).
struct osc_msg {
    // Bytes of the message so far; each builder call appends one padded item.
    bytes data;
    // Scratch space that one writer fills before put copies it out. Every item must fit in 512
    // bytes; the longest used below is a 70-character string, 72 bytes padded.
    uint8_t tmp[512];

    osc_msg& str(const char* s) {
        return put(osc_write_string(tmp, s));
    }
    osc_msg& i32(int32_t v) {
        return put(osc_write_int32(tmp, v));
    }
    osc_msg& i64(int64_t v) {
        return put(osc_write_int64(tmp, v));
    }
    // Appends the first n bytes of tmp, n being the padded size the writer returned, and returns
    // *this so calls chain as str(...).i32(...).
    osc_msg& put(int32_t n) {
        data.insert(data.end(), tmp, tmp + n);
        return *this;
    }
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// ---- OSC primitives -------------------------------------------------------

TEST(OscWrite, ItemsAreBigEndianAndZeroPadded) {
    struct row {
        const char* what;
        std::function<int32_t(uint8_t*)> write;
        bytes expected;
    };
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    // Worked sizes: "abc" takes 3 characters plus NUL, which is 4 bytes. "abcd" needs 5 and pads
    // to 8. A blob is a 4-byte big-endian length, the bytes, then zero padding: 4 + 5 + 3 = 12.
    const row rows[] = {
        {"empty string", [](uint8_t* d) { return osc_write_string(d, ""); }, wire("\0\0\0\0")},
        {"abc", [](uint8_t* d) { return osc_write_string(d, "abc"); }, wire("abc\0")},
        {"abcd", [](uint8_t* d) { return osc_write_string(d, "abcd"); }, wire("abcd\0\0\0\0")},
        {"int32 -2", [](uint8_t* d) { return osc_write_int32(d, -2); }, wire("\xff\xff\xff\xfe")},
        {"int64", [](uint8_t* d) { return osc_write_int64(d, 0x0102030405060708LL); },
         wire("\x01\x02\x03\x04\x05\x06\x07\x08")},
        {"int64 min+1",
         [](uint8_t* d) { return osc_write_int64(d, -9223372036854775807LL); },
         wire("\x80\0\0\0\0\0\0\x01")},
        {"double 48000", [](uint8_t* d) { return osc_write_double(d, 48000.0); },
         wire("\x40\xe7\x70\0\0\0\0\0")},
        {"blob 0", [](uint8_t* d) { return osc_write_blob(d, nullptr, 0); }, wire("\0\0\0\0")},
        {"blob 5", [&](uint8_t* d) { return osc_write_blob(d, five, 5); },
         wire("\0\0\0\x05\x01\x02\x03\x04\x05\0\0\0")},
    };
    // Each writer gets a 32-byte buffer filled with 0xEE. The largest item here is 12 bytes, so
    // buf[n] always lies inside the buffer, and finding it still 0xEE shows nothing was written
    // past the returned size.
    for (const row& r : rows) {
        uint8_t buf[32];
        memset(buf, 0xEE, sizeof(buf));
        int32_t n = r.write(buf);
        EXPECT_EQ(bytes(buf, buf + n), r.expected) << r.what;
        EXPECT_EQ(buf[n], 0xEE) << r.what << ": wrote past its size";
    }
    // osc_pad4 rounds up to a multiple of four: 0 stays 0, 5 becomes 8 and 8 stays 8.
    EXPECT_EQ(osc_pad4(0), 0u);
    EXPECT_EQ(osc_pad4(5), 8u);
    EXPECT_EQ(osc_pad4(8), 8u);
}

TEST(OscRead, StringCases) {
    struct row {
        const char* what;
        bytes input;
        int32_t cap;
        int32_t expected;
        std::string text;
    };
    // A 40-character string plus NUL is 41 bytes, zero-padded to 44. That is the size the reader
    // must report even when it copies less.
    const std::string forty = repeat('x', 40);
    bytes long_string(forty.begin(), forty.end());
    long_string.resize(44, 0);
    // The result is the padded size consumed, or -1 when no NUL is found. The output holds at most
    // cap - 1 characters plus NUL, so 40 characters at cap 32 give 31. A refusal still leaves an
    // empty string in the output. With "abcd\0" the reported size is 8 although only 5 bytes are
    // given.
    const row rows[] = {
        {"40 chars, cap 32", long_string, 32, 44, repeat('x', 31)},
        {"no NUL at the end", wire("abc"), 32, -1, ""},
        {"empty string", wire("\0\0\0\0"), 32, 4, ""},
        {"cap 1", wire("abc\0"), 1, 4, ""},
        {"exact fit", wire("abc\0"), 4, 4, "abc"},
        {"cut by one", wire("abcd\0\0\0\0"), 4, 8, "abc"},
        {"NUL is the last byte", wire("abcd\0"), 32, 8, "abcd"},
        {"nothing left", bytes(), 32, -1, ""},
    };
    for (const row& r : rows) {
        // The input is copied into a heap block of exactly its size, so a read past the end falls
        // outside the allocation where a sanitizer sees it. An empty input gets a zero-length
        // block and the copy is skipped.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[r.input.size()]);
        if (!r.input.empty()) {
            memcpy(exact.get(), r.input.data(), r.input.size());
        }
        char out[64];
        // Filling out with '#' makes a missing terminator or a stray write show up in the string
        // compared below.
        memset(out, '#', sizeof(out));
        EXPECT_EQ(osc_read_string(exact.get(), (int32_t)r.input.size(), out, r.cap), r.expected)
            << r.what;
        EXPECT_EQ(std::string(out), r.text) << r.what;
    }
    // A zero capacity must leave the output alone.
    char sentinel = '#';
    // With cap 0 the string is still measured ("ab" plus NUL pads to 4), but nothing is stored,
    // not even a NUL.
    EXPECT_EQ(osc_read_string((const uint8_t*)"ab\0\0", 4, &sentinel, 0), 4);
    EXPECT_EQ(sentinel, '#');
}

TEST(OscRead, Numbers) {
    // Reads are big-endian and signed. 0x80...01 is INT64_MIN + 1, all ones except the last bit is
    // -2, and 0x0000052d is 1325.
    EXPECT_EQ(osc_read_int64((const uint8_t*)"\x80\0\0\0\0\0\0\x01"), -9223372036854775807LL);
    EXPECT_EQ(osc_read_int64((const uint8_t*)"\xff\xff\xff\xff\xff\xff\xff\xfe"), -2);
    EXPECT_EQ(osc_read_int32((const uint8_t*)"\x80\0\0\0"), INT32_MIN);
    EXPECT_EQ(osc_read_int32((const uint8_t*)"\0\0\x05\x2d"), 1325);
}

TEST(OscRead, HeaderOffsets) {
    // "/aoo/client/login" is 17 characters, 18 with NUL, padded to 20. ",i" pads to 4, so the
    // argument starts at offset 24, the value the header reader returns.
    bytes m = osc_msg().str("/aoo/client/login").str(",i").i32(1).data;
    char addr[64];
    char tags[4];
    EXPECT_EQ(osc_read_header(m.data(), (int32_t)m.size(), addr, sizeof(addr), tags,
                              sizeof(tags)),
              24);
    EXPECT_STREQ(addr, "/aoo/client/login");
    EXPECT_STREQ(tags, ",i");
    // Null output buffers with zero capacity are accepted; the header is only skipped, and the
    // offset is still 24.
    EXPECT_EQ(osc_read_header(m.data(), (int32_t)m.size(), nullptr, 0, nullptr, 0), 24);
    // Three bytes hold no complete address. Twenty bytes end right after the address, so both are
    // refused for lack of type tags.
    EXPECT_EQ(osc_read_header(m.data(), 3, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(osc_read_header(m.data(), 20, nullptr, 0, nullptr, 0), -1);  // no tags
}

TEST(OscAddrNumber, ReadsLikeAtoi) {
    struct row {
        const char* addr;
        const char* prefix;
        int32_t expected;
    };
    // The text after the prefix is read the way atoi reads it. An empty field gives 0, a sign is
    // taken ("-5"; "+9x" gives 9), digits stop at the first other character, and an address
    // shorter than the prefix gives 0.
    const row rows[] = {
        {"/aoo/sink/12/data", "/aoo/sink/", 12},
        {"/aoo/sink/-5/format", "/aoo/sink/", -5},
        {"/aoo/sink//data", "/aoo/sink/", 0},
        {"/aoo/src/7/invite", "/aoo/src/", 7},
        {"/aoo/src/+9x", "/aoo/src/", 9},
        {"/aoo", "/aoo/src/", 0},
        {"/aoo/src/2147483647/invite", "/aoo/src/", 2147483647},
    };
    for (const row& r : rows) {
        EXPECT_EQ(osc_addr_number(r.addr, r.prefix), r.expected) << r.addr;
    }
}

TEST(NtpTime, ConversionAndWrap) {
    struct row {
        const char* what;
        int64_t ticks;
        uint64_t expected;
    };
    const int64_t wrap_sec = 2085978496;  // 2036-02-07 06:28:16 UTC
    // Ticks are 100 ns units, 10,000,000 per second. The upper 32 bits count seconds from 1900, so
    // the 1970 epoch is 2208988800 = 0x83AA7E80 seconds, and half a second is 0x80000000 in the
    // lower 32 bits. wrap_sec + 2208988800 is exactly 2^32, so the seconds field rolls over to 0.
    const row rows[] = {
        {"epoch 1970", 0, 0x83AA7E8000000000ULL},
        {"half a second", 5000000, 0x83AA7E8080000000ULL},
        {"wrap", wrap_sec * 10000000LL, 0},
        {"last tick before wrap", wrap_sec * 10000000LL - 1, 0xFFFFFFFFFFFFFE52ULL},
        {"second after wrap", (wrap_sec + 1) * 10000000LL, 0x100000000ULL},
    };
    // One tick is 2^32 / 10^7, about 429.5 fraction units, and the result is truncated. So
    // 9,999,999 ticks give 0xFFFFFE52, which is 430 short of 2^32.
    for (const row& r : rows) {
        EXPECT_EQ(ntp_from_unix_ticks(r.ticks), r.expected) << r.what;
    }
    // The live clock is compared on its seconds field only, with both sides cut to 32 bits. The
    // unsigned difference lets the clock run 0 to 2 seconds ahead; a value behind wraps to a huge
    // number and fails.
    uint32_t expected_sec = (uint32_t)((int64_t)time(nullptr) + 2208988800LL);
    uint32_t got_sec = (uint32_t)(get_ntp_time() >> 32);
    EXPECT_LE(got_sec - expected_sec, 2u);
}

// ---- SLIP -------------------------------------------------------------------

std::vector<bytes> slip_feed(slip_decoder* dec, const bytes& stream) {
    std::vector<bytes> frames;
    for (uint8_t b : stream) {
        const uint8_t* frame = nullptr;
        int32_t len = 0;
        // slip_decode_byte returns 1 when a byte completes a frame and sets frame and len to it;
        // the bytes are copied into the result at once.
        if (slip_decode_byte(dec, b, &frame, &len) == 1) {
            frames.emplace_back(frame, frame + len);
        }
    }
    return frames;
}

TEST(Slip, EncodeEscapesAndDecodesBack) {
    // The message holds both special bytes. END (0xC0) is sent as ESC 0xDC and ESC (0xDB) as ESC
    // 0xDD, and the frame is wrapped in END on both sides, so 5 bytes become 9.
    const bytes msg = wire("\x01\xc0\x02\xdb\x03");
    uint8_t frame[16];
    int32_t n = slip_encode(msg.data(), (int32_t)msg.size(), frame, sizeof(frame));
    EXPECT_EQ(bytes(frame, frame + n), wire("\xc0\x01\xdb\xdc\x02\xdb\xdd\x03\xc0"));
    slip_decoder dec;
    slip_decoder_init(&dec);
    std::vector<bytes> frames = slip_feed(&dec, bytes(frame, frame + n));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], msg);
}

TEST(Slip, EncodeCapacity) {
    const bytes msg = wire("ab\xc0");  // needs 1 + 2 + 2 + 1 = 6 bytes
    uint8_t frame[8];
    // Capacity 6 fits exactly. Capacity 5 leaves no room for the closing END. Capacity 4 ends
    // between ESC and 0xDC, which is refused rather than writing half an escape pair.
    EXPECT_EQ(slip_encode(msg.data(), 3, frame, 6), 6);
    EXPECT_EQ(slip_encode(msg.data(), 3, frame, 5), -1);
    EXPECT_EQ(slip_encode(msg.data(), 3, frame, 4), -1);  // escape pair split
    // An empty message still needs two ENDs, so capacity 0 is refused and capacity 2 gives C0 C0.
    EXPECT_EQ(slip_encode(msg.data(), 0, frame, 0), -1);
    EXPECT_EQ(slip_encode(msg.data(), 0, frame, 2), 2);
    EXPECT_EQ(bytes(frame, frame + 2), wire("\xc0\xc0"));
}

TEST(Slip, DecodeStreams) {
    struct row {
        const char* what;
        std::vector<bytes> reads;  // fed one after the other to one decoder
        std::vector<bytes> frames;
    };
    // Empty frames between consecutive ENDs are never reported. An ESC right before END is dropped
    // and END still closes the frame, so the 0xDC after it is a plain byte of the next frame. An
    // ESC before any byte other than 0xDC or 0xDD yields that byte. Bytes before the first END
    // form a frame of their own.
    const row rows[] = {
        {"only ENDs", {wire("\xc0\xc0\xc0")}, {}},
        {"one byte", {wire("\xc0\x41\xc0")}, {wire("\x41")}},
        {"two frames in a read", {wire("\xc0m1\xc0\xc0m2\xc0")}, {wire("m1"), wire("m2")}},
        {"split frame", {wire("\xc0hel"), wire("lo\xc0")}, {wire("hello")}},
        {"ESC before END is dropped", {wire("\xc0\x41\xdb\xc0\xdc\xc0")},
         {wire("\x41"), wire("\xdc")}},
        {"unknown escape stands for itself", {wire("\xc0\xdb\x41\xc0")}, {wire("\x41")}},
        {"no leading END", {wire("xy\xc0")}, {wire("xy")}},
    };
    for (const row& r : rows) {
        // Each row gets a fresh decoder. Within a row its state carries over between reads, which
        // is what joins "hel" and "lo" into one frame.
        slip_decoder dec;
        slip_decoder_init(&dec);
        std::vector<bytes> frames;
        for (const bytes& read : r.reads) {
            std::vector<bytes> got = slip_feed(&dec, read);
            frames.insert(frames.end(), got.begin(), got.end());
        }
        EXPECT_EQ(frames, r.frames) << r.what;
    }
}

TEST(Slip, LongFrameIsCutAndTheNextOneIsWhole) {
    bytes stream(1, SLIP_END);
    // i % 191 runs from 0 to 190, below both 0xC0 and 0xDB, so the 3000 bytes need no escaping and
    // form one long frame.
    for (int i = 0; i < 3000; i++) {
        stream.push_back((uint8_t)(i % 191));  // never END or ESC
    }
    stream.push_back(SLIP_END);
    bytes next = wire("next\xc0");
    stream.insert(stream.end(), next.begin(), next.end());
    slip_decoder dec;
    slip_decoder_init(&dec);
    std::vector<bytes> frames = slip_feed(&dec, stream);
    ASSERT_EQ(frames.size(), 2u);
    // Only the first 2048 bytes of the oversized frame are reported, and nothing else from it
    // appears. The frame after the next END comes out whole.
    EXPECT_EQ(frames[0], bytes(stream.begin() + 1, stream.begin() + 1 + 2048));
    EXPECT_EQ(frames[1], wire("next"));
}

// Everything that is already readable on fd, waiting at most 2 s for more.
bytes read_available(int fd, size_t expected) {
    bytes got;
    uint8_t buf[8192];
    // Stops once the expected bytes have arrived. At most 100 reads are tried, and a timeout, end
    // of stream or error ends the loop early with what was read.
    for (int i = 0; i < 100 && got.size() < expected; i++) {
        if (wait_readable(fd, 2000) != 1) {
            break;
        }
        // recv takes whatever is queued, up to 8192 bytes, without blocking.
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

TEST(Slip, SendOverStream) {
    int sv[2];
    // A Unix stream socket pair gives send_tcp_slip a connected stream whose bytes the test reads
    // back from the other end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bytes big(4095, 'a');
    // 'a' needs no escaping, so framing adds just two ENDs. 4094 bytes make a 4096-byte frame,
    // which is accepted; 4095 would make 4097 and is refused with -1 before anything is written,
    // as the non-blocking probe shows.
    EXPECT_EQ(send_tcp_slip(sv[0], big.data(), 4095), -1);
    uint8_t probe;
    EXPECT_LT(recv(sv[1], &probe, 1, MSG_DONTWAIT), 0) << "a refused frame sent bytes";

    // The return value is the frame size on the wire, not the payload size.
    EXPECT_EQ(send_tcp_slip(sv[0], big.data(), 4094), 4096);
    bytes got = read_available(sv[1], 4096);
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_EQ(got.front(), SLIP_END);
    EXPECT_EQ(got.back(), SLIP_END);

    // An empty payload still sends the two-byte frame C0 C0.
    EXPECT_EQ(send_tcp_slip(sv[0], big.data(), 0), 2);
    EXPECT_EQ(read_available(sv[1], 2), wire("\xc0\xc0"));

    close(sv[1]);
    // Once the reading end is closed, the send reports -1.
    EXPECT_EQ(send_tcp_slip(sv[0], big.data(), 10), -1);  // peer gone
    close(sv[0]);
}

// ---- Server messages --------------------------------------------------------

TEST(ServerMessages, BuildersGiveTheWireBytes) {
    // The builders read nickname, addresses, ports, token and group name from the client_state.
    // The group name "quoral" and the 32-character string in the expected bytes are not set in
    // this test.
    state_fixture f;
    client_state* s = f.state;
    snprintf(s->nickname, sizeof(s->nickname), "klsend");
    snprintf(s->public_ip, sizeof(s->public_ip), "192.168.1.2");
    s->public_port = 5000;
    s->local_port = 40000;
    // The token has its top bit set, so it is negative as int64. It must still come out as its
    // eight raw bytes, 80 00 00 01 00 00 00 02.
    s->token = (int64_t)0x8000000100000002ULL;
    // 276 bytes is the largest login message, as computed in LargestSizes.
    uint8_t buf[276];

    // Sizes: address 20, tags ",sssisih" 12, "klsend" 8, the 32-character string 36, address 12,
    // port 5000 (0x1388) 4, address 12, port 40000 (0x9c40) 4, token 8, for 116 in all. The same
    // address string appears twice, first followed by public_port, then by local_port.
    const bytes login = wire(
        "/aoo/server/login\0\0\0"
        ",sssisih\0\0\0\0"
        "klsend\0\0"
        "D41D8CD98F00B204E9800998ECF8427E\0\0\0\0"
        "192.168.1.2\0"
        "\0\0\x13\x88"
        "192.168.1.2\0"
        "\0\0\x9c\x40"
        "\x80\0\0\x01\0\0\0\x02");
    ASSERT_EQ(login.size(), 116u);
    int32_t n = build_login_msg(s, buf);
    EXPECT_EQ(bytes(buf, buf + n), login);

    // ",ssF" ends with the OSC false tag, which carries no argument bytes, so the message ends
    // after the two strings.
    const bytes join = wire(
        "/aoo/server/group/join\0\0"
        ",ssF\0\0\0\0"
        "quoral\0\0"
        "D41D8CD98F00B204E9800998ECF8427E\0\0\0\0");
    n = build_group_join_msg(s, buf);
    EXPECT_EQ(bytes(buf, buf + n), join);

    // The leave message carries only the group name.
    n = build_group_leave_msg(s, buf);
    EXPECT_EQ(bytes(buf, buf + n), wire("/aoo/server/group/leave\0,s\0\0quoral\0\0"));
}

TEST(ServerMessages, LargestSizes) {
    state_fixture f;
    client_state* s = f.state;
    // 63 characters is the most a 64-byte field holds; each such string takes 64 bytes on the
    // wire.
    snprintf(s->nickname, sizeof(s->nickname), "%s", repeat('n', 63).c_str());
    snprintf(s->public_ip, sizeof(s->public_ip), "%s", repeat('1', 63).c_str());
    snprintf(s->group_name, sizeof(s->group_name), "%s", repeat('g', 63).c_str());
    uint8_t buf[300];
    // Login: 20 + 12 + 64 + 36 + 64 + 4 + 64 + 4 + 8 = 276. Join: 24 + 8 + 64 + 36 = 132. Leave:
    // 24 + 4 + 64 = 92.
    EXPECT_EQ(build_login_msg(s, buf), 276);
    EXPECT_EQ(build_group_join_msg(s, buf), 132);
    EXPECT_EQ(build_group_leave_msg(s, buf), 92);
}

// Lays out a peer-join notice as group, nickname, address, port, a second address, the same port
// again, then token. The type tags are passed in so rows can make them disagree with the
// arguments.
bytes peer_join_notice(const char* tags, const char* nick, const char* ip, int32_t port,
                       int64_t token) {
    osc_msg m;
    m.str("/aoo/client/peer/join").str(tags).str("quoral").str(nick).str(ip).i32(port);
    m.str("10.0.0.1").i32(port).i64(token);
    return m.data;
}

TEST(ServerMessages, PeerJoinNotices) {
    struct row {
        const char* what;
        bytes msg;
        int32_t expected;
        std::string nick;
        int64_t token;
    };
    const std::string long_nick = repeat('n', 70);
    // A token with its top bit set, to check that a negative int64 arrives unchanged.
    const int64_t neg = (int64_t)0x8000000100000002ULL;
    // The rows pin the checks. Tags other than ",sssisih" here are refused, the port must be 1 to
    // 65535, the token non-zero, and nickname and address non-empty. A 70-character nickname is
    // cut to 63 rather than refused.
    const row rows[] = {
        {"well formed", peer_join_notice(",sssisih", "bob", "1.2.3.4", 4000, 77), 0, "bob", 77},
        {"sender token", peer_join_notice(",sssisih", "bob", "1.2.3.4", 4000, neg), 0, "bob",
         neg},
        {"long nickname", peer_join_notice(",sssisih", long_nick.c_str(), "1.2.3.4", 4000, 77),
         0, repeat('n', 63), 77},
        {"one argument short",
         osc_msg().str("/aoo/client/peer/join").str(",sssis").str("g").str("bob").str("1.2.3.4")
             .i32(4000).str("x").data,
         -1, "", 0},
        {"wrong tags", peer_join_notice(",sssisii", "bob", "1.2.3.4", 4000, 77), -1, "", 0},
        {"port 0", peer_join_notice(",sssisih", "bob", "1.2.3.4", 0, 77), -1, "", 0},
        {"port 65536", peer_join_notice(",sssisih", "bob", "1.2.3.4", 65536, 77), -1, "", 0},
        {"port 65535", peer_join_notice(",sssisih", "bob", "1.2.3.4", 65535, 77), 0, "bob", 77},
        {"negative port", peer_join_notice(",sssisih", "bob", "1.2.3.4", -1, 77), -1, "", 0},
        {"token 0", peer_join_notice(",sssisih", "bob", "1.2.3.4", 4000, 0), -1, "", 0},
        {"empty nickname", peer_join_notice(",sssisih", "", "1.2.3.4", 4000, 77), -1, "", 0},
        {"empty address", peer_join_notice(",sssisih", "bob", "", 4000, 77), -1, "", 0},
    };
    for (const row& r : rows) {
        // Outputs are 64 bytes, which is room for 63 characters plus NUL.
        char nick[64] = "";
        char ip[64] = "";
        int32_t port = 0;
        int64_t token = 0;
        ASSERT_EQ(parse_peer_join(r.msg.data(), (int32_t)r.msg.size(), nick, ip, &port, &token),
                  r.expected)
            << r.what;
        // The address returned is the first one in the notice, not the second.
        if (r.expected == 0) {
            EXPECT_EQ(std::string(nick), r.nick) << r.what;
            EXPECT_STREQ(ip, "1.2.3.4") << r.what;
            EXPECT_EQ(token, r.token) << r.what;
            EXPECT_GT(port, 0) << r.what;
        }
    }
}

TEST(ServerMessages, PeerLeaveAndResults) {
    char nick[64];
    bytes leave = osc_msg().str("/aoo/client/peer/leave").str(",ss").str("g").str("bob").data;
    // parse_peer_leave skips the group and returns the nickname. With a third string argument
    // (",sss") the message is refused.
    ASSERT_EQ(parse_peer_leave(leave.data(), (int32_t)leave.size(), nick), 0);
    EXPECT_STREQ(nick, "bob");
    bytes leave3 =
        osc_msg().str("/aoo/client/peer/leave").str(",sss").str("g").str("bob").str("x").data;
    EXPECT_EQ(parse_peer_leave(leave3.data(), (int32_t)leave3.size(), nick), -1);

    // result starts at 99 so that a parser which never wrote it would be caught.
    int32_t result = 99;
    bytes login = osc_msg().str("/aoo/client/login").str(",i").i32(-3).data;
    ASSERT_EQ(parse_login_result(login.data(), (int32_t)login.size(), &result), 0);
    EXPECT_EQ(result, -3);
    // The type tags are not checked: the int32 after them is the result.
    bytes login_odd = osc_msg().str("/aoo/client/login").str(",s").i32(1).data;
    ASSERT_EQ(parse_login_result(login_odd.data(), (int32_t)login_odd.size(), &result), 0);
    EXPECT_EQ(result, 1);

    char group[64];
    const std::string long_group = repeat('g', 70);
    bytes join =
        osc_msg().str("/aoo/client/group/join").str(",si").str(long_group.c_str()).i32(1).data;
    // A 70-character group name is cut to 63 in the 64-byte buffer, and the int after it is the
    // result.
    ASSERT_EQ(parse_group_join_result(join.data(), (int32_t)join.size(), group, &result), 0);
    EXPECT_EQ(std::string(group), repeat('g', 63));
    EXPECT_EQ(result, 1);
}

// ---- Peer messages ----------------------------------------------------------

TEST(PeerMessages, BuildersGiveTheWireBytes) {
    uint8_t buf[MAX_PACKET_SIZE];
    // The address uses source 0, while 101 (0x65) goes into the first int, followed by 1.
    int32_t n = build_invite_msg(101, buf);
    EXPECT_EQ(bytes(buf, buf + n), wire("/aoo/src/0/invite\0\0\0,ii\0"
                                        "\0\0\0\x65"
                                        "\0\0\0\x01"));
    // Ping carries a single int64 (tag h), so -2 becomes eight bytes ending in FE.
    n = build_peer_ping_msg(-2, buf);
    EXPECT_EQ(bytes(buf, buf + n), wire("/aoo/peer/ping\0\0,h\0\0\xff\xff\xff\xff\xff\xff\xff\xfe"));
    // Uninvite puts its first argument (-1) in the address and its second (101) in the int.
    n = build_uninvite_msg(-1, 101, buf);
    EXPECT_EQ(bytes(buf, buf + n), wire("/aoo/src/-1/uninvite\0\0\0\0,i\0\0"
                                        "\0\0\0\x65"));
    n = build_udp_request(buf);
    EXPECT_EQ(bytes(buf, buf + n), wire("/aoo/server/request\0,\0\0\0"));
    // The longest uninvite address, "/aoo/src/-2147483648/uninvite", is 29 characters, 32 padded.
    // Adding 4 for ",i" and 4 for the int gives 40.
    EXPECT_EQ(build_uninvite_msg(INT32_MIN, INT32_MIN, buf), 40);
}

TEST(PeerMessages, Format) {
    state_fixture f;
    f.state->channels = 2;
    f.state->recv_bitrate = 16000;
    f.state->frame_size = 960;
    f.state->voice_signal = false;
    uint8_t buf[96];
    // Layout: address 20, tags 12, then 101, another int, 0x12345678, channels 2, 48000 (0xbb80),
    // frame size 960 (0x3c0), "opus" in 8 bytes, and a 16-byte blob after its length word, for 84
    // bytes in all.
    int32_t n = build_format_msg(f.state, 7, 101, 0x12345678, buf);
    const bytes expected = wire(
        "/aoo/sink/7/format\0\0"
        ",iiiiiisb\0\0\0"
        "\0\0\0\x65"
        "\x02\0\0\x01"
        "\x12\x34\x56\x78"
        "\0\0\0\x02"
        "\0\0\xbb\x80"
        "\0\0\x03\xc0"
        "opus\0\0\0\0"
        "\0\0\0\x10"
        "\0\0\x7d\x00"
        "\0\0\0\x0a"
        "\0\0\x0b\xba"
        "\0\0\x08\x01");
    EXPECT_EQ(bytes(buf, buf + n), expected);
    f.state->voice_signal = true;
    n = build_format_msg(f.state, 7, 101, 0x12345678, buf);
    // Turning voice_signal on shows in the last blob word, which becomes 00 00 08 00 instead of 00
    // 00 08 01.
    EXPECT_EQ(bytes(buf + n - 4, buf + n), wire("\0\0\x08\x00"));
    // With sink id INT32_MIN the address "/aoo/sink/-2147483648/format" has 28 characters plus NUL
    // and grows from 20 to 32 bytes, so 84 + 12 = 96, the size of buf.
    EXPECT_EQ(build_format_msg(f.state, INT32_MIN, 1, 1, buf), 96);
}

TEST(PeerMessages, DataSizeLimit) {
    struct row {
        int32_t sink_id;
        int32_t packet_len;
        int32_t expected;
        const char* log;
    };
    // The header for sink 5 is address 20, tags 12, three ints 12, the double 8, four ints 16 and
    // the blob length 4, for 72. So 1325 data bytes plus 3 padding give exactly 1400. "9999" still
    // pads its address to 20 and fits the same packet; "12345" needs 24, so the largest packet
    // drops by 4 to 1321. A refusal returns -1 and logs one line. An empty packet gives the
    // 72-byte header alone.
    const row rows[] = {
        {5, 1325, 1400, ""},
        {5, 1326, -1, "build_data_msg: data too large (68 + 1326 > 1400)\n"},
        {5, 1340, -1, "build_data_msg: data too large (68 + 1340 > 1400)\n"},
        {9999, 1325, 1400, ""},
        {12345, 1321, 1400, ""},
        {12345, 1322, -1, "build_data_msg: data too large (72 + 1322 > 1400)\n"},
        {5, 0, 72, ""},
    };
    bytes packet(1400, 0xAB);
    for (const row& r : rows) {
        uint8_t buf[MAX_PACKET_SIZE];
        // stderr is captured around each call so the log is compared exactly, including that a
        // success writes nothing.
        testing::internal::CaptureStderr();
        int32_t n = build_data_msg(r.sink_id, 101, 9, 3, packet.data(), r.packet_len, buf);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, r.expected) << r.sink_id << "/" << r.packet_len;
        EXPECT_EQ(log, r.log) << r.sink_id << "/" << r.packet_len;
    }
}

TEST(PeerMessages, DataLayout) {
    // Byte i holds i * 7 mod 256, so a shifted or reordered copy would not match.
    bytes packet(1325);
    for (size_t i = 0; i < packet.size(); i++) {
        packet[i] = (uint8_t)(i * 7);
    }
    uint8_t buf[MAX_PACKET_SIZE];
    ASSERT_EQ(build_data_msg(5, 101, 9, 3, packet.data(), 1325, buf), 1400);
    // After the ints 101, 9 and 3 comes the double 48000 (the same bytes as in OscWrite), then 0,
    // 1325, 1, 0 and the blob length 1325, followed by the packet itself.
    const bytes head = wire(
        "/aoo/sink/5/data\0\0\0\0"
        ",iiidiiiib\0\0"
        "\0\0\0\x65"
        "\0\0\0\x09"
        "\0\0\0\x03"
        "\x40\xe7\x70\0\0\0\0\0"
        "\0\0\0\0"
        "\0\0\x05\x2d"
        "\0\0\0\x01"
        "\0\0\0\0"
        "\0\0\x05\x2d");
    ASSERT_EQ(head.size(), 72u);
    EXPECT_EQ(bytes(buf, buf + 72), head);
    EXPECT_EQ(bytes(buf + 72, buf + 72 + 1325), packet);
    // 72 + 1325 = 1397, so three zero bytes pad the message to 1400.
    EXPECT_EQ(bytes(buf + 1397, buf + 1400), bytes(3, 0));
}

TEST(PeerMessages, SourcePing) {
    uint8_t buf[44];
    // The time tag is taken between two clock readings, so it must fall between them.
    uint64_t before = get_ntp_time();
    ASSERT_EQ(build_source_ping_msg(3, 101, buf), 36);
    uint64_t after = get_ntp_time();
    // Address 20 bytes, ",it" 4 and source id 101 make 28 bytes, followed by the 8-byte time tag
    // for 36.
    EXPECT_EQ(bytes(buf, buf + 28), wire("/aoo/sink/3/ping\0\0\0\0,it\0\0\0\0\x65"));
    uint64_t tag = (uint64_t)osc_read_int64(buf + 28);
    EXPECT_GE(tag, before);
    EXPECT_LE(tag, after);
    // "/aoo/sink/-2147483648/ping" is 26 characters, 28 padded, so the message grows by 8 to 44,
    // the size of buf.
    EXPECT_EQ(build_source_ping_msg(INT32_MIN, 1, buf), 44);
}

// ---- Public address reply ---------------------------------------------------

bytes reply(const char* tags, const char* ip, int32_t port) {
    // Writes the address and port whatever the tags say, so rows can make tags and arguments
    // disagree.
    return osc_msg().str("/aoo/client/reply").str(tags).str(ip).i32(port).data;
}

TEST(UdpReply, Parse) {
    struct row {
        const char* what;
        bytes msg;
        int32_t expected;
        std::string ip;
    };
    const std::string long_ip = repeat('9', 70);
    // Accepted: the exact address "/aoo/client/reply" with tags starting ",si". Extra arguments
    // are ignored and the address is cut to 63 characters. Refused: a missing port, tags ",s" even
    // when a port follows, reversed tags, an empty address, and any other address such as
    // "/aoo/client/replyx".
    const row rows[] = {
        {"well formed", reply(",si", "203.0.113.5", 4242), 0, "203.0.113.5"},
        {"extra argument", osc_msg().str("/aoo/client/reply").str(",sii").str("1.1.1.1")
                               .i32(4242).i32(7).data,
         0, "1.1.1.1"},
        {"70-char address", reply(",si", long_ip.c_str(), 4242), 0, repeat('9', 63)},
        {"no port", osc_msg().str("/aoo/client/reply").str(",s").str("1.1.1.1").data, -1, ""},
        {"tags ,s with a port", reply(",s", "1.1.1.1", 4242), -1, ""},
        {"tags reversed", reply(",is", "1.1.1.1", 4242), -1, ""},
        {"empty address", reply(",si", "", 4242), -1, ""},
        {"other address", osc_msg().str("/aoo/client/replyx").str(",si").str("1.1.1.1")
                              .i32(4242).data,
         -1, ""},
    };
    for (const row& r : rows) {
        char ip[64] = "";
        int32_t port = 0;
        ASSERT_EQ(parse_udp_reply(r.msg.data(), (int32_t)r.msg.size(), ip, &port), r.expected)
            << r.what;
        if (r.expected == 0) {
            EXPECT_EQ(std::string(ip), r.ip) << r.what;
            EXPECT_EQ(port, 4242) << r.what;
        }
    }
}

// ---- Malformed input through every parser -----------------------------------

// Runs one parser on exactly these bytes (a heap copy of exactly that size, so
// that the address sanitizer sees any read past the end) and summarises what
// it produced; "-1" for a refusal.
typedef std::function<std::string(const uint8_t*, int32_t)> parser_fn;

std::string run_exact(const parser_fn& parse, const uint8_t* data, size_t len) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
    if (len > 0) {
        memcpy(copy.get(), data, len);
    }
    return parse(copy.get(), (int32_t)len);
}

// One parser with a message it accepts; the tests below cut and mutate that message.
struct parser_case {
    const char* name;
    parser_fn parse;
    bytes valid;
};

std::vector<parser_case> parser_cases() {
    // Each lambda turns a parser's outputs into one string with fields joined by '|', so results
    // of different inputs can be compared and their length checked. A negative return becomes
    // "-1".
    auto join = [](const uint8_t* m, int32_t n) {
        char nick[64], ip[64];
        int32_t port = 0;
        int64_t token = 0;
        if (parse_peer_join(m, n, nick, ip, &port, &token) < 0) {
            return std::string("-1");
        }
        return std::string(nick) + "|" + ip + "|" + std::to_string(port) + "|" +
               std::to_string(token);
    };
    auto leave = [](const uint8_t* m, int32_t n) {
        char nick[64];
        return parse_peer_leave(m, n, nick) < 0 ? std::string("-1") : std::string(nick);
    };
    auto login = [](const uint8_t* m, int32_t n) {
        int32_t r = 0;
        return parse_login_result(m, n, &r) < 0 ? std::string("-1") : std::to_string(r);
    };
    auto group = [](const uint8_t* m, int32_t n) {
        char g[64];
        int32_t r = 0;
        if (parse_group_join_result(m, n, g, &r) < 0) {
            return std::string("-1");
        }
        return std::string(g) + "|" + std::to_string(r);
    };
    auto udp = [](const uint8_t* m, int32_t n) {
        char ip[64];
        int32_t port = 0;
        if (parse_udp_reply(m, n, ip, &port) < 0) {
            return std::string("-1");
        }
        return std::string(ip) + "|" + std::to_string(port);
    };
    auto header = [](const uint8_t* m, int32_t n) {
        char addr[128], tags[32];
        int32_t off = osc_read_header(m, n, addr, sizeof(addr), tags, sizeof(tags));
        if (off < 0) {
            return std::string("-1");
        }
        return std::string(addr) + "|" + tags + "|" + std::to_string(off);
    };
    const std::string long_nick = repeat('n', 70);
    // The peer-join sample has a 70-character nickname and a negative token, so cut and mutated
    // inputs also exercise truncation and sign handling.
    return {
        {"peer join", join, peer_join_notice(",sssisih", long_nick.c_str(), "1.2.3.4", 9, -5)},
        {"peer leave", leave,
         osc_msg().str("/aoo/client/peer/leave").str(",ss").str("group").str("bobby").data},
        {"login result", login, osc_msg().str("/aoo/client/login").str(",i").i32(1).data},
        {"group join result", group,
         osc_msg().str("/aoo/client/group/join").str(",si").str("quoral").i32(1).data},
        {"udp reply", udp, reply(",si", "203.0.113.5", 4242)},
        {"header", header, osc_msg().str("/aoo/sink/5/data").str(",iiidiiiib").data},
    };
}

TEST(Parsers, EveryPrefixIsRefusedOrCorrect) {
    for (const parser_case& c : parser_cases()) {
        // The full message must parse. Then every shorter prefix, from 0 bytes up, must be refused
        // or give exactly the full result, never different or partial fields.
        std::string full = run_exact(c.parse, c.valid.data(), c.valid.size());
        ASSERT_NE(full, "-1") << c.name;
        for (size_t n = 0; n < c.valid.size(); n++) {
            std::string got = run_exact(c.parse, c.valid.data(), n);
            if (got != "-1") {
                EXPECT_EQ(got, full) << c.name << " cut to " << n;
            }
        }
    }
}

TEST(Parsers, RandomAndMutatedBytes) {
    // A fixed seed makes the 3000 rounds the same on every run.
    std::mt19937 rng(12345);
    std::vector<parser_case> cases = parser_cases();
    for (int i = 0; i < 3000; i++) {
        for (const parser_case& c : cases) {
            bytes input;
            // Even rounds use pure noise, 0 to 159 bytes long.
            if (i % 2 == 0) {
                input.resize(rng() % 160);
                for (uint8_t& b : input) {
                    b = (uint8_t)rng();
                }
            } else {
                // A few flipped bytes keep most of the structure and reach
                // deeper into the parser than pure noise.
                input = c.valid;
                for (int k = 0; k < 3; k++) {
                    input[rng() % input.size()] = (uint8_t)rng();
                }
                // The mutated message is then cut to a random length from 0 to its full size.
                input.resize(rng() % (input.size() + 1));
            }
            std::string got = run_exact(c.parse, input.data(), input.size());
            // The longest correct summary is the header's, at 127 + 31 characters plus separators
            // and offset, which stays well below 256. A longer summary means a string ran past its
            // terminator.
            EXPECT_LT(got.size(), 256u) << c.name;
        }
        // Each round also feeds osc_read_string up to 63 random bytes with a 16-byte output. The
        // result must be -1 or a positive multiple of four, with the output terminated inside its
        // 16 bytes.
        bytes raw(rng() % 64);
        for (uint8_t& b : raw) {
            b = (uint8_t)rng();
        }
        char out[16];
        std::unique_ptr<uint8_t[]> copy(new uint8_t[raw.size()]);
        if (!raw.empty()) {
            memcpy(copy.get(), raw.data(), raw.size());
        }
        int32_t n = osc_read_string(copy.get(), (int32_t)raw.size(), out, sizeof(out));
        EXPECT_TRUE(n == -1 || (n >= 4 && n % 4 == 0 && strlen(out) < sizeof(out)));
    }
}

// ---- Public address discovery over loopback ---------------------------------

// The fake connection server's side of discovery: a datagram socket that
// counts the requests reaching it and, from a helper thread, answers the
// requests listed in `answer` (by index, counting from 0).
struct fake_server {
    int sock;
    sockaddr_in addr;
    int other;  // a second socket, for datagrams from the wrong origin
    sockaddr_in other_addr;
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};

    fake_server() {
        sock = udp_loopback_socket(&addr);
        other = udp_loopback_socket(&other_addr);
    }
    ~fake_server() {
        close(sock);
        close(other);
    }

    void send_from(int from_sock, const sockaddr_in* to, const bytes& msg) {
        sendto(from_sock, msg.data(), msg.size(), 0, (const sockaddr*)to, sizeof(*to));
    }

    // Counts requests until stop, answering `answer_index` with msg.
    void serve(int answer_index, const bytes& msg) {
        // The 15-second deadline ends the loop even if stop is never set. Each receive waits at
        // most 50 ms, so stop is seen promptly.
        int64_t deadline = mono_now_ns() + 15 * 1000000000LL;
        while (!stop.load() && mono_now_ns() < deadline) {
            sockaddr_in from;
            bytes req = udp_recv(sock, 50, &from);
            if (req.empty()) {
                continue;
            }
            EXPECT_EQ(req, wire("/aoo/server/request\0,\0\0\0"));
            // fetch_add returns the count before this request. With answer_index 2, the third
            // request (counts 0, 1, 2) is answered and all others are only counted.
            if (requests.fetch_add(1) == answer_index) {
                send_from(sock, &from, msg);
            }
        }
    }

    // Requests still queued after the helper has stopped (or without one).
    int drain() {
        // A zero timeout reads only what is already queued; each datagram left there counts as a
        // request too.
        while (!udp_recv(sock, 0).empty()) {
            requests.fetch_add(1);
        }
        return requests.load();
    }
};

// Datagrams queued at the client before discovery starts are read in order,
// one per attempt, so these rows need no timing at all.
TEST(Discovery, QueuedDatagrams) {
    struct queued {
        bool from_server;
        bytes msg;
    };
    struct row {
        const char* what;
        std::vector<queued> queue;
        int32_t expected;
        int requests;
        std::string ip;
        int32_t port;
    };
    const std::string long_ip = repeat('7', 70);
    const bytes good = reply(",si", "203.0.113.5", 4242);
    // Each rejected datagram costs one attempt and so one more request. A stray "junk", a reply
    // from the other socket, a reply lacking its port and one with another address each lead to 2
    // requests before the good reply is taken.
    const row rows[] = {
        {"reply at once", {{true, good}}, 0, 1, "203.0.113.5", 4242},
        {"stray datagram first", {{false, wire("junk")}, {true, good}}, 0, 2, "203.0.113.5",
         4242},
        {"reply from the wrong port first", {{false, reply(",si", "6.6.6.6", 6)}, {true, good}},
         0, 2, "203.0.113.5", 4242},
        {"reply without port first", {{true, reply(",s", "6.6.6.6", 6)}, {true, good}}, 0, 2,
         "203.0.113.5", 4242},
        {"other address first",
         {{true, osc_msg().str("/aoo/client/nope").str(",si").str("6.6.6.6").i32(6).data},
          {true, good}},
         0, 2, "203.0.113.5", 4242},
        {"70-char address", {{true, reply(",si", long_ip.c_str(), 9)}}, 0, 1, repeat('7', 63),
         9},
        {"extra argument",
         {{true, osc_msg().str("/aoo/client/reply").str(",sis").str("1.2.3.4").i32(77)
                     .str("x").data}},
         0, 1, "1.2.3.4", 77},
    };
    for (const row& r : rows) {
        fake_server server;
        state_fixture f;
        sockaddr_in client_addr;
        // The client socket is bound and its address taken first, so the queued datagrams can be
        // sent to it before discovery starts.
        f.state->udp_sock = udp_loopback_socket(&client_addr);
        ASSERT_GE(f.state->udp_sock, 0);
        for (const queued& q : r.queue) {
            server.send_from(q.from_server ? server.sock : server.other, &client_addr, q.msg);
        }
        testing::internal::CaptureStderr();
        int32_t rc = discover_public_ip(f.state, &server.addr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, r.expected) << r.what;
        // drain counts the requests discovery sent, one per attempt.
        EXPECT_EQ(server.drain(), r.requests) << r.what;
        EXPECT_EQ(std::string(f.state->public_ip), r.ip) << r.what;
        EXPECT_EQ(f.state->public_port, r.port) << r.what;
        // On success exactly one line is logged, carrying the address as stored, truncated if it
        // was long.
        EXPECT_EQ(log, "Public address: " + r.ip + ":" + std::to_string(r.port) + "\n")
            << r.what;
    }
}

TEST(Discovery, ServerAnswersOnlyTheThirdRequest) {
    fake_server server;
    state_fixture f;
    f.state->udp_sock = udp_loopback_socket(nullptr);
    // No reply is queued, and the helper thread answers only request index 2, so discovery must
    // retry after two unanswered attempts.
    std::thread helper([&] { server.serve(2, reply(",si", "198.51.100.7", 5555)); });
    testing::internal::CaptureStderr();
    int32_t rc = discover_public_ip(f.state, &server.addr);
    testing::internal::GetCapturedStderr();
    // stop is set only after discovery returns, and the helper is joined before the checks, so the
    // request count is final.
    server.stop.store(true);
    helper.join();
    EXPECT_EQ(rc, 0);
    // Three requests in all: the two ignored ones and the one answered.
    EXPECT_EQ(server.drain(), 3);
    EXPECT_STREQ(f.state->public_ip, "198.51.100.7");
    EXPECT_EQ(f.state->public_port, 5555);
}

TEST(Discovery, SilentServerFailsAfterFiveAttempts) {
    fake_server server;
    state_fixture f;
    f.state->udp_sock = udp_loopback_socket(nullptr);
    testing::internal::CaptureStderr();
    // With no reply, discovery gives up after five requests, logs nothing and leaves public_ip
    // empty.
    EXPECT_EQ(discover_public_ip(f.state, &server.addr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server.drain(), 5);
    EXPECT_STREQ(f.state->public_ip, "");
}

}  // namespace
