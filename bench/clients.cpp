/*
 * Opens client connections through a loopback relay or proxy, performs the endpoint's access step
 * if it has one, and then times uploads, downloads, mixed parallel streams, connection set-up and
 * connection bursts. A stream measurement first sends a header with mode, size and seed;
 * downloaded bytes are compared with the pattern the seed yields, while an upload counts only once
 * the target's one-byte verdict is in. Timeout, tail setting and open-stream counter are plain
 * shared variables without a lock, so set them before a measurement starts. A failure leaves its
 * reason in *error and comes back as a negative figure.
 */
#include "clients.h"

#include "load_servers.h"
#include "net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

using namespace testsupport;

namespace {
// A stalled relay fails its measurement after this long without progress.
int io_timeout_seconds = 15;
constexpr size_t READ_BUFFER = 256 * 1024;

// The constant false lets a caller record the reason and leave in one return statement.
bool fail(std::string *error, const std::string &text)
{
    *error = text;
    return false;
}

// Reads a CONNECT reply up to its empty line; nothing may follow it, since
// the target only speaks when spoken to.
bool read_connect_reply(int fd, std::string *error)
{
    std::string reply;
    char chunk[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
        // Checked before each read, so a reply without an empty line is dropped once it passes
        // 8192 bytes, at 9216 at the latest.
        if (reply.size() > 8192)
            return fail(error, "CONNECT reply too long");
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return fail(error, "proxy closed during CONNECT");
        reply.append(chunk, static_cast<size_t>(n));
    }
    // Anything past the empty line would belong to the tunnelled stream and be lost to the later
    // reads, so it is refused here.
    if (reply.size() != reply.find("\r\n\r\n") + 4)
        return fail(error, "bytes after the CONNECT reply");
    // The status code follows the first space: in "HTTP/1.1 200 OK" the space is at 8 and the
    // comparison covers positions 9 to 11.
    size_t space = reply.find(' ');
    if (space == std::string::npos || reply.compare(space + 1, 3, "200") != 0)
        return fail(error, "CONNECT refused: " + reply.substr(0, reply.find('\r')));
    return true;
}

bool socks5_handshake(int fd, int target_port, std::string *error)
{
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char method[2];
    if (!write_full(fd, greeting, sizeof greeting) || !read_full(fd, method, 2))
        return fail(error, "SOCKS 5 greeting failed");
    if (method[0] != 5 || method[1] != 0)
        return fail(error, "SOCKS 5 method refused");
    unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1,
                                 static_cast<unsigned char>(target_port >> 8),
                                 static_cast<unsigned char>(target_port & 0xff)};
    unsigned char reply[4];
    if (!write_full(fd, request, sizeof request) || !read_full(fd, reply, 4))
        return fail(error, "SOCKS 5 request failed");
    if (reply[1] != 0)
        return fail(error, "SOCKS 5 CONNECT refused, code " + std::to_string(reply[1]));
    // The bound address must be read off the socket, or its bytes would pass for stream data. Its
    // length depends on the address type: IPv4 takes 4 + 2 port bytes, IPv6 16 + 2; any other type
    // counts as malformed.
    size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    unsigned char bound[18];
    if (rest == 0 || !read_full(fd, bound, rest))
        return fail(error, "SOCKS 5 reply malformed");
    return true;
}

bool socks4_handshake(int fd, int target_port, std::string *error)
{
    // SOCKS 4 puts the port before the address; the final 0 ends an empty user name.
    const unsigned char request[9] = {4, 1, static_cast<unsigned char>(target_port >> 8),
                                      static_cast<unsigned char>(target_port & 0xff), 127, 0, 0, 1, 0};
    unsigned char reply[8];
    if (!write_full(fd, request, sizeof request) || !read_full(fd, reply, 8))
        return fail(error, "SOCKS 4 request failed");
    if (reply[1] != 0x5a)
        return fail(error, "SOCKS 4 CONNECT refused, code " + std::to_string(reply[1]));
    return true;
}

bool send_header(int fd, char mode, uint64_t bytes, uint32_t seed, std::string *error)
{
    StreamHeader header;
    header.mode = mode;
    header.seed = seed;
    header.size = bytes;
    std::string encoded = encode_stream_header(header);
    if (!write_full(fd, encoded.data(), encoded.size()))
        return fail(error, "stream header not sent");
    return true;
}

