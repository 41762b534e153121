/*
 * Socket helpers for tests, along with seeded test data and a checksum to compare it by. Functions
 * that take a timeout turn it into one steady-clock deadline and pass that through wait_events, so
 * retries and partial transfers share a single time budget. The full read and write helpers have
 * no deadline and rely on set_timeouts for a limit. Waiting for a server to come up goes through
 * the kernel's socket tables in /proc/net, which needs no connection to the server. Failures are
 * reported as false, -1, an invalid Fd or a short string, so callers have to check what they get.
 */
#include "net.h"

#include "local_ports.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as waiting for ever. Part milliseconds are
// cut off, so 12.7 ms left gives 12.
int millis_until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline. Returns poll's revents, 0 on timeout.
short wait_events(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, millis_until(deadline));
        // The time left is worked out anew on each round, so repeated signals do not stretch the
        // wait. Other poll errors return 0, just as a timeout does.
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 ? p.revents : 0;
    }
}

// The port of a /proc/net address field (hex ADDRESS:PORT), or -1.
int port_of(const std::string &field)
{
    // The last colon is the one before the port, and the port is in hex: "0100007F:0035" gives 53.
    auto colon = field.rfind(':');
    return colon == std::string::npos ? -1 : static_cast<int>(std::stoul(field.substr(colon + 1), nullptr, 16));
}

// Counts the sockets that /proc/net/FILE and FILE6 list for which
// wanted(local port, remote port, state in hex) holds.
int count_proc_net(const char *file, const std::function<bool(int, int, const std::string &)> &wanted)
{
    int count = 0;
    // Both tables are read, since a server listening on an IPv6 socket that also takes IPv4 is
    // listed only in the second.
    for (const char *family : {"", "6"}) {
        std::ifstream in(std::string("/proc/net/") + file + family);
        std::string line;
        // Skips the column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, st;
            fields >> slot >> local >> remote >> st;
            if (wanted(port_of(local), port_of(remote), st))
                ++count;
        }
    }
    return count;
}

// True when /proc/net/FILE lists a socket on the local port, in state (hex),
// or in any state when state is empty.
bool proc_net_has(const char *file, int port, const std::string &state)
{
    return count_proc_net(file, [&](int local, int, const std::string &st) {
               return local == port && (state.empty() || st == state);
           }) > 0;
}

// A TCP socket connected to address, one attempt. Returns the descriptor, or -1.
int connect_once(const sockaddr_in &address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_proc_net(const char *file, int port, const std::string &state, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // The table is looked at once even when the timeout is zero.
    do {
        if (proc_net_has(file, port, state))
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}
}  // namespace

Fd &Fd::operator=(Fd &&other) noexcept
{
    // The other object lets go before this one closes what it held, so assigning an object to
    // itself keeps its descriptor open.
    reset(other.release());
    return *this;
}

int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Takes ownership of the new descriptor after closing the old one. It must not be given the
// descriptor already held, which would be closed and then kept.
void Fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

// A reservation is checked for TCP and UDP alike, so the same call serves both functions.
int free_tcp_port() { return reserve_local_port(); }
int free_udp_port() { return reserve_local_port(); }

bool wait_for_tcp_listen(int port, milliseconds timeout)
{
    // "0A" is the kernel's code for a listening TCP socket.
    return wait_proc_net("tcp", port, "0A", timeout);
}

bool wait_for_udp_bound(int port, milliseconds timeout)
{
    // UDP has no listening state, so a socket on the port in any state will do.
    return wait_proc_net("udp", port, "", timeout);
}

// Retries with a new socket every 20 ms, which covers a server that is still starting. There is at
// least one attempt, and the deadline is looked at only between attempts. The host is a numeric
// IPv4 address, as inet_pton resolves no names.
Fd connect_tcp(const std::string &host, int port, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    for (;;) {
        Fd fd(connect_once(a));
        if (fd.valid())
            return fd;
        if (Clock::now() >= deadline)
            return Fd();
        std::this_thread::sleep_for(milliseconds(20));
    }
}

int connect_loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return connect_once(address);
}

int listen_tcp(const char *address_text, int port, int *bound_port, int backlog)
{
    // Close-on-exec, so that tools started later do not inherit it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets the bind succeed while earlier connections on the port linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, address_text, &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    // With port 0 the system picks the port, and this is how the caller gets to know it.
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    if (bound_port != nullptr)
        *bound_port = ntohs(address.sin_port);
    return fd;
}

Fd listen_tcp_loopback(int *port)
{
    return Fd(listen_tcp("127.0.0.1", 0, port, 64));
}

bool send_all(int fd, std::string_view bytes, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT keeps a blocking socket from sleeping past the deadline, and MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Reached when the send buffer is full or a signal came in; an error or hang-up also ends
        // the wait, and the next send then reports it.
        if (wait_events(fd, POLLOUT, deadline) == 0)
            return false;
    }
    return true;
}

// The count serves as the limit, so the result is shorter than asked when the timeout or the end
// of the stream comes first.
std::string read_exactly(int fd, size_t count, milliseconds timeout)
{
    return read_until_eof(fd, timeout, count);
}

