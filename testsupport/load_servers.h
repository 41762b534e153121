// Servers for the benchmarks' load runs, each served by one poll loop of
// its own (TcpServer's poll mode): the target every stream ends at, a small super-server for the tools
// that run per connection, and a DNS-over-TCP responder.
#pragma once

#include "servers.h"
#include "streams.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The far end of every benchmark stream on 127.0.0.1. The first byte picks
// the mode (above): a one-byte echo for set-up timing, or a stream
// whose every byte is checked on arrival (uploads) or sent from the pattern
// (downloads). Echo connections are served by one poll loop so that set-up
// times carry no thread start; streams get a thread each.
class TargetServer : public TcpServer {
public:
    ~TargetServer() override { stop(); }
    bool start(std::string *error);
    // Uploads that arrived with a wrong byte or short.
    long bad_uploads() const { return bad_uploads_.load(); }
    // Streams whose connection the target has not seen end yet.
    const std::atomic<int> *open_streams() const { return &open_streams_; }

private:
    Connection take_mode(int fd);
    std::atomic<long> bad_uploads_{0};
    std::atomic<int> open_streams_{0};
    // Echo connections that have had their echo and wait for their
    // client's end of stream.
    std::set<int> echoed_;
};

// Starts a program per accepted connection with the connection as its
// descriptors 0 and 1, as inetd does. The next connection can be run under
// strace -c instead (trace_next_into).
class MiniInetd : public TcpServer {
public:
    ~MiniInetd() override { stop(); }
    bool start(const std::vector<std::string> &argv, const std::string &stderr_path, std::string *error);
    void stop();
    // The next connection's program runs as strace -c -f -o summary_path
    // PROGRAM...; wait_traced waits for that run to end (true when it did).
    void trace_next_into(const std::string &strace_path, const std::string &summary_path);
    bool wait_traced(int timeout_ms);

private:
    Connection hand_over(int fd);
    void reap();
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
class DnsResponder : public TcpServer {
public:
    ~DnsResponder() override { stop(); }
    bool start(std::string *error);

private:
    Connection answer(int fd);
    // Per connection: the bytes of a query not complete yet.
    std::map<int, std::string> pending_;
};

// The name the benchmarks' DNS queries ask for (dns_query, dns_messages.h).
inline constexpr const char *BENCH_DNS_NAME = "bench.example";

}  // namespace testsupport
