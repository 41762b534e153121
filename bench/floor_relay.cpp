// bench-floor-relay: the least a relay of this design can do, as the floor
// the tools are measured against: one thread, one select loop, 1500-byte
// chunks, one read and one write per ready descriptor, nothing else. With
// --print it adds one traffic line and one flush per chunk; with --flushes N,
// N of them (braidel's messages cost three flushes per chunk). --wait 0 makes
// select wait without a timeout.
//
// Usage: bench-floor-relay LISTEN_PORT TARGET_HOST TARGET_PORT [PROXY_PORT]
//                          [--print | --flushes N] [--wait SECONDS] [--nodelay]
// With a PROXY_PORT other than 0 every client's far side is a CONNECT tunnel
// through 127.0.0.1:PROXY_PORT; otherwise it connects to the target directly.
// --nodelay turns Nagle's algorithm off on both sockets of every slot, to
// show what that costs or saves against the plain floor. Any input on
// standard input ends it.
#include "net.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int CHUNK = 1500;
constexpr int SLOTS = 16;
constexpr int MAX_REPLY = 1500;

char buffer[CHUNK];
int client_fd[SLOTS];
int far_fd[SLOTS];
int flushes_per_chunk = 0;
// Each wait is bounded, as the tools' is (their loop wakes at least every
// 5 s). Arming that timeout costs something on every wait that sleeps, so
// it belongs to the floor; 0 waits without one, to show that cost.
int wait_seconds = 5;
bool no_delay = false;
fd_set master_set;
int max_fd = 0;

void watch(int fd)
{
    FD_SET(fd, &master_set);
    if (fd > max_fd)
        max_fd = fd;
}

void end_slot(int slot)
{
    FD_CLR(client_fd[slot], &master_set);
    FD_CLR(far_fd[slot], &master_set);
    close(client_fd[slot]);
    close(far_fd[slot]);
    client_fd[slot] = far_fd[slot] = -1;
}

// Consumes the proxy's reply up to its empty line and not a byte further:
// peek at what has arrived, take exactly the reply's bytes. Returns false
// unless the status is 200.
bool read_reply(int fd)
{
    char reply[MAX_REPLY + 1];
    size_t taken = 0;
    for (;;) {
        ssize_t n = recv(fd, reply + taken, MAX_REPLY - taken, MSG_PEEK);
        if (n <= 0)
            return false;
        size_t seen = taken + static_cast<size_t>(n);
        reply[seen] = '\0';
        const char *end = strstr(reply, "\r\n\r\n");
        size_t want = end != nullptr ? static_cast<size_t>(end - reply) + 4 : seen;
        if (!testsupport::read_full(fd, reply + taken, want - taken))
            return false;
        taken = want;
        if (end != nullptr)
            break;
        if (taken == MAX_REPLY)
            return false;
    }
    const char *space = strchr(reply, ' ');
    return space != nullptr && strncmp(space + 1, "200", 3) == 0;
}

int open_far_side(const char *host, const char *port, int proxy_port)
{
    if (proxy_port == 0)
        return testsupport::connect_loopback(atoi(port));
    int fd = testsupport::connect_loopback(proxy_port);
    if (fd < 0)
        return -1;
    // The same request the tools send, Host line included.
    char request[600];
    int length = snprintf(request, sizeof request, "CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n", host, port, host,
                          port);
    if (!testsupport::write_full(fd, request, static_cast<size_t>(length)) || !read_reply(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One chunk from one side to the other. Returns false when the slot ended.
bool move_chunk(int slot, int from, int to)
{
    ssize_t n = read(from, buffer, CHUNK);
    if (n <= 0 || !testsupport::write_full(to, buffer, static_cast<size_t>(n))) {
        end_slot(slot);
        return false;
    }
    for (int line = 0; line < flushes_per_chunk; ++line) {
        printf("slot %d: %d bytes\n", slot, static_cast<int>(n));
        fflush(stdout);
    }
    return true;
}
}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    int positional = 0;
    const char *args[4] = {nullptr, nullptr, nullptr, "0"};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--print") == 0)
            flushes_per_chunk = 1;
        else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc)
            wait_seconds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--flushes") == 0 && i + 1 < argc)
            flushes_per_chunk = atoi(argv[++i]);
        else if (strcmp(argv[i], "--nodelay") == 0)
            no_delay = true;
        else if (positional < 4)
            args[positional++] = argv[i];
    }
    if (positional < 3) {
        fprintf(stderr, "usage: bench-floor-relay LISTEN_PORT TARGET_HOST TARGET_PORT [PROXY_PORT] [--print | --flushes N] [--wait SECONDS] [--nodelay]\n");
        return 2;
    }
    int proxy_port = atoi(args[3]);
    int listener = testsupport::listen_tcp("0.0.0.0", atoi(args[0]), nullptr, 64);
    if (listener < 0) {
        perror("bench-floor-relay: listen");
        return 1;
    }
    for (int slot = 0; slot < SLOTS; ++slot)
        client_fd[slot] = far_fd[slot] = -1;
    FD_ZERO(&master_set);
    watch(0);
    watch(listener);

    // Each pass: the listener, then one chunk per ready side of every slot.
    for (;;) {
        fd_set read_set = master_set;
        timeval wait{wait_seconds, 0};
        if (select(max_fd + 1, &read_set, nullptr, nullptr, wait_seconds > 0 ? &wait : nullptr) < 0) {
            if (errno == EINTR)
                continue;
            perror("bench-floor-relay: select");
            return 1;
        }
        if (FD_ISSET(0, &read_set))
            return 0;
        if (FD_ISSET(listener, &read_set)) {
            int slot = 0;
            while (slot < SLOTS && client_fd[slot] >= 0)
                ++slot;
            if (slot < SLOTS) {
                int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    int far = open_far_side(args[1], args[2], proxy_port);
                    if (far < 0) {
                        close(client);
                    } else {
                        if (no_delay) {
                            testsupport::set_no_delay(client);
                            testsupport::set_no_delay(far);
                        }
                        client_fd[slot] = client;
                        far_fd[slot] = far;
                        watch(far);
                        watch(client);
                    }
                }
            }
        }
        for (int slot = 0; slot < SLOTS; ++slot) {
            if (far_fd[slot] >= 0 && FD_ISSET(far_fd[slot], &read_set) &&
                !move_chunk(slot, far_fd[slot], client_fd[slot]))
                continue;
            if (client_fd[slot] >= 0 && FD_ISSET(client_fd[slot], &read_set))
                move_chunk(slot, client_fd[slot], far_fd[slot]);
        }
    }
}
