// Local target servers for tests, each on 127.0.0.1 at a port the system
// picks, and the listener base they and the benchmarks' servers share.
#pragma once

#include "net.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The one listener base of the test servers, on 127.0.0.1 at a port the
// system picks, in one of two modes:
// - a thread per connection: handler(fd) runs for each accepted connection
//   in a thread of its own, and the connection is closed when it returns;
// - one poll loop: a single thread accepts and calls the mode's handlers,
//   for servers whose connections must not wait for a thread to start.
// Destruction (or stop) stops accepting, shuts every connection down and
// joins every thread.
class TcpServer {
public:
    using Handler = std::function<void(int fd)>;
    // Thread per connection, listening at once.
    explicit TcpServer(Handler handler);
    virtual ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    int port() const { return port_; }
    size_t connections() const { return accepted_.load(); }
    // True once at least count connections have been accepted.
    bool wait_for_connections(size_t count, milliseconds timeout = milliseconds(10000));
    // Stops accepting, shuts every connection down and joins the handlers.
    // A class whose handler uses its own members calls this in its destructor.
    void stop();

protected:
    // What a poll-mode handler has left of a connection: the loop keeps
    // watching it, it has been closed, or it belongs to someone else now.
    enum class Connection { Open, Closed, HandedOver };
    struct PollMode {
        // Called once for each accepted connection; null keeps it open.
        std::function<Connection(int fd)> accepted;
        // Called whenever a connection kept open is readable.
        std::function<Connection(int fd)> readable;
        // Called after every pass of the loop, and at least every interval.
        std::function<void()> after_pass;
        milliseconds interval{1000};
        // TCP_NODELAY on every accepted connection.
        bool no_delay = true;
    };
    // Not listening until start_polled.
    TcpServer() = default;
    // Listens with the backlog and starts the poll loop. False, with an
    // error naming what, when it cannot listen.
    bool start_polled(const char *what, int backlog, PollMode mode, std::string *error);

private:
    bool start_loop();
    void accept_loop();
    void take(int fd, std::set<int> *polled);
    void serve_polled(const std::vector<pollfd> &watched, std::set<int> *polled);

    Handler handler_;
    PollMode poll_;
    Fd listener_;
    Fd wake_read_, wake_write_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::mutex mutex_;
    std::condition_variable accepted_changed_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Sends back every byte it receives; passes the client's end of stream on.
class EchoServer : public TcpServer {
public:
    EchoServer();
    ~EchoServer() override { stop(); }
};

// Sends a greeting as soon as a client connects, then echoes.
class GreetingEchoServer : public TcpServer {
public:
    explicit GreetingEchoServer(std::string greeting);
};

// Reads everything until end of stream and keeps per connection the byte
// count and checksum, in order of completion.
class SinkServer : public TcpServer {
public:
    struct Received {
        size_t bytes;
        uint64_t checksum;
    };
    SinkServer();
    ~SinkServer() override { stop(); }
    // Waits until count connections have ended and returns what they sent.
    std::vector<Received> wait_for_completed(size_t count, milliseconds timeout = milliseconds(30000));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> completed_;
};

// Sends fixed content to every client, then closes its side.
class FixedContentServer : public TcpServer {
public:
    explicit FixedContentServer(std::string content);
};

// A minimal HTTP/1.0 server: answers every request with 200 and the body.
class HttpServer : public TcpServer {
public:
    explicit HttpServer(std::string body);
};

}  // namespace testsupport
