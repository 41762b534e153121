// The fuzz targets' in-process streams (fuzz/in_process_streams.h) against
// kernel sockets: one table of call scripts, each run on an in-process
// pair and on a kernel pair, the results and errno of every call written
// down and compared. A script names the kernel sockets it must match: a
// socketpair, a TCP connection on 127.0.0.1, or both; where the two kinds
// differ, the one the model plays is named, and why.
//
// This binary links the model's definitions of recv, send, poll and the
// rest, so the kernel sockets reach the system through them, as every other
// descriptor of a fuzz target does.
#include "in_process_streams.h"
#include "net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// SIGPIPEs so far: a write that raises one says so in its result.
volatile sig_atomic_t sigpipes = 0;
[[maybe_unused]] const bool counting_sigpipes = [] {
    (void)signal(SIGPIPE, [](int) { sigpipes = sigpipes + 1; });
    return true;
}();

enum Kind : unsigned { MODEL = 0, UNIX = 1, TCP = 2 };
constexpr unsigned BOTH = UNIX | TCP;

enum Op {
    SEND,           // send(size bytes, flags)
    WRITE,          // write(size bytes)
    RECV,           // recv(size, flags)
    READ,           // read(size)
    RECVFROM,       // recvfrom(size, flags) with room for an address
    SHUTDOWN,       // shutdown(size as how)
    CLOSE,
    NONBLOCK,       // fcntl O_NONBLOCK on
    POLL,           // poll(size as events, timeout 0)
    SELECT,         // select for reading and writing, timeout 0
    INQ,            // ioctl SIOCINQ
    FILL,           // non-blocking sends of 64 KiB until one takes nothing
    BIG_SEND,       // one non-blocking send far beyond any buffer
    SEND_TIMEOUT,   // SO_SNDTIMEO of size milliseconds, read back
    LINGER_ZERO,    // SO_LINGER on with a zero time
    DRAIN,          // non-blocking reads until nothing is left
    KEEP_UP,        // the end's reader reads while its peer waits
    WAIT_OUT,       // poll for POLLOUT, waiting up to 10 s
    COLLECT,        // what a reader that kept up got, once the stream ended
};

struct Step {
    Op op;
    int end;  // 0 or 1
    size_t size = 0;
    int flags = 0;
};

struct Script {
    const char *name;
    unsigned kinds;  // the kernel pairs the model must match
    std::vector<Step> steps;
};

// The bytes end e writes are a running pattern, so that a read shows
// which bytes it got.
char pattern_byte(int end, size_t offset)
{
    return static_cast<char>((end == 0 ? 'a' : 'A') + offset % 26);
}

std::string errno_name(int error)
{
    switch (error) {
    case EAGAIN:
        return "EAGAIN";
    case EPIPE:
        return "EPIPE";
    case ECONNRESET:
        return "ECONNRESET";
    case ENOTCONN:
        return "ENOTCONN";
    case EINVAL:
        return "EINVAL";
    default:
        return "errno " + std::to_string(error);
    }
}

std::string result(ssize_t n, int error)
{
    return n < 0 ? "-1 " + errno_name(error) : std::to_string(n);
}

std::string events_text(int events)
{
    static const std::pair<int, const char *> NAMES[] = {
        {POLLIN, "IN"}, {POLLOUT, "OUT"}, {POLLRDHUP, "RDHUP"}, {POLLHUP, "HUP"}, {POLLERR, "ERR"}, {POLLNVAL, "NVAL"}};
    std::string text;
    for (const auto &[bit, name] : NAMES)
        if (events & bit)
            text += text.empty() ? name : std::string("|") + name;
    return text.empty() ? "-" : text;
}