// The result ends with the terminator unless time ran out or the stream ended, in which case it is
// whatever came before. An empty terminator returns at once with nothing read.
std::string read_until(int fd, std::string_view terminator, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string out;
    char byte;
    while (out.size() < terminator.size() ||
           out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0) {
        if (wait_events(fd, POLLIN, deadline) == 0)
            break;
        // One byte at a time, so that nothing after the terminator is taken from the socket and a
        // later read still finds it.
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        out.push_back(byte);
    }
    return out;
}

std::string read_until_eof(int fd, milliseconds timeout, size_t limit)
{
    auto deadline = Clock::now() + timeout;
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        if (wait_events(fd, POLLIN, deadline) == 0)
            break;
        // Never asks for more than the limit leaves, so bytes beyond it stay in the socket for the
        // next reader.
        ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - out.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Data still arriving is thrown away while waiting. A reset counts as a close, like an orderly end
// of stream.
bool wait_for_close(int fd, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        if (wait_events(fd, POLLIN, deadline) == 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return true;
    }
}

bool stays_silent(int fd, milliseconds duration)
{
    // An end of stream makes the socket readable too, so a peer that closes does not count as
    // silent.
    return wait_events(fd, POLLIN, Clock::now() + duration) == 0;
}

void close_with_reset(Fd &fd)
{
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset
    // instead of the usual orderly end.
    linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

bool read_full(int fd, void *into, size_t count)
{
    char *bytes = static_cast<char *>(into);
    while (count > 0) {
        ssize_t n = read(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        // A receive timeout set on the socket shows up here as an error, so the caller gets false;
        // the bytes read so far are already in the buffer.
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Uses plain write, so the process must ignore SIGPIPE if it is to get false, not a signal, when
// the peer has gone.
bool write_full(int fd, const void *from, size_t count)
{
    const char *bytes = static_cast<const char *>(from);
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The limit holds for each single read or write, not for a whole transfer, and zero seconds means
// no limit.
void set_timeouts(int fd, int seconds)
{
    timeval timeout{};
    timeout.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void set_no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The monotonic clock has no fixed starting point, so only differences between two results mean
// anything.
double now_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool bring_loopback_up(const char *extra_address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are fetched first so that the call below adds to them and clears none.
    // Each later step runs only while up still holds.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (up && extra_address != nullptr) {
        // The alias label gives the interface a second address; setting it on "lo" itself would
        // replace 127.0.0.1.
        ifreq alias{};
        strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        up = inet_pton(AF_INET, extra_address, &address.sin_addr) == 1;
        memcpy(&alias.ifr_addr, &address, sizeof address);
        up = up && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    }
    if (fd >= 0)
        close(fd);
    return up;
}

int time_wait_towards(int remote_port)
{
    const std::string TIME_WAIT = "06";
    return count_proc_net("tcp", [&](int, int remote, const std::string &st) {
        return remote == remote_port && st == TIME_WAIT;
    });
}

std::vector<std::string> echo_streams_at_once(int port, int clients, size_t bytes, uint32_t seed,
                                              milliseconds timeout)
{
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. A slot left empty means that stream came back whole.
    std::vector<std::string> errors(static_cast<size_t>(clients));
    std::vector<std::thread> streams;
    for (size_t i = 0; i < errors.size(); ++i) {
        streams.emplace_back([&, i] {
            Fd fd = connect_tcp("127.0.0.1", port);
            // Each stream gets its own seed, so bytes mixed up between streams show: seed 7 with
            // three clients uses 7, 8 and 9.
            std::string payload = random_bytes(bytes, seed + static_cast<uint32_t>(i));
            std::string received;
            // Reads while the main part sends. Sending everything first could stall once the echo
            // fills the buffers both ways.
            std::thread reader([&] { received = read_exactly(fd.get(), payload.size(), timeout); });
            if (!send_all(fd.get(), payload, timeout))
                errors[i] = "send failed; ";
            // The reader writes received, so it has to finish before the comparison below.
            reader.join();
            if (received.size() != payload.size() || checksum(received) != checksum(payload))
                errors[i] += "stream " + std::to_string(i) + ": got " + std::to_string(received.size()) + " bytes";
        });
    }
    for (auto &stream : streams)
        stream.join();
    return errors;
}

void Checksum::add(const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    // The state carries over between calls, so data added in pieces gives the same value as in one
    // go, and the order of the bytes matters.
    for (size_t i = 0; i < size; ++i) {
        hash_ ^= bytes[i];
        hash_ *= 1099511628211ull;
    }
}

uint64_t checksum(std::string_view bytes)
{
    Checksum c;
    c.add(bytes);
    return c.value();
}

std::string random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 4) {
        uint32_t word = static_cast<uint32_t>(engine());
        // The last copy is cut to what is left: size 10 copies 4, 4 and 2 bytes. The engine's
        // output is fixed by the C++ standard, so a seed gives the same bytes on every run.
        std::memcpy(&out[i], &word, std::min<size_t>(4, size - i));
    }
    return out;
}

int connect_errno(const std::string &host, int port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!fd.valid() || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return EINVAL;
    // The value is taken before fd's destructor closes the socket, so the close cannot overwrite
    // errno.
    return connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
}

}  // namespace testsupport