bool upload_tail_counts = false;
// Borrowed from the caller, so the counter must outlive the measurements, or be replaced by null,
// which turns the waiting off.
const std::atomic<int> *open_streams = nullptr;
// Enough bytes after the counted ones to fill a loopback segment behind a
// held-back last chunk; more would only be relayed after the figure.
constexpr uint64_t MAX_FILLER = 256 * 1024;

// Sleeps up to 5000 times for a millisecond each. Running out of time is not an error: the
// measurement keeps its result.
void wait_for_quiet()
{
    for (int waited = 0; open_streams != nullptr && open_streams->load() > 0 && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool send_pattern(int fd, uint64_t bytes, uint32_t seed, std::string *error)
{
    for (uint64_t sent = 0; sent < bytes;) {
        // One pointer from pattern_at is used for at most PATTERN_MAX_SPAN bytes, so longer
        // uploads ask for a new one at each offset.
        size_t span = static_cast<size_t>(std::min<uint64_t>(bytes - sent, PATTERN_MAX_SPAN));
        if (!write_full(fd, pattern_at(seed, sent), span))
            return fail(error, "upload broken after " + std::to_string(sent) + " bytes");
        sent += span;
    }
    // Until the verdict comes, more bytes follow the counted ones: a relay
    // that holds a small last chunk back for an acknowledgement (Nagle's
    // algorithm against a delayed ACK) would otherwise add up to 40 ms to
    // the figure by chance. The target reads and drops them.
    uint64_t extra = 0;
    for (;;) {
        bool more = !upload_tail_counts && extra < MAX_FILLER;
        // Once the filler is used up, only input is watched; a socket that stays writable would
        // otherwise wake the loop without pause.
        pollfd watched{fd, static_cast<short>(more ? POLLIN | POLLOUT : POLLIN), 0};
        if (poll(&watched, 1, io_timeout_seconds * 1000) <= 0)
            return fail(error, "upload: no verdict from the target");
        // Looked at before sending, so a verdict stops the filler at once. A hang-up or error also
        // ends the loop, and the read below tells whether a verdict still arrived.
        if (watched.revents & (POLLIN | POLLHUP | POLLERR))
            break;
        // The send may take only part of the block or nothing, hence the count by n. A failed send
        // is left to the next poll, and MSG_NOSIGNAL keeps a closed connection from killing the
        // process with SIGPIPE.
        ssize_t n = send(fd, pattern_at(seed, bytes + extra), 16384, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            extra += static_cast<uint64_t>(n);
    }
    char verdict = 0;
    if (!read_full(fd, &verdict, 1))
        return fail(error, "upload: no verdict from the target");
    if (verdict != UPLOAD_GOOD)
        return fail(error, "upload: the target saw a wrong or missing byte");
    return true;
}

bool receive_pattern(int fd, uint64_t bytes, uint32_t seed, std::string *error)
{
    std::vector<unsigned char> buffer(READ_BUFFER);
    uint64_t received = 0;
    while (received < bytes) {
        // Never asks for more than the bytes still due, nor for more than one pattern pointer
        // covers.
        size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - received, PATTERN_MAX_SPAN));
        ssize_t n = read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(error, "download ended after " + std::to_string(received) + " of " +
                                   std::to_string(bytes) + " bytes");
        // Everything before received has already matched, so the wrong byte lies within the n
        // bytes that start at the reported offset.
        if (memcmp(buffer.data(), pattern_at(seed, received), static_cast<size_t>(n)) != 0)
            return fail(error, "download: wrong byte near offset " + std::to_string(received));
        received += static_cast<uint64_t>(n);
    }
    return true;
}

// Megabytes are decimal: 500,000,000 bytes in 2 s give 250. An elapsed time of zero gives 0 rather
// than a division by zero.
double mb_per_second(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}
}  // namespace

// Sockets get this value when they connect, so one already open keeps its old timeout; only the
// wait for an upload verdict reads the new value.
void set_io_timeout(int seconds)
{
    io_timeout_seconds = seconds;
}