// A pair of connected ends of one kind, and what the script did with them.
class Pair {
public:
    explicit Pair(Kind kind) : kind_(kind)
    {
        if (kind == MODEL) {
            streams::make_pair(fd_);
            // A limit in the range of a local socket's buffers.
            for (int fd : fd_)
                streams::limit_receive_queue(fd, MODEL_CAPACITY, streams::READS_WHEN_CALLED);
        } else if (kind == UNIX) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0) << strerror(errno);
        } else {
            make_tcp_pair();
        }
    }
    ~Pair()
    {
        // A reader still waiting gets the end of its stream.
        for (int fd : fd_)
            if (fd >= 0 && !readers_.empty())
                shutdown(fd, SHUT_RDWR);
        for (std::thread &reader : readers_)
            if (reader.joinable())
                reader.join();
        for (int fd : fd_)
            if (fd >= 0)
                close(fd);
    }

    std::string run(const Step &step)
    {
        int pipes = sigpipes;
        std::string outcome = call(step);
        int error = errno;
        if (sigpipes != pipes)
            outcome += ", SIGPIPE";
        if (outcome.rfind("-1 ", 0) != 0)
            settle(step);
        errno = error;
        return std::to_string(step.end) + " " + name_of(step.op) + ": " + outcome;
    }

