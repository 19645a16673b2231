// kl-send's command line: values, limits, messages and the rules that
// combine options, run through parse_args in-process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/helpers.h"
#include "options.h"

namespace {

// rc is parse_args' return value, and err is everything it wrote to stderr.
struct parse_result {
    int rc;
    std::string err;
};

// Runs parse_args on "kl-send" + args over a fresh default state.
parse_result run_parse(state_fixture& f, std::vector<std::string> args) {
    // args is taken by value, so prepending "kl-send" leaves the caller's list alone. The char
    // pointers stay valid while args lives, which covers the whole call.
    args.insert(args.begin(), "kl-send");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    // argc leaves out the trailing nullptr, as main's would.
    int rc = parse_args(f.state, (int)args.size(), argv.data());
    return {rc, testing::internal::GetCapturedStderr()};
}

// Refused command lines: one message, nothing else.
struct refusal_case {
    std::vector<std::string> args;
    const char* message;
};

TEST(Options, RefusedCommandLines) {
    const char* BITRATE = "Error: bitrate must be 0.5-300 kbps\n";
    const char* RECV = "Error: recv bitrate must be 0.5-300 kbps\n";
    const char* FRAME = "Error: frame size must be 2.5, 5, 10, 20, or 40 ms\n";
    // "-b 0.5" and "-R 0.9" are refused while "-b 1.9" stores 1000, so values under 1 kbps fail.
    // "--help" is reported as '--'. "-e -b 64" still names -c, so -c is checked before -b.
    const refusal_case cases[] = {
        {{"-b", "0"}, BITRATE},
        {{"-b", "-5"}, BITRATE},
        {{"-b", "0.5"}, BITRATE},
        {{"-b", "abc"}, BITRATE},
        {{"-R", "0"}, RECV},
        {{"-R", "0.9"}, RECV},
        {{"-F", "30"}, FRAME},
        {{"-F", "60"}, FRAME},
        {{"-F", "80"}, FRAME},
        {{"-F", "2.4"}, FRAME},
        {{"-F", "1e300"}, FRAME},
        {{"-F", "nan"}, FRAME},
        {{"-F", "-20"}, FRAME},
        {{"-C", "-1"}, "Error: complexity must be 0-10\n"},
        {{"-C", "11"}, "Error: complexity must be 0-10\n"},
        {{"-c", "0"}, "Error: channels must be 1 or 2\n"},
        {{"-c", "3"}, "Error: channels must be 1 or 2\n"},
        {{"-s"}, "Error: option '-s' requires an argument\n"},
        {{"-a", "-", "-F"}, "Error: option '-F' requires an argument\n"},
        {{"-x"}, "Error: unknown option '-x'\n"},
        {{"--help"}, "Error: unknown option '--'\n"},
        {{"-e"}, "Error: -e requires -c (channels)\n"},
        {{"-e", "-b", "64"}, "Error: -e requires -c (channels)\n"},
        {{"-e", "-c", "2"}, "Error: -e requires -b (bitrate)\n"},
        {{"-n", ""}, "Error: nickname must not be empty\n"},
        {{"-P", "/nonexistent/kl-send-password"},
         "kl-send: cannot read password file /nonexistent/kl-send-password\n"},
    };
    for (const refusal_case& c : cases) {
        // A fresh state for each case, so no earlier case leaves values behind.
        state_fixture f;
        parse_result r = run_parse(f, c.args);
        // The first and last words label a failing case.
        std::string line = c.args.empty() ? "" : c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.rc, OPTIONS_ERROR) << line;
        EXPECT_EQ(r.err, c.message) << line;
    }
}

