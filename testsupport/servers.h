// Local target servers for tests, each on 127.0.0.1 at a port the system
// picks, serving every connection in a thread of its own.
#pragma once

#include "net.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Accepts connections and runs handler(fd) for each in its own thread.
// Destruction stops accepting, shuts every connection down and joins.
class TcpServer {
public:
    using Handler = std::function<void(int fd)>;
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

private:
    void accept_loop();

    Handler handler_;
    Fd listener_;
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
    ~GreetingEchoServer() override { stop(); }

private:
    std::string greeting_;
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
    ~FixedContentServer() override { stop(); }

private:
    std::string content_;
};

// A minimal HTTP/1.0 server: answers every request with 200 and the body.
class HttpServer : public TcpServer {
public:
    explicit HttpServer(std::string body);
    ~HttpServer() override { stop(); }

private:
    std::string body_;
};

}  // namespace testsupport
