// kl-rec command line: options, usage text, version lines.
#include "options.h"

#include <opus/opus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "control.h"

// Set only by rec_parse_args; false, and 0 for no time limit, when the options are absent.
bool dec_joint_stereo = false;
bool raw_opus = false;
bool ogg_output = false;
int32_t record_seconds = 0;

// Scans every argument before any parsing, so --version is honoured even beside invalid options;
// returns 1 after printing, 0 otherwise.
int rec_version_requested(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            fprintf(stderr, "kl-rec version %s\n", KL_VERSION);
            fprintf(stderr, "libopus: %s\n", opus_get_version_string());
            fprintf(stderr, "Compiled %s at %s\n", __DATE__, __TIME__);
            return 1;
        }
    }
    return 0;
}

// The bracketed defaults come from the same constants that client_state_defaults stores, so the
// text and the behaviour agree.
void print_usage(const char* prog) {
    fprintf(stderr, "Usage: %s [options]\n", prog);
    fprintf(stderr, "  -s server  Connection server [%s]\n", KL_DEFAULT_HOST);
    fprintf(stderr, "  -p port    Server port [%d]\n", KL_DEFAULT_PORT);
    fprintf(stderr, "  -g group   Group name [%s]\n", KL_DEFAULT_GROUP);
    fprintf(stderr, "  -n nick    Our nickname [%s]\n", KL_DEFAULT_NICK);
    fprintf(stderr, "  -N source  Source nickname to receive from (required)\n");
    fprintf(stderr, "  -c chans   Audio channels: 1 or 2 [%d]\n", KL_DEFAULT_CHANNELS);
    fprintf(stderr, "  -J         Joint stereo (coupled streams, must match sender)\n");
    fprintf(stderr, "  -r         Raw Opus output to stdout (no decode)\n");
    fprintf(stderr, "  -o         Ogg/Opus output to stdout\n");
    fprintf(stderr, "  -t sec     Time limit: exit after sec seconds\n");
    fprintf(stderr, "  -P file    Read the group password from the first line of file\n");
    fprintf(stderr, "  -h         Show help\n");
    fprintf(stderr, "  --debug    Enable debug output\n");
    fprintf(stderr, "  --version  Show version\n");
    fprintf(stderr, "\nDefault: raw s16le %d Hz audio to stdout\n", KL_SAMPLE_RATE);
    fprintf(stderr, "With -r: length-prefixed raw Opus packets to stdout\n");
    fprintf(stderr, "With -o: Ogg/Opus container to stdout (playable)\n");
}

rec_args_result rec_parse_args(client_state* state, int argc, char** argv) {
    // getopt sees the shortened argv, so --debug never reaches it.
    argc = client_args_strip_debug(state, argc, argv);

    const char* password_file = nullptr;
    // With opterr 0, getopt prints nothing itself; the ':' and default cases print the lines
    // instead.
    opterr = 0;
    optind = 0;  // full re-initialisation of the GNU parser
    // '+': stop at the first non-option; ':': a missing value is its own case.
    int opt;
    while ((opt = getopt(argc, argv, "+:s:p:g:n:N:c:JrP:t:oh")) != -1) {
        // The shared helper takes -s, -p, -g and -n first; every other letter falls through to the
        // switch.
        if (client_common_option(state, opt, optarg)) {
            continue;
        }
        switch (opt) {
            case 'N':
                client_copy_text(target_nick, sizeof(target_nick), optarg);
                break;
            case 'c':
                // atoi gives 0 for text that is not a number, so '-c x' is refused just like '-c
                // 3'.
                state->channels = atoi(optarg);
                if (state->channels != 1 && state->channels != 2) {
                    fprintf(stderr, "kl-rec: channels must be 1 or 2\n");
                    return REC_ARGS_EXIT_FAIL;
                }
                break;
            case 'J':
                dec_joint_stereo = true;
                break;
            case 'r':
                raw_opus = true;
                break;
            case 'o':
                ogg_output = true;
                break;
            case 't':
                // atoi gives 0 for text such as 'abc', which means no limit; negative values are
                // refused after the loop.
                record_seconds = atoi(optarg);
                break;
            case 'P':
                // Only the path is kept, so the last -P wins; the file is read only after all the
                // other checks pass.
                password_file = optarg;
                break;
            case 'h':
                print_usage(argv[0]);
                return REC_ARGS_EXIT_OK;
            case ':':
                fprintf(stderr, "kl-rec: option '-%c' requires an argument\n", optopt);
                return REC_ARGS_EXIT_FAIL;
            // An unknown letter makes getopt return '?', with the letter in optopt.
            default:
                fprintf(stderr, "kl-rec: unknown option '-%c'\n", optopt);
                return REC_ARGS_EXIT_FAIL;
        }
    }

    // These checks run after the loop, in this order, so only the first failing one prints its
    // line.
    if (target_nick[0] == '\0') {
        fprintf(stderr, "kl-rec: -N source nickname is required\n");
        print_usage(argv[0]);
        return REC_ARGS_EXIT_FAIL;
    }
    if (raw_opus && ogg_output) {
        fprintf(stderr, "kl-rec: -r and -o are mutually exclusive\n");
        return REC_ARGS_EXIT_FAIL;
    }
    if (record_seconds < 0) {
        fprintf(stderr, "kl-rec: -t requires a positive integer (seconds)\n");
        return REC_ARGS_EXIT_FAIL;
    }
    // The login carries the nickname; the server cannot take an empty one.
    if (state->nickname[0] == '\0') {
        fprintf(stderr, "kl-rec: nickname must not be empty\n");
        return REC_ARGS_EXIT_FAIL;
    }
    // The helper prints its own failure line.
    if (password_file != nullptr &&
        client_password_from_file(state, "kl-rec", password_file) < 0) {
        return REC_ARGS_EXIT_FAIL;
    }
    return REC_ARGS_RUN;
}