// Accepted values and what they store.
TEST(Options, ValuesStored) {
    struct value_case {
        std::vector<std::string> args;
        int32_t bitrate, recv_bitrate, frame_size, complexity, channels;
    };
    // frame_size is 48 samples per ms: 2.5 gives 120, 10 gives 480, 20 (the default) gives 960 and
    // 40 gives 1920. 2.51 also gives 120. Bitrates are kbps times 1000, capped at 300000. -b does
    // not change recv_bitrate.
    const value_case cases[] = {
        {{}, 16000, 16000, 960, 10, 1},
        {{"-b", "500", "-R", "301"}, 300000, 300000, 960, 10, 1},
        {{"-b", "1.9", "-R", "64"}, 1000, 64000, 960, 10, 1},
        {{"-F", "2.5"}, 16000, 16000, 120, 10, 1},
        {{"-F", "2.51"}, 16000, 16000, 120, 10, 1},
        {{"-F5", "-F", "10"}, 16000, 16000, 480, 10, 1},
        {{"-F", "40", "-C", "0", "-c2"}, 16000, 16000, 1920, 0, 2},
        {{"-b", "99999999999"}, 300000, 16000, 960, 10, 1},
    };
    for (const value_case& c : cases) {
        state_fixture f;
        parse_result r = run_parse(f, c.args);
        ASSERT_EQ(r.rc, OPTIONS_OK) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f.state->bitrate, c.bitrate);
        EXPECT_EQ(f.state->recv_bitrate, c.recv_bitrate);
        EXPECT_EQ(f.state->frame_size, c.frame_size);
        EXPECT_EQ(f.state->complexity, c.complexity);
        EXPECT_EQ(f.state->channels, c.channels);
    }
}

// Where the audio comes from, and the flags around it.
TEST(Options, SourceSelection) {
    struct source_case {
        std::vector<std::string> args;
        bool stdin_input, device_capture, pre_encoded, debug;
        const char* device;
    };
    const source_case cases[] = {
        {{}, false, false, false, false, ""},
        {{"-a", "-"}, true, false, false, false, ""},
        {{"-a", "hw:1"}, false, true, false, false, "hw:1"},
        {{"--debug", "-a", "-"}, true, false, false, true, ""},
        {{"-a", "-", "--debug"}, true, false, false, true, ""},
        // Reading stops at the first word that is not an option.
        {{"word", "-a", "-"}, false, false, false, false, ""},
        {{"--", "-a", "-"}, false, false, false, false, ""},
        // Pre-encoded packets always come from stdin.
        {{"-e", "-c", "2", "-b", "64", "-a", "hw:1"}, true, false, true, false, "hw:1"},
        {{"-eo", "-c1", "-b64"}, true, false, true, false, ""},
        // The last -a wins.
        {{"-a", "hw:1", "-a", "-"}, true, false, false, false, ""},
        {{"-a", "-", "-a", "hw:2"}, false, true, false, false, "hw:2"},
    };
    for (const source_case& c : cases) {
        state_fixture f;
        parse_result r = run_parse(f, c.args);
        ASSERT_EQ(r.rc, OPTIONS_OK) << r.err;
        EXPECT_EQ(f.state->stdin_input, c.stdin_input);
        EXPECT_EQ(f.state->device_capture, c.device_capture);
        EXPECT_EQ(f.state->pre_encoded, c.pre_encoded);
        EXPECT_EQ(f.state->debug, c.debug);
        EXPECT_STREQ(f.state->device_name, c.device);
    }
}

TEST(Options, TextsAndFlags) {
    state_fixture f;
    std::string long_group(100, 'g');
    std::string long_host(300, 'h');
    // The bundled "-oOVJ" is accepted as four flags and sets all four values checked below.
    parse_result r =
        run_parse(f, {"-s", long_host, "-p", "x", "-g", long_group, "-n", "ann", "-oOVJ"});
    ASSERT_EQ(r.rc, OPTIONS_OK) << r.err;
    // The host is cut to 255 characters and the group to 63, without an error.
    EXPECT_EQ(std::string(f.state->server_host), long_host.substr(0, 255));
    // "-p x" is accepted and stores port 0.
    EXPECT_EQ(f.state->server_port, 0);
    EXPECT_EQ(std::string(f.state->group_name), long_group.substr(0, 63));
    EXPECT_STREQ(f.state->nickname, "ann");
    EXPECT_EQ(f.state->pcm_out_fd, 1);
    EXPECT_EQ(f.state->opus_out_fd, 1);
    EXPECT_TRUE(f.state->voice_signal);
    EXPECT_TRUE(f.state->joint_stereo);
    // Without -P, password holds KL_EMPTY_PASSWORD_DIGEST.
    EXPECT_STREQ(f.state->password, KL_EMPTY_PASSWORD_DIGEST);
}

