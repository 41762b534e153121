#include "local_ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace {

// A reservation only has to last from the pick to the bind that follows it,
// seconds at most; once bound, the port is no longer free to anyone. The
// newest few are kept, so that a long run does not pile up descriptors.
constexpr size_t KEPT_RESERVATIONS = 32;
constexpr int ATTEMPTS = 500;

std::mutex reservations_mutex;
std::deque<int> reservations;

bool free_for(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Without address reuse, as the tools bind: this also fails while a
    // connection on the port lingers in TIME_WAIT.
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return bound;
}

// Ports [first, last] to pick from: up to 12000 below the system's range of
// source ports, or above it when too little is left below.
std::pair<int, int> candidate_ports()
{
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low - 1024 >= 2000)
        return {std::max(1024, low - 12000), low - 1};
    return {std::min(high + 1, 65535), std::min(high + 12000, 65535)};
}

// A lock on the port's byte of one shared file, held through its own open
// file description; the system drops it when the process ends, however it
// ends. -1: another process, or another reservation of this one, holds it.
// -2: no lock can be taken here, and the port is handed out on its own check.
int lock_port(int port)
{
    static const std::string path = "/tmp/tovrel-ports-" + std::to_string(getuid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -2;
    struct flock byte{};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = port;
    byte.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &byte) == 0)
        return fd;
    bool held = errno == EAGAIN || errno == EACCES;
    close(fd);
    return held ? -1 : -2;
}

void keep(int lock)
{
    if (lock < 0)
        return;
    reservations.push_back(lock);
    if (reservations.size() > KEPT_RESERVATIONS) {
        close(reservations.front());
        reservations.pop_front();
    }
}

int port_from_the_system()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

int reserve_local_port()
{
    std::lock_guard guard(reservations_mutex);
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    static const std::pair<int, int> range = candidate_ports();
    std::uniform_int_distribution<int> pick(range.first, range.second);
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        int port = pick(random);
        int lock = lock_port(port);
        if (lock == -1)
            continue;
        if (free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port)) {
            keep(lock);
            return port;
        }
        if (lock >= 0)
            close(lock);
    }
    return port_from_the_system();
}