private:
    static constexpr size_t MODEL_CAPACITY = 200000;
    static constexpr size_t CHUNK = 65536;

    void make_tcp_pair()
    {
        int port = 0;
        int listener = testsupport::listen_tcp("127.0.0.1", 0, &port, 1);
        ASSERT_GE(listener, 0);
        fd_[0] = testsupport::connect_loopback(port);
        fd_[1] = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(fd_[0], 0);
        ASSERT_GE(fd_[1], 0);
    }

    static const char *name_of(Op op)
    {
        static const char *const NAMES[] = {"send", "write", "recv", "read", "recvfrom", "shutdown", "close",
                                            "nonblock", "poll", "select", "inq", "fill", "big send",
                                            "send timeout", "linger zero", "drain", "keep up", "wait out",
                                            "collect"};
        return NAMES[op];
    }

    std::string written_bytes(int end, size_t size)
    {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = pattern_byte(end, sent_[end] + i);
        return bytes;
    }

    // Takes n bytes just read by end: true when they are the next ones the
    // peer wrote.
    bool take_read(int end, const char *bytes, size_t n, bool peek)
    {
        bool in_order = true;
        for (size_t i = 0; i < n; ++i)
            in_order = in_order && bytes[i] == pattern_byte(1 - end, read_[end] + i);
        if (!peek)
            read_[end] += n;
        return in_order;
    }

    std::string read_result(int end, ssize_t n, int error, const std::string &into, bool peek)
    {
        if (n <= 0)
            return result(n, error);
        bool in_order = take_read(end, into.data(), static_cast<size_t>(n), peek);
        return std::to_string(n) + " \"" + into.substr(0, static_cast<size_t>(n)) + "\"" +
               (in_order ? "" : " out of order");
    }

    std::string sent_result(int end, ssize_t n, int error, size_t asked)
    {
        if (n > 0)
            sent_[end] += static_cast<size_t>(n);
        if (n > 0 && static_cast<size_t>(n) < asked)
            return "short";
        return result(n, error);
    }

    std::string call(const Step &step)
    {
        int fd = fd_[step.end];
        int end = step.end;
        switch (step.op) {
        case SEND:
        case WRITE: {
            std::string bytes = written_bytes(end, step.size);
            ssize_t n = step.op == SEND ? send(fd, bytes.data(), bytes.size(), step.flags)
                                        : write(fd, bytes.data(), bytes.size());
            return sent_result(end, n, errno, step.size);
        }
        case RECV:
        case READ:
        case RECVFROM: {
            std::string into(step.size, '\0');
            ssize_t n;
            std::string address;
            if (step.op == RECV) {
                n = recv(fd, into.data(), into.size(), step.flags);
            } else if (step.op == READ) {
                n = read(fd, into.data(), into.size());
            } else {
                sockaddr_storage from;
                socklen_t length = sizeof from;
                n = recvfrom(fd, into.data(), into.size(), step.flags, reinterpret_cast<sockaddr *>(&from),
                             &length);
                // A stream socket gives no address (TCP leaves the length as it was).
                address = length == 0 || length == sizeof from ? ", no address" : ", an address";
            }
            int error = errno;
            return read_result(end, n, error, into, (step.flags & MSG_PEEK) != 0) + address;
        }
        case SHUTDOWN: {
            int n = shutdown(fd, static_cast<int>(step.size));
            return result(n, errno);
        }
        case CLOSE: {
            int closed = close(fd);
            fd_[end] = -1;
            return result(closed, errno);
        }
        case NONBLOCK: {
            int flags = fcntl(fd, F_GETFL);
            int n = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            return result(n, errno) + ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? ", O_NONBLOCK" : ", blocking");
        }
        case POLL: {
            pollfd watched{fd, static_cast<short>(step.size), 0};
            int n = poll(&watched, 1, 0);
            return result(n, errno) + " " + events_text(watched.revents);
        }
        case SELECT: {
            fd_set readable, writable;
            FD_ZERO(&readable);
            FD_ZERO(&writable);
            FD_SET(fd, &readable);
            FD_SET(fd, &writable);
            timeval none{0, 0};
            int n = select(fd + 1, &readable, &writable, nullptr, &none);
            return result(n, errno) + (FD_ISSET(fd, &readable) ? " readable" : "") +
                   (FD_ISSET(fd, &writable) ? " writable" : "");
        }
        case INQ: {
            int queued = -1;
            int n = ioctl(fd, SIOCINQ, &queued);
            return n < 0 ? result(n, errno) : std::to_string(queued);
        }
        case FILL: {
            // Until a send takes nothing and the bytes in flight have
            // landed (TCP) without making room; a kernel's buffers hold a
            // few MiB at most.
            std::string bytes(CHUNK, '\0');
            for (int i = 0; i < 4096; ++i) {
                bytes = written_bytes(end, CHUNK);
                ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent_[end] += static_cast<size_t>(n);
                    continue;
                }
                int error = errno;
                wait_until_landed(fd);
                if (n < 0 && error == EAGAIN && (events_now(fd, POLLOUT) & POLLOUT) != 0)
                    continue;
                return "took some, then " + result(n, error);
            }
            return "never full";
        }
        case BIG_SEND: {
            std::string bytes = written_bytes(end, 64 * 1024 * 1024);
            ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return sent_result(end, n, errno, bytes.size());
        }
        case SEND_TIMEOUT: {
            timeval timeout{0, static_cast<suseconds_t>(step.size * 1000)};
            int n = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            int error = errno;
            timeval back{};
            socklen_t length = sizeof back;
            getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &back, &length);
            return result(n, error) + ", reads back " + std::to_string(back.tv_sec * 1000 + back.tv_usec / 1000) +
                   " ms";
        }
        case LINGER_ZERO: {
            linger abortive{1, 0};
            int n = setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            return result(n, errno);
        }
        case DRAIN: {
            size_t total = 0;
            bool in_order = true;
            std::string chunk(CHUNK, '\0');
            ssize_t n;
            while ((n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
                in_order = take_read(end, chunk.data(), static_cast<size_t>(n), false) && in_order;
                total += static_cast<size_t>(n);
            }
            return std::string(total > 0 ? "took some" : "took none") + (in_order ? "" : " out of order") +
                   ", then " + result(n, errno);
        }
        case KEEP_UP:
            if (kind_ == MODEL) {
                streams::limit_receive_queue(fd, MODEL_CAPACITY, streams::READS_WHILE_PEER_WAITS);
            } else {
                readers_.emplace_back([this, fd, end] { keep_reading(fd, end); });
            }
            return "";
        case WAIT_OUT: {
            pollfd watched{fd, POLLOUT, 0};
            int n = poll(&watched, 1, 10000);
            return result(n, errno) + " " + events_text(watched.revents);
        }
        case COLLECT:
            if (kind_ == MODEL) {
                std::string chunk(CHUNK, '\0');
                ssize_t n;
                while ((n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
                    kept_in_order_ = take_read(end, chunk.data(), static_cast<size_t>(n), false) && kept_in_order_;
                    kept_ += static_cast<size_t>(n);
                }
                kept_ended_ = n == 0;
            } else {
                for (std::thread &reader : readers_)
                    reader.join();
                readers_.clear();
            }
            return std::to_string(kept_) + (kept_in_order_ ? " in order" : " out of order") +
                   (kept_ended_ ? ", then the end" : ", no end");
        }
        return "?";
    }

    // A reader in a thread of its own, until the stream ends (bounded by
    // the writer, which ends it; a blocking read never waits past that).
    void keep_reading(int fd, int end)
    {
        std::string chunk(CHUNK, '\0');
        for (;;) {
            ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                kept_ended_ = n == 0;
                return;
            }
            kept_in_order_ = take_read(end, chunk.data(), static_cast<size_t>(n), false) && kept_in_order_;
            kept_ += static_cast<size_t>(n);
        }
    }

    // On TCP, what one end did reaches the other a moment later: wait for
    // it (a bounded poll for the event, never a fixed time) so that the
    // next step sees it, as it would at once on the other kinds.
    void settle(const Step &step)
    {
        if (kind_ != TCP)
            return;
        int peer = fd_[1 - step.end];
        bool sent = (step.op == SEND || step.op == WRITE) && step.size > 0;
        if (sent && peer >= 0 && readers_.empty())
            wait_until(peer, [this, &step, peer] {
                int queued = 0;
                return ioctl(peer, SIOCINQ, &queued) == 0 &&
                       static_cast<size_t>(queued) >= sent_[step.end] - read_[1 - step.end];
            });
        else if (sent && peer < 0 && fd_[step.end] >= 0)
            // The closed peer's reset.
            wait_until(fd_[step.end], [this, &step] { return events_now(fd_[step.end], POLLOUT) & POLLERR; });
        if ((step.op == CLOSE || (step.op == SHUTDOWN && step.size != SHUT_RD)) && peer >= 0)
            wait_until(peer, [peer] { return events_now(peer, POLLRDHUP) != 0; });
        if (step.op == BIG_SEND)
            wait_until_landed(fd_[step.end]);
        if (step.op == DRAIN && peer >= 0)
            wait_until_landed(peer);
    }

    // Waits until fd, a TCP socket, has no bytes in flight: all it has
    // sent is acknowledged, what it holds unsent waits for the peer's
    // window. Then whether it has room stays as it is until the peer reads.
    void wait_until_landed(int fd)
    {
        if (kind_ != TCP)
            return;
        wait_until(fd, [fd] {
            int queued = 0, unsent = 0;
            return ioctl(fd, SIOCOUTQ, &queued) == 0 && ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && queued == unsent;
        });
    }

    static int events_now(int fd, short events)
    {
        pollfd watched{fd, events, 0};
        return poll(&watched, 1, 0) > 0 ? watched.revents : 0;
    }

    template <typename Condition>
    static void wait_until(int fd, Condition reached)
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reached() && std::chrono::steady_clock::now() < give_up) {
            pollfd watched{fd, POLLIN | POLLRDHUP, 0};
            (void)poll(&watched, 1, 10);
        }
    }

    Kind kind_;
    int fd_[2] = {-1, -1};
    size_t sent_[2] = {0, 0};
    size_t read_[2] = {0, 0};
    std::vector<std::thread> readers_;
    size_t kept_ = 0;
    bool kept_in_order_ = true;
    bool kept_ended_ = false;
};

