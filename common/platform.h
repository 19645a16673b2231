// Thin platform layer shared by kl-send, kl-rec and kl-server: the internal
// consistency check, socket handles and helpers, clocks and sleeps.
// Everything here is safe to call from any thread.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

typedef int socket_t;
#define SOCK_INVALID (-1)

// Prints "ASSERT FAILED: <cond> at <module>:<line>" and aborts. Guards
// programming errors only; nothing read from the network or the command line
// may ever reach a failing check.
[[noreturn]] void kl_assert_fail(const char* cond, const char* module, int line);

#define KL_ASSERT(module, cond)                      \
    do {                                             \
        if (!(cond)) {                               \
            kl_assert_fail(#cond, module, __LINE__); \
        }                                            \
    } while (0)

// Whole seconds of the C library clock (time(NULL)).
int64_t time_now_sec();

// Monotonic clock in nanoseconds (CLOCK_MONOTONIC).
int64_t mono_now_ns();

// Sleeps for ms milliseconds (restarted after signals).
void sleep_ms(int ms);

// Waits until fd is readable. Returns 1 when readable, 0 on time-out, -1 on
// a wait error, -2 when the wait was interrupted by a signal (EINTR).
int wait_readable(int fd, int timeout_ms);

// Sets O_NONBLOCK. Returns 0 or -1.
int set_nonblocking(int fd);

// Keep-alive on, first probe after idle_ms, then every intvl_ms. Returns the
// result of turning keep-alive on (0 or -1); the timing calls are best effort.
int set_tcp_keepalive(int fd, int idle_ms, int intvl_ms);

// Writes all n bytes to fd, repeating from the first unwritten byte.
// Returns 0 when everything went out, -1 as soon as a write returns 0 or less
// (the rest of the piece is abandoned).
int write_all(int fd, const void* buf, size_t n);

// Reads exactly n bytes from fd, waiting at most 100 ms at a time for input
// and asking stop() after each wait. Returns n on success, the number of bytes
// read before end of input, a read error or a stop (which is less than n).
typedef bool (*stop_fn)(void* arg);
size_t read_full(int fd, void* buf, size_t n, stop_fn stop, void* arg);

// Fills a socket address from dotted IPv4 text and a host-order port.
// Returns 0, or -1 when the text is not a dotted IPv4 address (the address is
// then 0.0.0.0).
int make_ipv4_addr(sockaddr_in* out, const char* ip, int port);

// Formats the address part of sa as dotted text into out (16 bytes at least).
void ipv4_to_text(const sockaddr_in* sa, char* out, size_t cap);

// Ignores SIGPIPE so that a write to a closed pipe or socket fails instead of
// ending the process.
void ignore_sigpipe();

// SIGINT, SIGTERM and SIGHUP (the console's interrupt, break and close) store
// 0 in g_running and write `message` to stderr; nothing else happens in the
// handler, so every thread leaves its loop at its next test of the flag.
// `message` must stay valid for the life of the process.
void install_interrupt_handler(const char* message);