void count_upload_tail(bool counted)
{
    upload_tail_counts = counted;
}

void watch_open_streams(const std::atomic<int> *count)
{
    open_streams = count;
}

namespace {
// The access step on a connected socket: nothing, CONNECT, or a SOCKS
// handshake. Returns false with *error set.
bool enter_tunnel(int fd, const Endpoint &endpoint, std::string *error)
{
    switch (endpoint.access) {
    case Access::Plain:
        return true;
    case Access::Connect: {
        std::string target = "127.0.0.1:" + std::to_string(endpoint.target_port);
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        if (!write_full(fd, request.data(), request.size()))
            return fail(error, "CONNECT not sent");
        return read_connect_reply(fd, error);
    }
    case Access::Socks5:
        return socks5_handshake(fd, endpoint.target_port, error);
    case Access::Socks4:
        return socks4_handshake(fd, endpoint.target_port, error);
    }
    return false;
}

// Connects without the access step, so that measure_burst can have all its clients connected
// before the first enters its tunnel.
int connect_client(const Endpoint &endpoint, std::string *error)
{
    int fd = connect_loopback(endpoint.port);
    if (fd < 0) {
        *error = "cannot connect to port " + std::to_string(endpoint.port);
        return -1;
    }
    set_timeouts(fd, io_timeout_seconds);
    set_no_delay(fd);
    return fd;
}
}  // namespace

int open_stream(const Endpoint &endpoint, std::string *error)
{
    int fd = connect_client(endpoint, error);
    // A descriptor whose access step failed is closed here, so the caller owns one only when the
    // result is not negative.
    if (fd >= 0 && !enter_tunnel(fd, endpoint, error)) {
        close(fd);
        return -1;
    }
    return fd;
}

double measure_upload(const Endpoint &endpoint, uint64_t bytes, uint32_t seed, std::string *error)
{
    int fd = open_stream(endpoint, error);
    if (fd < 0)
        return -1;
    // The clock starts after the tunnel is up, so the handshake is not in the figure; the header
    // and the wait for the verdict are.
    double start = now_seconds();
    bool good = send_header(fd, MODE_UPLOAD, bytes, seed, error) && send_pattern(fd, bytes, seed, error);
    double seconds = now_seconds() - start;
    close(fd);
    // The socket is closed first, since the target may count the stream as open until then. This
    // also runs after a failure, to keep leftovers out of the next measurement.
    wait_for_quiet();
    return good ? mb_per_second(bytes, seconds) : -1;
}

double measure_download(const Endpoint &endpoint, uint64_t bytes, uint32_t seed, std::string *error)
{
    int fd = open_stream(endpoint, error);
    if (fd < 0)
        return -1;
    double start = now_seconds();
    // There is no verdict to wait for: the time ends when the last byte has been received and
    // compared.
    bool good = send_header(fd, MODE_DOWNLOAD, bytes, seed, error) && receive_pattern(fd, bytes, seed, error);
    double seconds = now_seconds() - start;
    close(fd);
    wait_for_quiet();
    return good ? mb_per_second(bytes, seconds) : -1;
}

