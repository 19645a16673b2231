// kl-send's command line: parser, checks, usage, version and banner.
#include "options.h"

#include <opus/opus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// '+' keeps glibc from permuting argv: reading must stop at the first word
// that is not an option. ':' makes a missing value its own case.
static const char* const OPTION_STRING = "+:s:p:g:n:c:b:C:R:F:a:eoOVJhP:";

// Bit rates are whole kbps; values above this are quietly capped.
constexpr int64_t OPTIONS_MAX_BITRATE = 300000;

// Scans every word of argv[1..] in order, option values and words after the first non-option
// included, and returns at the first "--version" or "--list"; so "kl-send --list --version" gives
// EARLY_LIST.
int options_early(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            return EARLY_VERSION;
        }
        if (strcmp(argv[i], "--list") == 0) {
            return EARLY_LIST;
        }
    }
    return EARLY_NONE;
}

// kbps text to bit/s as atoi reads it; 0 or less means refused.
static int32_t options_bitrate(const char* text) {
    // atoi stops at the first non-digit and gives 0 for text without digits; e.g. "64" gives 64000
    // bit/s, "500" gives 500000, which is capped to 300000, and "-8" gives -8000, which comes back
    // as 0. The product is taken in 64 bits so a large count cannot overflow before the cap.
    int64_t bps = (int64_t)atoi(text) * 1000;
    if (bps > OPTIONS_MAX_BITRATE) {
        bps = OPTIONS_MAX_BITRATE;
    }
    return bps <= 0 ? 0 : (int32_t)bps;
}

// Milliseconds to samples per channel at 48 kHz, truncated toward zero.
// Values that do not fit an int (or NaN) give 0, which the caller refuses.
static int32_t options_frame_samples(const char* text) {
    // e.g. "2.5" gives 2.5 * 48000 / 1000 = 120 samples and "20" gives 960; "7" gives 336, which
    // options_frame_valid then refuses.
    double samples = atof(text) * KL_SAMPLE_RATE / 1000.0;
    // Written as a negated range test because every comparison with NaN is false, so NaN also
    // lands in the refused branch.
    if (!(samples > -1e6 && samples < 1e6)) {
        return 0;
    }
    return (int32_t)samples;
}

// Opus takes 2.5, 5, 10, 20 and 40 ms frames only.
static bool options_frame_valid(int32_t n) {
    // These are the per-channel sample counts of those frame lengths at 48 kHz, e.g. 1920 for 40
    // ms.
    return n == 120 || n == 240 || n == 480 || n == 960 || n == 1920;
}

static int options_fail(const char* message) {
    // Prints the message as given, so each message carries its own newline.
    fputs(message, stderr);
    return OPTIONS_ERROR;
}

int parse_args(client_state* state, int argc, char** argv) {
    // From here on argc counts only the words left, and getopt below never sees "--debug".
    argc = client_args_strip_debug(state, argc, argv);
    bool have_channels = false;
    bool have_bitrate = false;
    const char* password_file = nullptr;

    // getopt stays silent; its errors come back as ':' (a missing value, because of the leading
    // ':' in OPTION_STRING) or as another letter, and the last two cases report them.
    opterr = 0;
    optind = 0;  // glibc: 0 starts a fresh scan, also inside grouped options
    int opt;
    while ((opt = getopt(argc, argv, OPTION_STRING)) != -1) {
        // Options that client_common_option takes return true here and never reach the switch, so
        // a letter it handles is not read again below.
        if (client_common_option(state, opt, optarg)) {
            continue;
        }
        switch (opt) {
            case 'c':
                // Text with no digits reads as 0 and is refused like any count other than 1 or 2.
                state->channels = atoi(optarg);
                if (state->channels != 1 && state->channels != 2) {
                    return options_fail("Error: channels must be 1 or 2\n");
                }
                have_channels = true;
                break;
            case 'b':
                // Only a value accepted here sets have_bitrate, which -e needs further down.
                state->bitrate = options_bitrate(optarg);
                if (state->bitrate <= 0) {
                    return options_fail("Error: bitrate must be 0.5-300 kbps\n");
                }
                have_bitrate = true;
                break;
            case 'R':
                state->recv_bitrate = options_bitrate(optarg);
                if (state->recv_bitrate <= 0) {
                    return options_fail("Error: recv bitrate must be 0.5-300 kbps\n");
                }
                break;
            case 'F':
                state->frame_size = options_frame_samples(optarg);
                if (!options_frame_valid(state->frame_size)) {
                    return options_fail(
                        "Error: frame size must be 2.5, 5, 10, 20, or 40 ms\n");
                }
                break;
            case 'C':
                state->complexity = atoi(optarg);
                if (state->complexity < 0 || state->complexity > 10) {
                    return options_fail("Error: complexity must be 0-10\n");
                }
                break;
            case 'a':
                // The last -a wins, whether it names stdin or a device.
                if (strcmp(optarg, "-") == 0) {
                    state->stdin_input = true;
                    state->device_name[0] = '\0';
                } else {
                    state->stdin_input = false;
                    client_copy_text(state->device_name, sizeof(state->device_name),
                                     optarg);
                }
                break;
            case 'e':
                state->pre_encoded = true;
                break;
            case 'o':
                // 1 is stdout: the raw audio goes there while every message stays on stderr.
                state->pcm_out_fd = 1;
                break;
            case 'O':
                state->opus_out_fd = 1;
                break;
            case 'V':
                state->voice_signal = true;
                break;
            case 'J':
                state->joint_stereo = true;
                break;
            case 'P':
                // Only the last -P path is kept, so a later -P replaces an earlier one.
                password_file = optarg;
                break;
            case 'h':
                // Returns at once, so options after -h are not read and none of the checks below
                // run.
                print_usage(argv[0]);
                return OPTIONS_HELP;
            case ':':
                fprintf(stderr, "Error: option '-%c' requires an argument\n", optopt);
                return OPTIONS_ERROR;
            // An unknown letter ends here; optopt holds the letter getopt met.
            default:
                fprintf(stderr, "Error: unknown option '-%c'\n", optopt);
                return OPTIONS_ERROR;
        }
    }

    if (state->pre_encoded) {
        // Pre-encoded packets carry no channel count or rate of their own.
        if (!have_channels) {
            return options_fail("Error: -e requires -c (channels)\n");
        }
        if (!have_bitrate) {
            return options_fail("Error: -e requires -b (bitrate)\n");
        }
        // -e forces stdin input and turns device capture off whatever -a said, because the packets
        // can only come from stdin.
        state->stdin_input = true;
        state->device_capture = false;
    } else {
        // Capture needs a device name and no "-" as the last -a; with no -a at all the result
        // rests on the device_name already in state.
        state->device_capture = !state->stdin_input && state->device_name[0] != '\0';
    }
    // The login carries the nickname and the server refuses an empty one.
    if (state->nickname[0] == '\0') {
        return options_fail("Error: nickname must not be empty\n");
    }
    // Runs last, so a bad option or an empty nickname never opens the file.
    if (password_file != nullptr &&
        client_password_from_file(state, "kl-send", password_file) < 0) {
        return OPTIONS_ERROR;
    }
    return OPTIONS_OK;
}

