// Loopback sockets for the fuzz targets: a listener, a connected pair, and
// closing with a reset so that thousands of short connections a second
// leave nothing in TIME_WAIT.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzznet {

// Ends the run: a broken invariant is a finding, reported like a crash.
[[noreturn]] inline void fail(const char *what)
{
    int error = errno;
    fprintf(stderr, "fuzz invariant broken: %s (last errno: %s)\n", what, strerror(error));
    abort();
}

// The tools print a line for every connection; a harness running thousands
// a second sends them to /dev/null.
inline void send_stdout_to_null()
{
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0)
        fail("stdout to /dev/null");
    close(null_fd);
}

// The wait of one pass of a tool's loop: working becomes what of master is
// readable now or within wait_ms. False when nothing is.
inline bool wait_for_readable(fd_set *working, const fd_set &master, int max_fd, int wait_ms)
{
    int ready;
    do {
        // libFuzzer's timer signal may interrupt the wait.
        *working = master;
        timeval wait{0, wait_ms * 1000};
        ready = select(max_fd + 1, working, nullptr, nullptr, &wait);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        fail("select");
    return ready > 0;
}

// A listening socket on 127.0.0.1 at a port the system picks.
inline int listen_loopback(sockaddr_in *address)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (bind(fd, reinterpret_cast<sockaddr *>(address), length) < 0 || listen(fd, 16) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(address), &length) < 0)
        fail("listen");
    return fd;
}

// A blocking connect that survives libFuzzer's timer signal: connecting
// again after EINTR waits for the same attempt. Returns connect's result.
inline int connect_blocking(int fd, const sockaddr_in *address)
{
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address);
    } while (result < 0 && errno == EINTR);
    return result;
}

// A client connected to address from the next of the loopback sources
// 127.network.1.1 to 127.network.254.254, or the run fails with what. A client
// that ends its stream first leaves its side of the connection in TIME_WAIT:
// spread over that many sources, thousands of inputs a second still find a
// free port.
inline int connect_from_next_loopback_source(const sockaddr_in *address, uint32_t network, const char *what)
{
    static uint32_t inputs_run = 0;
    ++inputs_run;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr =
        htonl(0x7f000000u | (network << 16) | ((inputs_run / 254 % 254 + 1) << 8) | (inputs_run % 254 + 1));
    if (client < 0 || bind(client, reinterpret_cast<sockaddr *>(&source), sizeof source) < 0 ||
        connect_blocking(client, address) < 0)
        fail(what);
    return client;
}

inline void close_with_reset(int fd)
{
    if (fd < 0)
        return;
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// Writes all bytes; the peer's buffers hold what the targets send.
inline void write_all(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the target closed first; what it missed is its business
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

// Everything readable on fd now, without waiting for more.
inline std::string drain(int fd)
{
    std::string got;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(chunk, static_cast<size_t>(n));
    }
}

// Reads until end of stream, waiting at most timeout_ms for each piece.
inline std::string read_to_end(int fd, int timeout_ms)
{
    std::string got;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            fail("peer neither sent nor closed in time");
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(chunk, static_cast<size_t>(n));
    }
}

// Open sockets among the first 1024 descriptors: compared before and after
// an input. Only sockets count, since only sockets are the targets' to leak:
// libFuzzer's leak check runs the sanitizer's tracer, which opens pipes of
// its own that may still be open when the count is taken.
inline int open_descriptor_count()
{
    int count = 0;
    struct stat status;
    for (int fd = 0; fd < 1024; ++fd)
        if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode))
            ++count;
    return count;
}

}  // namespace fuzznet
