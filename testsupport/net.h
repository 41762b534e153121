// Small socket helpers for the tests and the benchmarks: free ports,
// connects, listeners, bounded and blocking reads and writes, checksums and
// deterministic payloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// An owned descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A port free on every address, for TCP and UDP, and promised to no other
// test process for a while (local_ports.h).
int free_tcp_port();
int free_udp_port();
// How long to wait for a program just started to listen or bind: a machine
// busy with other suites can hold a starting process off for seconds, and
// the wait ends as soon as the socket is there.
inline constexpr milliseconds START_WAIT{30000};
// True once a socket listens on the TCP port (any address), per /proc/net/tcp.
bool wait_for_tcp_listen(int port, milliseconds timeout);
// Sockets of this network namespace in TIME_WAIT whose remote port is the
// given one: connections closed by a client of that port, each keeping its
// local port for a minute.
int time_wait_towards(int remote_port);
// True once a UDP socket is bound to the port, per /proc/net/udp.
bool wait_for_udp_bound(int port, milliseconds timeout);

// Connects to host:port (dotted IPv4), retrying refusals until the timeout.
Fd connect_tcp(const std::string &host, int port, milliseconds timeout = milliseconds(5000));
// The errno of one connect to host:port (dotted IPv4), 0 when it is taken.
int connect_errno(const std::string &host, int port);
// A TCP socket connected to 127.0.0.1:port at the first attempt. Returns the
// descriptor, or -1.
int connect_loopback(int port);
// A listening TCP socket on address:port (port 0: any). Returns the
// descriptor, or -1; *bound_port gets the port.
int listen_tcp(const char *address, int port, int *bound_port, int backlog = 128);
// A listening socket on 127.0.0.1 at a port the system picks.
Fd listen_tcp_loopback(int *port);

// Writes all bytes within the timeout. False on failure or timeout.
bool send_all(int fd, std::string_view bytes, milliseconds timeout = milliseconds(10000));
// Reads until count bytes, end of stream or the timeout; returns what arrived.
std::string read_exactly(int fd, size_t count, milliseconds timeout = milliseconds(10000));
// Reads until the terminator has arrived (included), end of stream or timeout.
std::string read_until(int fd, std::string_view terminator, milliseconds timeout = milliseconds(10000));
// Reads until end of stream or timeout, at most limit bytes.
std::string read_until_eof(int fd, milliseconds timeout = milliseconds(10000), size_t limit = SIZE_MAX);
// True when the peer ends the stream (end of stream or reset) within the timeout;
// data that arrives first is discarded.
bool wait_for_close(int fd, milliseconds timeout = milliseconds(10000));
// True when nothing arrives and the stream stays open for the whole duration.
bool stays_silent(int fd, milliseconds duration);
// Closes with a reset instead of an orderly end of stream.
void close_with_reset(Fd &fd);

// Blocking, for the benchmarks' hot paths. Reads exactly count bytes: false
// on end of stream or failure.
bool read_full(int fd, void *into, size_t count);
// Writes all count bytes. Returns false on failure.
bool write_full(int fd, const void *from, size_t count);
// Sets receive and send timeouts of a socket.
void set_timeouts(int fd, int seconds);
void set_no_delay(int fd);
// Monotonic time in seconds.
double now_seconds();

// Brings up the loopback interface of a new network namespace; with an
// address, also gives it that IPv4 address (as the alias lo:1), one that is
// local but not a loopback address. Returns false on failure.
bool bring_loopback_up(const char *extra_address = nullptr);

// The bytes of the values given, each 0 to 255: protocol fields in tests.
inline std::string bytes_of(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// Opens `clients` connections to 127.0.0.1:port at once; each sends `bytes`
// pseudo-random bytes (seed + its index) while reading them back, as through
// an echo. Returns one text per stream: empty when it came back byte-exact,
// otherwise what went wrong.
std::vector<std::string> echo_streams_at_once(int port, int clients, size_t bytes, uint32_t seed,
                                              milliseconds timeout = milliseconds(60000));

// 64-bit FNV-1a, incremental.
class Checksum {
public:
    void add(const void *data, size_t size);
    void add(std::string_view bytes) { add(bytes.data(), bytes.size()); }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 1469598103934665603ull;
};
uint64_t checksum(std::string_view bytes);

// Deterministic pseudo-random bytes.
std::string random_bytes(size_t size, uint32_t seed);

}  // namespace testsupport