std::vector<std::string> run_script(const Script &script, Kind kind)
{
    Pair pair(kind);
    std::vector<std::string> trace;
    for (const Step &step : script.steps)
        trace.push_back(pair.run(step));
    return trace;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += "  " + line + "\n";
    return text;
}

constexpr int DONTWAIT = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr size_t ALL_EVENTS = POLLIN | POLLOUT | POLLRDHUP;

const Script SCRIPTS[] = {
    {"PeekLeavesBytes",
     BOTH,
     {{SEND, 0, 5, DONTWAIT},
      {RECV, 1, 3, MSG_PEEK},
      {RECV, 1, 8, MSG_PEEK | MSG_DONTWAIT},
      {INQ, 1},
      {RECV, 1, 8, 0},
      {INQ, 1}}},
    {"ShortReadsTakeWhatIsThere",
     BOTH,
     {{SEND, 0, 10, DONTWAIT}, {READ, 1, 4}, {RECV, 1, 100, 0}, {RECV, 1, 0, MSG_DONTWAIT}}},
    {"NothingThereGivesEagain",
     BOTH,
     {{RECV, 1, 8, MSG_DONTWAIT},
      {RECV, 1, 8, MSG_PEEK | MSG_DONTWAIT},
      {NONBLOCK, 1},
      {READ, 1, 8},
      {RECV, 1, 8, 0},
      {SEND, 0, 2, MSG_NOSIGNAL},
      {READ, 1, 8},
      {READ, 1, 8}}},
    {"RecvfromOnAStream", BOTH, {{SEND, 0, 3, DONTWAIT}, {RECVFROM, 1, 8, 0}, {RECVFROM, 1, 8, MSG_DONTWAIT}}},
    {"ShutWrEndsThePeersStreamAfterItsBytes",
     BOTH,
     {{SEND, 0, 4, DONTWAIT},
      {SHUTDOWN, 0, SHUT_WR},
      {POLL, 1, ALL_EVENTS},
      {POLL, 0, ALL_EVENTS},
      {RECV, 1, 2, 0},
      {RECV, 1, 8, 0},
      {RECV, 1, 8, 0},
      {RECV, 1, 8, MSG_PEEK | MSG_DONTWAIT},
      {SEND, 1, 3, DONTWAIT},
      {RECV, 0, 8, 0},
      {SEND, 0, 1, DONTWAIT}}},
    {"BothSidesShut",
     BOTH,
     {{SHUTDOWN, 0, SHUT_WR}, {SHUTDOWN, 1, SHUT_WR}, {POLL, 0, ALL_EVENTS}, {POLL, 1, ALL_EVENTS},
      {SELECT, 0}, {RECV, 0, 8, 0}}},
    {"ShutRdReadsTheEnd",
     BOTH,
     {{SHUTDOWN, 1, SHUT_RD}, {POLL, 1, ALL_EVENTS}, {RECV, 1, 8, MSG_DONTWAIT}, {SEND, 1, 2, DONTWAIT}}},
    {"ShutdownWithNoSuchHow", BOTH, {{SHUTDOWN, 0, 7}, {POLL, 0, ALL_EVENTS}}},
    // A clean close: the peer reads the bytes, then the end. On TCP poll
    // gives no POLLHUP while the end may still write; a socketpair does.
    {"CloseAfterAllReadEndsTheStream",
     TCP,
     {{SEND, 0, 6, DONTWAIT},
      {SEND, 1, 2, DONTWAIT},
      {RECV, 1, 8, 0},
      {CLOSE, 1},
      {POLL, 0, ALL_EVENTS},
      {SELECT, 0},
      {RECV, 0, 8, MSG_DONTWAIT}}},
    // Closed with bytes unread: the peer's next read after the bytes it
    // was sent fails with ECONNRESET, once.
    {"CloseWithBytesUnreadResetsThePeer",
     BOTH,
     {{SEND, 0, 6, DONTWAIT},
      {SEND, 1, 4, DONTWAIT},
      {CLOSE, 1},
      {POLL, 0, ALL_EVENTS},
      {RECV, 0, 8, MSG_DONTWAIT},
      {RECV, 0, 8, MSG_DONTWAIT},
      {SEND, 0, 1, DONTWAIT}}},
    // tovrel-dns ends a tunnel it gave up on with an abortive close.
    {"CloseWithLingerZeroResetsThePeer",
     TCP,
     {{SEND, 1, 4, DONTWAIT}, {LINGER_ZERO, 1}, {CLOSE, 1}, {POLL, 0, ALL_EVENTS}, {RECV, 0, 8, MSG_DONTWAIT},
      {RECV, 0, 8, MSG_DONTWAIT}}},
    // A write to a closed peer: EPIPE at once, as on a socketpair. TCP
    // takes the first write and fails the next, once the peer's reset is
    // back, which the tools handle alike and which would tie the outcome
    // to when that reset arrives.
    {"WriteToAClosedPeerGivesEpipe",
     UNIX,
     {{CLOSE, 1}, {SEND, 0, 3, DONTWAIT}, {SEND, 0, 3, DONTWAIT}, {WRITE, 0, 3}, {RECV, 0, 8, 0}}},
    // A peer that closed cleanly: the end reads the end of its stream and
    // may still write. On a socketpair poll gives POLLHUP at once; on TCP
    // only once both ways are shut, which the tools see.
    {"PeerClosedCleanly", TCP, {{CLOSE, 1}, {POLL, 0, ALL_EVENTS}, {SELECT, 0}, {RECV, 0, 8, 0}}},
    {"WriteAfterShutWrGivesEpipe", BOTH, {{SHUTDOWN, 0, SHUT_WR}, {SEND, 0, 3, DONTWAIT}, {WRITE, 0, 0}}},
    {"PollAndSelectReadiness",
     BOTH,
     {{POLL, 0, ALL_EVENTS},
      {POLL, 0, POLLIN},
      {SELECT, 0},
      {SEND, 1, 1, DONTWAIT},
      {POLL, 0, ALL_EVENTS},
      {POLL, 0, POLLOUT},
      {SELECT, 0},
      {RECV, 0, 1, 0},
      {POLL, 0, ALL_EVENTS}}},
    // A full queue: sends take what fits (a short write), then nothing
    // (EAGAIN), and poll withholds POLLOUT.
    {"FullQueueShortWriteThenEagain",
     BOTH,
     {{BIG_SEND, 0}, {FILL, 0}, {POLL, 0, ALL_EVENTS}, {SELECT, 0}, {DRAIN, 1}}},
    // Once full, nothing more fits until the reader reads, and then some
    // does, whether the end is non-blocking or has a send timeout (then
    // nothing goes once the timeout has passed). TCP takes a few more small
    // writes once poll has withheld POLLOUT, until its buffer is full to
    // the byte; where that is, is its own, and the tools make no use of it.
    {"FullQueueTakesNothingUntilRead",
     UNIX,
     {{FILL, 0},
      {SEND, 0, 10, DONTWAIT},
      {DRAIN, 1},
      {POLL, 0, ALL_EVENTS},
      {SEND, 0, 10, DONTWAIT},
      {DRAIN, 1}}},
    {"FullQueueOnANonBlockingEnd", UNIX, {{NONBLOCK, 0}, {FILL, 0}, {WRITE, 0, 5}, {SEND, 0, 5, MSG_NOSIGNAL}}},
    {"BlockingWriteToAFullQueueTimesOut",
     UNIX,
     {{SEND_TIMEOUT, 0, 100}, {FILL, 0}, {SEND, 0, 5, MSG_NOSIGNAL}, {WRITE, 0, 5}}},
    // A reader that keeps up: a blocking write goes through whole, and a
    // poll for POLLOUT on a full queue finds room.
    {"AReaderThatKeepsUp",
     BOTH,
     {{KEEP_UP, 1},
      {SEND, 0, 20000000, MSG_NOSIGNAL},
      {WAIT_OUT, 0},
      {SHUTDOWN, 0, SHUT_WR},
      {COLLECT, 1}}},
};

