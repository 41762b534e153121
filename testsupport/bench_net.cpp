/*
 * Supplies a repeatable pseudo-random byte table and thin wrappers over blocking POSIX sockets.
 * connect_loopback() and listen_tcp() hand the caller a descriptor to own, closing it themselves
 * when a later step fails, and read_full() and write_full() then move whole blocks over it.
 * wait_for_listen() polls the kernel's socket tables against a deadline taken from now_seconds().
 * Reported failures come back as -1 or false. Apart from the table, which is built once and then
 * only read, no state is kept between calls.
 */
#include "bench_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {

const unsigned char *pattern_bytes()
{
    // A static local is initialised once, even when several threads make the first call together.
    // The fixed start value gives each process the same bytes, so two programs can check each
    // other's streams without exchanging the table.
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> bytes(PATTERN_PERIOD + PATTERN_MAX_SPAN);
        uint64_t state = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < PATTERN_PERIOD; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            bytes[i] = static_cast<unsigned char>(state >> 24);
        }
        // Copies upward because the span is 15 bytes longer than the period: at i = 65521 it reads
        // the byte written at i = 0, so the pattern goes on wrapping. The furthest slice starts at
        // 65520 and covers 65536 bytes, which fits the table's 131057.
        for (size_t i = 0; i < PATTERN_MAX_SPAN; ++i)
            bytes[PATTERN_PERIOD + i] = bytes[i];
        return bytes;
    }();
    return table.data();
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int result;
    do {
        result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_tcp(const char *address_text, int port, int *bound_port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, address_text, &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port, so the number has to be read back from the socket.
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    if (bound_port != nullptr)
        *bound_port = ntohs(address.sin_port);
    return fd;
}

bool read_full(int fd, void *into, size_t count)
{
    char *bytes = static_cast<char *>(into);
    while (count > 0) {
        ssize_t n = read(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of stream. A limit set by set_timeouts() that expires shows up as -1 and
        // also fails here; bytes read before that stay in the buffer.
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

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

double now_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {
// Rows start with slot, local address, remote address and state, the last three in hex. A local
// field of 0100007F:1F90 with state 0A, which means listening, matches port 8080. A table that
// cannot be opened yields no lines and so gives false.
bool listening_in(const char *table, int port)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A")
            continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}
}  // namespace

bool wait_for_listen(int port, int timeout_ms)
{
    double deadline = now_seconds() + timeout_ms / 1000.0;
    while (now_seconds() < deadline) {
        if (listening_in("/proc/net/tcp", port) || listening_in("/proc/net/tcp6", port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool bring_loopback_up(const char *extra_address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The current flags were fetched first, so adding these two keeps the others.
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (up && extra_address != nullptr) {
        ifreq alias{};
        strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        up = inet_pton(AF_INET, extra_address, &address.sin_addr) == 1;
        memcpy(&alias.ifr_addr, &address, sizeof address);
        // Skipped when the address text did not parse, because up is already false by then.
        up = up && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    }
    if (fd >= 0)
        close(fd);
    return up;
}

}  // namespace bench
