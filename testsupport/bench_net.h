// Small socket helpers and the byte pattern shared by the benchmark's own
// programs: the driver, the floor relay and the fast CONNECT proxy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Every stream carries this pattern: the byte at stream position p is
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

// The reply of the suite's own proxy: the usual three lines.
inline constexpr const char *PROXY_REPLY_OK =
    "HTTP/1.1 200 Connection established\r\nProxy-agent: bench-fast-proxy\r\n\r\n";

// A TCP socket connected to 127.0.0.1:port. Returns the descriptor, or -1.
int connect_loopback(int port);
// A listening TCP socket on address:port (port 0: any). Returns the
// descriptor, or -1; *bound_port gets the port.
int listen_tcp(const char *address, int port, int *bound_port, int backlog = 128);
// Reads exactly count bytes. Returns false on end of stream or failure.
bool read_full(int fd, void *into, size_t count);
// Writes all count bytes. Returns false on failure.
bool write_full(int fd, const void *from, size_t count);
// Sets receive and send timeouts of a socket.
void set_timeouts(int fd, int seconds);
void set_no_delay(int fd);
// Monotonic time in seconds.
double now_seconds();
// True once some socket is listening on TCP port (any address), within
// timeout_ms; looks at /proc/net/tcp, so nothing connects to the listener.
bool wait_for_listen(int port, int timeout_ms);
// Brings up the loopback interface of a new network namespace; with an
// address, also gives it that IPv4 address (as the alias lo:1), one that is
// local but not a loopback address. Returns false on failure.
bool bring_loopback_up(const char *extra_address = nullptr);

}  // namespace bench
