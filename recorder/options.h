// kl-rec command line: the recorder's own settings (process-wide), the option
// parser, the usage text, the version lines and the start banner.
// Main thread only, before any worker thread exists.
#pragma once

#include <stdint.h>

#include "state.h"

// Vendor text written into the OpusTags header of the Ogg/Opus output.
#define KL_REC_VENDOR "kl-rec " KL_VERSION

// -J: a two-channel stream is one coupled stereo stream.
extern bool dec_joint_stereo;
// -r: write the received Opus packets length-prefixed.
extern bool raw_opus;
// -o: write an Ogg/Opus stream.
extern bool ogg_output;
// -t: time limit in seconds; 0 means none.
extern int32_t record_seconds;

// What main does after rec_parse_args.
enum rec_args_result {
    REC_ARGS_RUN = 0,    // options read and checked; run
    REC_ARGS_EXIT_OK,    // -h: usage printed, exit status 0
    REC_ARGS_EXIT_FAIL,  // bad command line: message printed, exit status 1
};

// Scans every argument for "--version". Returns 1 after printing the three
// version lines (exit status 0), else 0.
int rec_version_requested(int argc, char** argv);

// Reads the options into state (already holding the defaults), target_nick
// and the settings above. Removes every "--debug" from argv first (argv is
// reordered in place). Prints every refusal itself.
rec_args_result rec_parse_args(client_state* state, int argc, char** argv);

// Writes the usage text to stderr, defaults from the built-in constants.
void print_usage(const char* prog);
