// kl-server: options, signals, start-up and shutdown around server_run.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "server.h"
#include "state.h"

// Set by SIGINT/SIGTERM; the self-pipe wakes poll so the loop sees it at once.
static volatile sig_atomic_t g_stop = 0;
// Stays {-1, -1} until install_signals succeeds, so a signal that arrives earlier only sets
// g_stop.
static int g_wake_pipe[2] = {-1, -1};

static void on_signal(int) {
    // write may change errno, and the code the signal interrupted may be about to read it, so
    // errno is restored on the way out.
    int e = errno;
    g_stop = 1;
    if (g_wake_pipe[1] >= 0) {
        char b = 1;
        // A full pipe already holds a wake byte.
        ssize_t r = write(g_wake_pipe[1], &b, 1);
        (void)r;
    }
    errno = e;
}

static void print_usage(const char* prog) {
    fprintf(stderr, "Usage: %s [options]\n", prog);
    fprintf(stderr, "  -p port    TCP and UDP port, 0 for any free one [%d]\n",
            KL_DEFAULT_PORT);
    fprintf(stderr, "  -b addr    IPv4 address to listen on (0.0.0.0 for all) [%s]\n",
            SERVER_DEFAULT_BIND);
    fprintf(stderr, "  -m n       Maximum number of clients [%d]\n",
            SERVER_DEFAULT_MAX_CLIENTS);
    fprintf(stderr, "  -h         Show help\n");
    fprintf(stderr, "  --debug    Enable debug output\n");
    fprintf(stderr, "  --version  Show version\n");
}

// Whole decimal number in [lo, hi], nothing else around it. Returns 0 or -1.
static int parse_int(const char* text, long lo, long hi, int* out) {
    // errno is cleared first because strtol sets it only on overflow. For -p, "80" passes, "80x"
    // fails on *end, "" fails on end == text, and "70000" fails on hi.
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return -1;
    }
    *out = (int)v;
    return 0;
}

struct server_options {
    int port;
    char bind_addr[64];
    int max_clients;
    bool debug;
};

// Reads the options; on a bad one prints one line and exits with status 1,
// on -h prints the usage and exits with 0.
static void parse_args(server_options* o, int argc, char** argv) {
    // Takes out every "--debug" by moving the other words down, so getopt never sees it; argc
    // shrinks by the number of words removed.
    int n = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--debug") == 0) {
            o->debug = true;
        } else {
            argv[n++] = argv[i];
        }
    }
    argc = n;
    opterr = 0;
    int opt;
    // Without a leading '+', glibc getopt moves non-option words behind the options, where the
    // check after the loop finds them.
    while ((opt = getopt(argc, argv, ":p:b:m:h")) != -1) {
        switch (opt) {
            case 'p':
                if (parse_int(optarg, 0, 65535, &o->port) < 0) {
                    fprintf(stderr, "Error: port must be 0-65535\n");
                    exit(1);
                }
                break;
            case 'b': {
                sockaddr_in probe;
                // The text is tried on a throwaway sockaddr_in, so only text that make_ipv4_addr
                // accepts and that fits bind_addr whole is kept.
                if (strlen(optarg) >= sizeof(o->bind_addr) ||
                    make_ipv4_addr(&probe, optarg, 0) < 0) {
                    fprintf(stderr,
                            "Error: listen address must be a dotted IPv4 address\n");
                    exit(1);
                }
                snprintf(o->bind_addr, sizeof(o->bind_addr), "%s", optarg);
                break;
            }
            case 'm':
                if (parse_int(optarg, 1, SERVER_MAX_CLIENTS_LIMIT, &o->max_clients) < 0) {
                    fprintf(stderr, "Error: max clients must be 1-%d\n",
                            SERVER_MAX_CLIENTS_LIMIT);
                    exit(1);
                }
                break;
            case 'h':
                print_usage(argv[0]);
                exit(0);
            case ':':
                fprintf(stderr, "Error: option '-%c' requires an argument\n", optopt);
                exit(1);
            default:
                fprintf(stderr, "Error: unknown option '-%c'\n", optopt);
                exit(1);
        }
    }
    // Any word left after the options, such as the 9000 in "kl-server 9000", is refused rather
    // than ignored.
    if (optind < argc) {
        fprintf(stderr, "Error: unexpected argument '%s'\n", argv[optind]);
        exit(1);
    }
}

static int install_signals() {
    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        fprintf(stderr, "kl-server: pipe: %s\n", strerror(errno));
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    // sa_flags stays 0, so SA_RESTART is not set: a blocking poll returns EINTR, and server_run
    // goes back to the top of its loop, where it sees the stop flag.
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    ignore_sigpipe();
    return 0;
}

int main(int argc, char** argv) {
    // "--version" anywhere in argv is answered before any other option is read, even after a bad
    // one.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            fprintf(stderr, "kl-server version %s\n", KL_VERSION);
            fprintf(stderr, "Compiled %s at %s\n", __DATE__, __TIME__);
            return 0;
        }
    }
    server_options opt;
    // Zeroed first so that debug starts false; the other fields get their defaults below, and
    // parse_args overwrites them.
    memset(&opt, 0, sizeof(opt));
    opt.port = KL_DEFAULT_PORT;
    snprintf(opt.bind_addr, sizeof(opt.bind_addr), "%s", SERVER_DEFAULT_BIND);
    opt.max_clients = SERVER_DEFAULT_MAX_CLIENTS;
    parse_args(&opt, argc, argv);

    // The handlers go in before the server opens sockets, so a signal during start-up already sets
    // the flag the loop reads first.
    if (install_signals() < 0) {
        return 1;
    }
    server_state st;
    if (server_init(&st, opt.max_clients, opt.debug) < 0) {
        return 1;
    }
    // With -p 0, server_listen writes the port the system picked into this variable, and that is
    // the port the debug line shows.
    int port = 0;
    if (server_listen(&st, opt.bind_addr, opt.port, &port) < 0) {
        server_free(&st);
        return 1;
    }
    if (opt.debug) {
        fprintf(stderr, "kl-server: listening on %s:%d (tcp and udp)\n", opt.bind_addr,
                port);
    }
    // Returns when a signal has set g_stop or written to the pipe, or with a negative value when
    // poll fails.
    int rc = server_run(&st, &g_stop, g_wake_pipe[0]);
    server_free(&st);
    close(g_wake_pipe[0]);
    close(g_wake_pipe[1]);
    if (opt.debug) {
        fprintf(stderr, "kl-server: stopped\n");
    }
    // A poll failure gives exit status 1; a stop by signal gives 0.
    return rc < 0 ? 1 : 0;
}
