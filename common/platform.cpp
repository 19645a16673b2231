// Thin platform layer: consistency check, clocks, sleeps, socket helpers and
// signal handling on POSIX.
#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "state.h"

// Holds 1 while the programs run; the interrupt handler stores 0 and nothing here sets it back.
std::atomic<int> g_running{1};

void kl_assert_fail(const char* cond, const char* module, int line) {
    fprintf(stderr, "ASSERT FAILED: %s at %s:%d\n", cond, module, line);
    // Flushes so the message is out before abort ends the process.
    fflush(stderr);
    abort();
}

int64_t time_now_sec() { return (int64_t)time(nullptr); }

int64_t mono_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // On EINTR, nanosleep writes the time left back into ts, so the retry sleeps only the rest.
    // 1500 ms is 1 s plus 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int wait_readable(int fd, int timeout_ms) {
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) {
        // A separate code for EINTR lets callers retry after a signal instead of treating it as an
        // error.
        return errno == EINTR ? -2 : -1;
    }
    if (r == 0) {
        return 0;
    }
    // POLLHUP/POLLERR count as readable: the read that follows reports them.
    return 1;
}

int set_nonblocking(int fd) {
    // Reads the current flags first so that the other flags are kept.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int set_tcp_keepalive(int fd, int idle_ms, int intvl_ms) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
        return -1;
    }
    // Millisecond values are cut to whole seconds: 1500 becomes 1, and anything under 1000 becomes
    // 0.
    int idle = idle_ms / 1000;
    int intvl = intvl_ms / 1000;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    return 0;
}

int write_all(int fd, const void* buf, size_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return -1;
        }
        // A partial write moves on past the bytes already written.
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

size_t read_full(int fd, void* buf, size_t n, stop_fn stop, void* arg) {
    uint8_t* p = (uint8_t*)buf;
    size_t got = 0;
    while (got < n) {
        // stop is asked before each wait of at most 100 ms, so a stop is seen within about that
        // time. Time-outs, EINTR and EAGAIN only loop again, and a read of 0 (end of input) ends
        // the loop.
        if (stop != nullptr && stop(arg)) {
            break;
        }
        int w = wait_readable(fd, 100);
        if (w == 0 || w == -2) {
            continue;
        }
        if (w < 0) {
            break;
        }
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += (size_t)r;
    }
    return got;
}

int make_ipv4_addr(sockaddr_in* out, const char* ip, int port) {
    // Zeroes the whole struct first, so the padding and port bytes hold no leftovers.
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)port);
    if (ip == nullptr || inet_pton(AF_INET, ip, &out->sin_addr) != 1) {
        out->sin_addr.s_addr = 0;
        return -1;
    }
    return 0;
}

void ipv4_to_text(const sockaddr_in* sa, char* out, size_t cap) {
    // On failure, out becomes an empty string when it has room for one byte.
    if (inet_ntop(AF_INET, &sa->sin_addr, out, (socklen_t)cap) == nullptr && cap > 0) {
        out[0] = '\0';
    }
}

void ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

static const char* g_interrupt_message = "";

static void on_interrupt(int) {
    // errno is saved and restored because the write can change it under the interrupted code. The
    // handler does only an atomic store and a write.
    int saved = errno;
    g_running.store(0, std::memory_order_release);
    ssize_t r = write(2, g_interrupt_message, strlen(g_interrupt_message));
    (void)r;
    errno = saved;
}

void install_interrupt_handler(const char* message) {
    g_interrupt_message = message;
    struct sigaction sa;
    // sa_flags stays 0, so calls blocked when a signal arrives return EINTR rather than being
    // restarted. That is how wait_readable's −2 and the loops reach their next check of g_running.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
