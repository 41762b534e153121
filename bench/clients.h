// The benchmark's client: how it reaches the target through a relay, and
// the measurements. Every byte is checked as it arrives; a wrong byte, a
// short stream or a timeout is an error, never a figure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

enum class Access {
    Plain,    // connect to the relay's port; the relay knows the target
    Connect,  // connect to an HTTP proxy and ask for the target with CONNECT
    Socks5,   // SOCKS 5 CONNECT, no authentication
    Socks4,   // SOCKS 4 CONNECT
};

struct Endpoint {
    Access access = Access::Plain;
    int port = 0;         // where the client connects
    int target_port = 0;  // the target server, for Connect and the SOCKS forms
};

// Opens a stream to the target through the endpoint. Returns the descriptor
// (with timeouts set), or -1 with *error set.
int open_stream(const Endpoint &endpoint, std::string *error);

// How long a client waits for progress before its measurement fails (15 s
// unless set).
void set_io_timeout(int seconds);

// With true, an upload ends with its counted bytes, so a relay's stall on
// its last small chunk shows in the figure (default: more bytes follow).
void count_upload_tail(bool counted);
// After every stream measurement the client waits (a few seconds at most)
// until this count of streams still open at the target is 0, so that bytes
// still in flight never overlap the next measurement.
void watch_open_streams(const std::atomic<int> *count);

// Single stream: bytes sent to the target, checked there. Returns MB/s, or
// a negative value with *error set.
double measure_upload(const Endpoint &endpoint, uint64_t bytes, uint32_t seed, std::string *error);
// Single stream: bytes from the target, checked here. MB/s or negative.
double measure_download(const Endpoint &endpoint, uint64_t bytes, uint32_t seed, std::string *error);
// streams streams at once, alternately up and down, each of bytes bytes;
// all are opened first, then started together. Aggregate MB/s or negative.
// on_timed, when given, is called as the timed part starts and ends.
double measure_parallel(const Endpoint &endpoint, int streams, uint64_t bytes, std::string *error,
                        const std::function<void(bool started)> &on_timed = {});
// count sequential connect / one-byte echo / close. Mean microseconds per
// connection, or negative.
double measure_setup(const Endpoint &endpoint, int count, std::string *error);

// count clients connect back to back, then each enters its tunnel and
// echoes one byte. Milliseconds until the last echo, or negative. A relay
// that accepts fewer at once than its listen queue holds shows here.
double measure_burst(const Endpoint &endpoint, int count, std::string *error);

}  // namespace bench
