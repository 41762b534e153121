// Servers for the benchmarks' load runs, each served by one thread of its
// own: the target every stream ends at, a small super-server for the tools
// that run per connection, and a DNS-over-TCP responder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Every benchmark stream carries this pattern: the byte at stream position p is
// pattern_bytes()[(seed + p) % PATTERN_PERIOD]. The table holds
// PATTERN_PERIOD + PATTERN_MAX_SPAN bytes, so any span of up to
// PATTERN_MAX_SPAN bytes is one contiguous slice of it. The period is prime,
// so it never lines up with the relays' 1500-byte chunks.
inline constexpr size_t PATTERN_PERIOD = 65521;
inline constexpr size_t PATTERN_MAX_SPAN = 65536;
const unsigned char *pattern_bytes();
// The slice for stream position position of a stream with seed seed.
inline const unsigned char *pattern_at(uint32_t seed, uint64_t position)
{
    return pattern_bytes() + (seed + position) % PATTERN_PERIOD;
}

// The first byte a client sends to the target server picks the mode.
inline constexpr char MODE_ECHO = 'E';      // one byte echoed, then wait for end of stream
inline constexpr char MODE_UPLOAD = 'U';    // header, then the client sends; '+' or '-' back
inline constexpr char MODE_DOWNLOAD = 'D';  // header, then the server sends, then closes
inline constexpr size_t STREAM_HEADER_SIZE = 16;  // mode, 3 spare, u32 seed, u64 size
inline constexpr char UPLOAD_GOOD = '+';
inline constexpr char UPLOAD_BAD = '-';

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
// the mode (above): a one-byte echo for set-up timing, or a stream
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
// query's header and question plus one A record of 127.0.0.1.
class DnsResponder : public ListenerThread {
public:
    bool start(std::string *error) { return start_listening("DNS responder", 128, error); }
    void stop() { stop_listening(); }

private:
    void run() override;
};

// The name the benchmarks' DNS queries ask for (dns_query, dns_messages.h).
inline constexpr const char *BENCH_DNS_NAME = "bench.example";

}  // namespace testsupport