double measure_parallel(const Endpoint &endpoint, int streams, uint64_t bytes, std::string *error,
                        const std::function<void(bool started)> &on_timed)
{
    const size_t count = static_cast<size_t>(streams);
    std::vector<int> fds;
    for (size_t i = 0; i < count; ++i) {
        int fd = open_stream(endpoint, error);
        if (fd < 0) {
            // No thread exists yet, so the streams opened so far are still owned here and must be
            // closed here.
            for (int open : fds)
                close(open);
            *error = "stream " + std::to_string(i + 1) + ": " + *error;
            return -1;
        }
        fds.push_back(fd);
    }
    std::mutex lock;
    std::condition_variable go;
    bool started = false;
    std::vector<std::string> errors(count);
    // Threads write neighbouring elements at the same time. A vector of bool packs them as bits in
    // shared words, which would be a data race; char gives each its own memory.
    std::vector<char> good(count, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> guard(lock);
                // The condition lets a thread that arrives after notify_all go straight on instead
                // of waiting for a wake-up that has passed.
                go.wait(guard, [&] { return started; });
            }
            // Gives each stream its own pattern (1000, 8919, 16838 and so on), so bytes that end
            // up in the wrong stream do not match.
            uint32_t seed = 1000u + static_cast<uint32_t>(i) * 7919u;
            // Even indexes upload, so an odd number of streams has one more upload than downloads:
            // 3 streams are 2 up and 1 down.
            bool up = i % 2 == 0;
            good[i] = send_header(fds[i], up ? MODE_UPLOAD : MODE_DOWNLOAD, bytes, seed, &errors[i]) &&
                      (up ? send_pattern(fds[i], bytes, seed, &errors[i])
                          : receive_pattern(fds[i], bytes, seed, &errors[i]));
            // Done: a client that has what it came for goes, and its slot in
            // a pool is free for a stream that haproxy had to queue.
            close(fds[i]);
        });
    }
    // Called before the clock starts, and again after it stops, so the callback's own work is not
    // in the figure.
    if (on_timed)
        on_timed(true);
    double start = now_seconds();
    {
        std::lock_guard<std::mutex> guard(lock);
        started = true;
    }
    go.notify_all();
    // After the joins, good and errors can be read without the lock.
    for (auto &thread : threads)
        thread.join();
    double seconds = now_seconds() - start;
    if (on_timed)
        on_timed(false);
    wait_for_quiet();
    // Several streams may have failed; the one with the lowest index is reported, numbered from 1.
    for (size_t i = 0; i < count; ++i)
        if (!good[i]) {
            *error = "stream " + std::to_string(i + 1) + ": " + errors[i];
            return -1;
        }
    // Total bytes over the time until the slowest stream ended: 4 streams of 100 MB in 2 s give
    // 200.
    return mb_per_second(bytes * count, seconds);
}

// Expects count to be at least 1, as the mean divides by it.
double measure_setup(const Endpoint &endpoint, int count, std::string *error)
{
    double total = 0;
    for (int i = 0; i < count; ++i) {
        double start = now_seconds();
        int fd = open_stream(endpoint, error);
        if (fd < 0) {
            *error = "connection " + std::to_string(i + 1) + ": " + *error;
            return -1;
        }
        char byte = MODE_ECHO, back = 0;
        bool good = write_full(fd, &byte, 1) && read_full(fd, &back, 1) && back == byte;
        close(fd);
        // The time covers connect, access step, echo and close: 1000 connections in 0.25 s
        // altogether give 250 microseconds.
        total += now_seconds() - start;
        if (!good) {
            *error = "connection " + std::to_string(i + 1) + ": no echo";
            return -1;
        }
    }
    return total / count * 1e6;
}

}  // namespace bench

namespace bench {

// Works in passes over all clients: connect, enter the tunnel, send the byte, read it back. The
// kernel can complete a connect before the relay accepts it, so connections pile up in the listen
// queue during the first pass.
double measure_burst(const Endpoint &endpoint, int count, std::string *error)
{
    std::vector<int> fds;
    // Every return after the first connect must go through this, as the descriptors have no other
    // owner.
    auto close_all = [&] {
        for (int fd : fds)
            close(fd);
    };
    double start = now_seconds();
    for (int i = 0; i < count; ++i) {
        int fd = connect_client(endpoint, error);
        if (fd < 0) {
            close_all();
            return -1;
        }
        fds.push_back(fd);
    }
    for (int fd : fds)
        if (!enter_tunnel(fd, endpoint, error)) {
            close_all();
            return -1;
        }
    char byte = MODE_ECHO;
    // All bytes are sent before any echo is read, so the echoes are outstanding together instead
    // of one at a time.
    for (int fd : fds)
        if (!write_full(fd, &byte, 1)) {
            close_all();
            *error = "burst: echo byte not sent";
            return -1;
        }
    for (int fd : fds) {
        char back = 0;
        if (!read_full(fd, &back, 1) || back != byte) {
            close_all();
            *error = "burst: no echo";
            return -1;
        }
    }
    // Taken before the sockets are closed, so closing them adds nothing to the figure.
    double millis = (now_seconds() - start) * 1e3;
    close_all();
    return millis;
}

}  // namespace bench