class StreamModel : public ::testing::TestWithParam<Script> {};

TEST_P(StreamModel, CallsGiveWhatKernelSocketsGive)
{
    const Script &script = GetParam();
    std::vector<std::string> model = run_script(script, MODEL);
    for (Kind kind : {UNIX, TCP}) {
        if ((script.kinds & kind) == 0)
            continue;
        std::vector<std::string> kernel = run_script(script, kind);
        EXPECT_EQ(model, kernel) << "in-process:\n"
                                 << joined(model) << (kind == UNIX ? "socketpair" : "TCP") << ":\n"
                                 << joined(kernel);
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, StreamModel, ::testing::ValuesIn(SCRIPTS),
                         [](const ::testing::TestParamInfo<Script> &each) { return std::string(each.param.name); });

// The listener's calls, on an in-process listener and a TCP listener on
// 127.0.0.1: what the tools' accept path and the harnesses' clients meet.
class Listening {
public:
    explicit Listening(bool model) : model_(model)
    {
        if (model) {
            fd_ = streams::make_listener();
            return;
        }
        fd_ = testsupport::listen_tcp("127.0.0.1", 0, &port_, 4);
        EXPECT_GE(fd_, 0);
    }
    ~Listening()
    {
        for (int fd : opened_)
            close(fd);
        if (fd_ >= 0)
            close(fd_);
    }

    int connect_client()
    {
        int client;
        if (model_) {
            client = streams::connect_to(fd_);
        } else {
            client = testsupport::connect_loopback(port_);
            EXPECT_GE(client, 0);
            // The handshake is done once the listener has the client waiting.
            pollfd watched{fd_, POLLIN, 0};
            EXPECT_EQ(poll(&watched, 1, 10000), 1);
        }
        opened_.push_back(client);
        return client;
    }

    std::string poll_now()
    {
        pollfd watched{fd_, POLLIN | POLLOUT, 0};
        int n = poll(&watched, 1, 0);
        return "poll " + result(n, errno) + " " + events_text(watched.revents);
    }

    std::string accept_one(int flags)
    {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(fd_, reinterpret_cast<sockaddr *>(&peer), &length, flags);
        if (fd < 0)
            return "accept " + result(fd, errno);
        opened_.push_back(fd);
        last_ = fd;
        bool loopback = peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        return std::string("accept: an end, ") + std::to_string(length) + "-byte peer" +
               (loopback ? " on 127.0.0.1" : " elsewhere") +
               ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? ", O_NONBLOCK" : ", blocking");
    }

    std::string close_listener()
    {
        int n = close(fd_);
        fd_ = -1;
        return "close " + result(n, errno);
    }

    int fd() const { return fd_; }
    int last_accepted() const { return last_; }
    bool model() const { return model_; }

private:
    bool model_;
    int fd_ = -1;
    int last_ = -1;
    int port_ = 0;
    std::vector<int> opened_;
};