void print_usage(const char* prog) {
    // The bracketed values come from the KL_DEFAULT_* constants and KL_SAMPLE_RATE, so the text
    // follows them when they change.
    fprintf(stderr, "Usage: %s [options]\n", prog);
    fprintf(stderr, "  -s server  Connection server [%s]\n", KL_DEFAULT_HOST);
    fprintf(stderr, "  -p port    Server port [%d]\n", KL_DEFAULT_PORT);
    fprintf(stderr, "  -g group   Group name [%s]\n", KL_DEFAULT_GROUP);
    fprintf(stderr, "  -n nick    Nickname [%s]\n", KL_DEFAULT_NICK);
    fprintf(stderr, "  -c chans   Audio channels: 1 (mono) or 2 (stereo) [%d]\n",
            KL_DEFAULT_CHANNELS);
    fprintf(stderr, "  -b kbps    Opus bitrate per channel (0.5-300) [%d]\n",
            KL_DEFAULT_BITRATE_KBPS);
    fprintf(stderr, "  -R kbps    Requested receive bitrate from peers (0.5-300) [%d]\n",
            KL_DEFAULT_RECV_BITRATE_KBPS);
    fprintf(stderr, "  -F ms      Opus frame size: 2.5, 5, 10, 20, 40 [%d]\n",
            KL_DEFAULT_FRAME_MS);
    fprintf(stderr, "  -C 0-10    Opus complexity [%d]\n", KL_DEFAULT_COMPLEXITY);
    fputs(
        "  -V         Use voice signal type (default: music)\n"
        "  -J         Joint stereo (coupled streams, breaks real Kelvara)\n"
        "  -a device  Audio device name or '-' for stdin\n"
        "  -P file    Read the group password from the first line of file\n"
        "  --list     List available audio capture devices\n"
        "  -h         Show help\n",
        stderr);
    fprintf(stderr,
            "  -o         Output raw audio to stdout (s16le %d Hz, all status to stderr)\n",
            KL_SAMPLE_RATE);
    fputs(
        "  -O         Output raw opus frames to stdout (length-prefixed)\n"
        "  -e         Accept pre-encoded opus frames on stdin (requires -c and -b)\n"
        "             -e -o: decode opus to raw audio on stdout\n"
        "             -e -O: pass opus through to stdout\n"
        "  --debug    Enable debug output\n"
        "  --version  Show version\n",
        stderr);
    fprintf(stderr, "\nStdin mode: expects s16le interleaved audio at %d Hz\n",
            KL_SAMPLE_RATE);
    fprintf(stderr, "Example: sox input.wav -t raw -r %d -e s -b 16 -c %d - | %s -a -\n",
            KL_SAMPLE_RATE, KL_DEFAULT_CHANNELS, prog);
}

void print_version() {
    fprintf(stderr, "kl-send version %s\n", KL_VERSION);
    fprintf(stderr, "libopus: %s\n", opus_get_version_string());
    // __DATE__ and __TIME__ are fixed when this file is compiled, not when the program runs.
    fprintf(stderr, "Compiled %s at %s\n", __DATE__, __TIME__);
}

void print_banner(const client_state* state) {
    // Names the device only when capturing from one; stdin input and -e both show "stdin".
    const char* source =
        state->device_capture && !state->stdin_input ? state->device_name : "stdin";
    // Integer division gives kbps and ms: 64000 bit/s prints 64, a 960-sample frame prints 20, and
    // a 120-sample frame (2.5 ms) prints 2 because 120 / 48 truncates.
    fprintf(stderr, "kl-send %s (%d ch %d kbps/ch %dms frame %s)\n", KL_VERSION,
            state->channels, state->bitrate / 1000, state->frame_size / 48, source);
}
