// bench-floor-relay: the least a relay of this design can do, as the floor
// the tools are measured against: one thread, one select loop, 1500-byte
// chunks, one read and one write per ready descriptor, nothing else. With
// --print it adds one traffic line and one flush per chunk; with --flushes N,
// N of them (braidel's messages cost three flushes per chunk). --wait 0 makes
// select wait without a timeout. With --socks5 each client first makes the
// least SOCKS 5 exchange a client of tovrel-socks5server makes (greeting
// without authentication, one CONNECT request), each message taken when
// select finds it ready, as the tool does, and its far side goes to the
// destination it asked for.
//
// Usage: bench-floor-relay LISTEN_PORT TARGET_HOST TARGET_PORT [PROXY_PORT]
//                          [--print | --flushes N] [--wait SECONDS] [--nodelay]
//                          [--socks5]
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
bool socks5 = false;
// Where each slot's client is: in the SOCKS 5 exchange or relaying.
enum class Stage { Greeting, Request, Relay };
Stage stage[SLOTS];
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
    close(client_fd[slot]);
    if (far_fd[slot] >= 0) {
        FD_CLR(far_fd[slot], &master_set);
        close(far_fd[slot]);
    }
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

// Reads a SOCKS 5 greeting and answers "no authentication". Returns false
// on anything else.
bool take_greeting(int fd)
{
    const unsigned char no_auth[2] = {5, 0};
    unsigned char head[2];
    unsigned char methods[255];
    return testsupport::read_full(fd, head, 2) && head[0] == 5 && testsupport::read_full(fd, methods, head[1]) &&
           testsupport::write_full(fd, no_auth, sizeof no_auth);
}

// Reads a CONNECT request for an IPv4 address or a name, opens the tunnel
// there and answers. Returns the far side's descriptor, or -1.
int take_request(int fd, int proxy_port)
{
    // [0] version, [1] command, [2] reserved, [3] address type, [4] first
    // address byte (a name's length)
    unsigned char head[5];
    if (!testsupport::read_full(fd, head, 5) || head[0] != 5 || head[1] != 1)
        return -1;
    unsigned char address[255 + 2];
    size_t length = head[3] == 1 ? 3 + 2 : head[3] == 3 ? size_t{head[4]} + 2 : 0;
    if (length == 0 || !testsupport::read_full(fd, address, length))
        return -1;
    char host[256], port[8];
    if (head[3] == 1)
        snprintf(host, sizeof host, "%u.%u.%u.%u", head[4], address[0], address[1], address[2]);
    else
        snprintf(host, sizeof host, "%.*s", static_cast<int>(head[4]), reinterpret_cast<const char *>(address));
    snprintf(port, sizeof port, "%u", address[length - 2] << 8 | address[length - 1]);
    int far = open_far_side(host, port, proxy_port);
    // Succeeded, bound to 0.0.0.0:0, as the tool answers.
    const unsigned char succeeded[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (far >= 0 && !testsupport::write_full(fd, succeeded, sizeof succeeded)) {
        close(far);
        return -1;
    }
    return far;
}

// The next step of a slot's SOCKS 5 exchange, its client being ready.
void socks5_step(int slot, int proxy_port)
{
    if (stage[slot] == Stage::Greeting) {
        if (take_greeting(client_fd[slot]))
            stage[slot] = Stage::Request;
        else
            end_slot(slot);
        return;
    }
    far_fd[slot] = take_request(client_fd[slot], proxy_port);
    if (far_fd[slot] < 0) {
        end_slot(slot);
        return;
    }
    stage[slot] = Stage::Relay;
    watch(far_fd[slot]);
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
        else if (strcmp(argv[i], "--socks5") == 0)
            socks5 = true;
        else if (positional < 4)
            args[positional++] = argv[i];
    }
    if (positional < 3) {
        fprintf(stderr, "usage: bench-floor-relay LISTEN_PORT TARGET_HOST TARGET_PORT [PROXY_PORT] [--print | --flushes N] [--wait SECONDS] [--nodelay] [--socks5]\n");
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
                if (client >= 0 && socks5) {
                    client_fd[slot] = client;
                    stage[slot] = Stage::Greeting;
                    watch(client);
                } else if (client >= 0) {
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
                        stage[slot] = Stage::Relay;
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
            if (client_fd[slot] < 0 || !FD_ISSET(client_fd[slot], &read_set))
                continue;
            if (stage[slot] == Stage::Relay)
                move_chunk(slot, client_fd[slot], far_fd[slot]);
            else
                socks5_step(slot, proxy_port);
        }
    }
}