std::vector<std::string> run_listening(bool model)
{
    Listening listener(model);
    std::vector<std::string> trace;
    trace.push_back(listener.poll_now());
    int flags = fcntl(listener.fd(), F_GETFL);
    fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK);
    trace.push_back(listener.accept_one(0));
    int first = listener.connect_client();
    trace.push_back(listener.poll_now());
    trace.push_back(listener.accept_one(0));
    trace.push_back(listener.poll_now());
    char byte = 'x';
    trace.push_back("client send " + result(send(first, &byte, 1, MSG_NOSIGNAL), 0));
    int accepted = listener.last_accepted();
    pollfd readable{accepted, POLLIN, 0};
    (void)poll(&readable, 1, 10000);
    char got = 0;
    ssize_t took = recv(accepted, &got, 1, MSG_DONTWAIT);
    trace.push_back("accepted recv " + result(took, 0) + " " + got);
    listener.connect_client();
    trace.push_back(listener.accept_one(SOCK_NONBLOCK));
    // A client still waiting when the listener closes is reset.
    int waiting = listener.connect_client();
    trace.push_back(listener.close_listener());
    pollfd ended{waiting, POLLRDHUP, 0};
    (void)poll(&ended, 1, 10000);
    char none;
    ssize_t n = recv(waiting, &none, 1, MSG_DONTWAIT);
    trace.push_back("waiting client recv " + result(n, errno));
    return trace;
}

TEST(StreamModelListener, AcceptGivesWhatATcpListenerGives)
{
    std::vector<std::string> model = run_listening(true);
    std::vector<std::string> kernel = run_listening(false);
    EXPECT_EQ(model, kernel) << "in-process:\n" << joined(model) << "TCP:\n" << joined(kernel);
}

}  // namespace
