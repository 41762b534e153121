// Servers inside the driver: the target every stream ends at, a small
// super-server for the tools that run per connection, and a DNS-over-TCP
// responder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A listener on 127.0.0.1 served by one thread of its own (run) until stop
// rings its wake pipe.
class ListenerThread {
public:
    virtual ~ListenerThread() = default;
    int port() const { return port_; }

protected:
    // Listens with the backlog and starts run(). False, with an error naming
    // what, when it cannot listen.
    bool start_listening(const char *what, int backlog, std::string *error);
    // Wakes run(), waits for it and closes the listener.
    void stop_listening();
    virtual void run() = 0;

    // What a handler has left of a connection.
    enum class Connection { Open, Closed, HandedOver };
    // A run() of connections served in one poll loop until stop: accepts
    // each (TCP_NODELAY) and calls on_readable whenever one is readable. It
    // keeps the connection unless the handler closed it or handed it over;
    // those left open at the stop are closed.
    void serve_connections(const std::function<Connection(int fd)> &on_readable);

    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// The far end of every benchmark stream on 127.0.0.1. The first byte picks
// the mode (bench_net.h): a one-byte echo for set-up timing, or a stream
// whose every byte is checked on arrival (uploads) or sent from the pattern
// (downloads). Echo connections are served by one poll loop so that set-up
// times carry no thread start; streams get a thread each.
class TargetServer : public ListenerThread {
public:
    bool start(std::string *error);
    void stop() { stop_listening(); }
    // Uploads that arrived with a wrong byte or short.
    long bad_uploads() const { return bad_uploads_.load(); }
    // Streams whose connection the target has not seen end yet.
    const std::atomic<int> *open_streams() const { return &open_streams_; }

private:
    void run() override;
    std::atomic<long> bad_uploads_{0};
    std::atomic<int> open_streams_{0};
};

// Starts a program per accepted connection with the connection as its
// descriptors 0 and 1, as inetd does. The next connection can be run under
// strace -c instead (trace_next_into).
class MiniInetd : public ListenerThread {
public:
    bool start(const std::vector<std::string> &argv, const std::string &stderr_path, std::string *error);
    void stop();
    // The next connection's program runs as strace -c -f -o summary_path
    // PROGRAM...; wait_traced waits for that run to end (true when it did).
    void trace_next_into(const std::string &strace_path, const std::string &summary_path);
    bool wait_traced(int timeout_ms);

private:
    void run() override;
    std::vector<std::string> argv_;
    std::string stderr_path_;
    std::mutex lock_;
    std::vector<pid_t> children_;
    std::string strace_path_, summary_path_;
    pid_t traced_ = -1;
    std::atomic<bool> traced_done_{false};
};

// Answers every length-prefixed DNS query on a TCP connection with the
// query's header and question plus one A record of 127.0.0.1 (bench_dns.h).
class DnsResponder : public ListenerThread {
public:
    bool start(std::string *error) { return start_listening("DNS responder", 128, error); }
    void stop() { stop_listening(); }

private:
    void run() override;
};

// The answer DnsResponder gives to a query (both without the TCP prefix).
std::string dns_answer_for(const std::string &query);
// A query for bench.example, type A, with the given id.
std::string dns_query(uint16_t id);

}  // namespace bench
