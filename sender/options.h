// kl-send's command line: the early "--version" / "--list" options, the
// option parser with its checks and messages, the usage text, the version
// lines and the start banner. Main thread only, before any other thread.
#pragma once

#include "state.h"

// Results of parse_args. main turns them into exit statuses: OK goes on,
// HELP exits 0 (usage printed), ERROR exits 1 (one message printed).
constexpr int OPTIONS_OK = 0;
constexpr int OPTIONS_HELP = 1;
constexpr int OPTIONS_ERROR = -1;

// Which early option comes first in argv[1..]: these are looked at before
// anything else, and the first of the two wins.
constexpr int EARLY_NONE = 0;
constexpr int EARLY_VERSION = 1;
constexpr int EARLY_LIST = 2;
int options_early(int argc, char** argv);

// Reads the options into state, which holds the defaults. Every "--debug" is
// taken out of argv first (argv is compacted in place and argv[argc] becomes
// null, so the caller's array must be writable). Reading stops at the first
// word that is not an option. A bad option prints one line on stderr and
// gives OPTIONS_ERROR; "-h" prints the usage text and gives OPTIONS_HELP.
// With -P the password file is read last, after every other check passed.
// May be called more than once in one process (the option scanner is reset).
int parse_args(client_state* state, int argc, char** argv);

// Usage text on stderr, with the built-in defaults.
void print_usage(const char* prog);

// "kl-send version ...", the libopus version and the build time, on stderr.
void print_version();

// The start banner on stderr, from the parsed settings.
void print_banner(const client_state* state);
