// Local sockets for the fuzz targets: listeners and clients, in-process
// streams (in_process_streams.h), reads and writes that never wait, and the
// count of open sockets that finds a leaked descriptor. Every input runs in
// the target's own thread: a socket's peer is the harness itself, so
// nothing here waits for another thread or a loopback handshake.
#pragma once

#include "in_process_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

// A listener whose clients the tools' accept paths take as from a TCP
// listener: an in-process one (in_process_streams.h).
inline int listen_local()
{
    return streams::make_listener();
}

// A client of listener. Its connection waits in the listener's queue until
// the tool accepts it.
inline int connect_local(int listener)
{
    return streams::connect_to(listener);
}

// Closes fd, when it is one.
inline void close_if_open(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Writes all bytes without waiting: the peer's buffers hold what the
// targets and the harness send. Returns false when the peer took less
// (it closed first, or its buffers are full).
inline bool write_all(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// True when the peer of fd, an in-process stream end, has not yet read
// all that fd sent.
inline bool unread_by_peer(int fd)
{
    return streams::unread_by_peer(fd) > 0;
}

// Everything readable on fd now, without waiting for more. *ended, when
// given, tells whether the stream has ended (or failed) behind it.
// drain_into appends them to *got.
inline void drain_into(int fd, std::string *got, bool *ended = nullptr)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (ended != nullptr)
                *ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return;
        }
        got->append(chunk, static_cast<size_t>(n));
    }
}

inline std::string drain(int fd, bool *ended = nullptr)
{
    std::string got;
    drain_into(fd, &got, ended);
    return got;
}

// Everything the peer sent on fd before it closed, which it has done
// already: a local peer's bytes are all queued by then, so nothing is
// waited for. Ends the run when the stream has not ended.
inline std::string read_after_close(int fd)
{
    bool ended = false;
    std::string got = drain(fd, &ended);
    if (!ended)
        fail("peer has not closed its stream");
    return got;
}

// Counts the sockets among the descriptors an input may use: compared
// before and after each input. An input holds a few descriptors at a time,
// each taking the lowest number free, so a socket it leaks lies among the
// eight numbers from the lowest one free before it, and the first leak
// changes the count. Only sockets count, since only sockets are the
// targets' to leak: libFuzzer's leak check runs the sanitizer's tracer,
// which opens pipes of its own that may still be open when the count is
// taken.
class SocketCount {
public:
    SocketCount()
    {
        int probe = dup(0);
        if (probe < 0)
            fail("dup for the lowest free descriptor");
        close(probe);
        first_ = probe;
        baseline_ = count();
    }
    // True when the descriptors an input may use hold as many sockets as
    // before the first input.
    bool unchanged() const { return count() == baseline_; }

private:
    static constexpr int WATCHED = 8;
    int count() const
    {
        // One poll tells which of the numbers are open (a closed one gets
        // POLLNVAL), so that only those are looked at one by one.
        pollfd watched[WATCHED];
        for (int i = 0; i < WATCHED; ++i)
            watched[i] = pollfd{first_ + i, 0, 0};
        if (poll(watched, WATCHED, 0) < 0 && errno != EINTR)
            fail("poll for open descriptors");
        int sockets = 0;
        struct stat status;
        for (const pollfd &each : watched)
            if ((each.revents & POLLNVAL) == 0 && fstat(each.fd, &status) == 0 && S_ISSOCK(status.st_mode))
                ++sockets;
        return sockets;
    }
    int first_ = 0;
    int baseline_ = 0;
};

}  // namespace fuzznet