TEST(Options, HelpPrintsUsage) {
    state_fixture f;
    // -h ends parsing with OPTIONS_HELP before the unknown -x is reported, and the usage goes to
    // stderr.
    parse_result r = run_parse(f, {"-h", "-x"});
    EXPECT_EQ(r.rc, OPTIONS_HELP);
    EXPECT_EQ(r.err.rfind("Usage: kl-send [options]\n", 0), 0u);
    EXPECT_NE(
        r.err.find("  -P file    Read the group password from the first line of file\n"),
        std::string::npos);
}

TEST(Options, PasswordFileStoresDigestOnly) {
    // mkstemp replaces the XXXXXX and opens the file; it is unlinked right after parsing.
    char path[] = "/tmp/kl-send-pw-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The second line is there to show that only the first line is read.
    ASSERT_EQ(write(fd, "secret\nsecond line\n", 19), 19);
    close(fd);
    state_fixture f;
    parse_result r = run_parse(f, {"-P", path});
    unlink(path);
    ASSERT_EQ(r.rc, OPTIONS_OK) << r.err;
    // MD5("secret")
    EXPECT_STREQ(f.state->password, "5EF50BDFAEBA5BE9DABDC9804099A663");
    // Reading the file writes nothing to stderr.
    EXPECT_EQ(r.err, "");
}

// options_early scans the raw argv, program name included. Whichever of --version or --list comes
// first wins, and the invalid "-c 9" does not stop --list.
TEST(Options, EarlyOptionsFirstWins) {
    struct early_case {
        std::vector<const char*> args;
        int expected;
    };
    const early_case cases[] = {
        {{"kl-send"}, EARLY_NONE},
        {{"kl-send", "-a", "-"}, EARLY_NONE},
        {{"kl-send", "--version", "--list"}, EARLY_VERSION},
        {{"kl-send", "--list", "--version"}, EARLY_LIST},
        {{"kl-send", "-c", "9", "--list"}, EARLY_LIST},
    };
    for (const early_case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) {
            argv.push_back((char*)a);
        }
        argv.push_back(nullptr);
        EXPECT_EQ(options_early((int)c.args.size(), argv.data()), c.expected);
    }
}

TEST(Options, BannerNamesTheSource) {
    struct banner_case {
        std::vector<std::string> args;
        const char* banner;
    };
    // A 2.5 ms frame prints as "2ms". With -e the source shows as stdin even when -a names a
    // device. The rate is per channel, so "-c 2 -b 64" shows 64.
    const banner_case cases[] = {
        {{}, "kl-send 1.2r1-windows (1 ch 16 kbps/ch 20ms frame stdin)\n"},
        {{"-F", "2.5", "-c", "2", "-b", "64"},
         "kl-send 1.2r1-windows (2 ch 64 kbps/ch 2ms frame stdin)\n"},
        {{"-a", "hw:1"}, "kl-send 1.2r1-windows (1 ch 16 kbps/ch 20ms frame hw:1)\n"},
        {{"-e", "-c", "2", "-b", "64", "-a", "hw:1"},
         "kl-send 1.2r1-windows (2 ch 64 kbps/ch 20ms frame stdin)\n"},
    };
    for (const banner_case& c : cases) {
        state_fixture f;
        ASSERT_EQ(run_parse(f, c.args).rc, OPTIONS_OK);
        // Only the banner's own output is captured, separately from the parse.
        testing::internal::CaptureStderr();
        print_banner(f.state);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.banner);
    }
}

}  // namespace
