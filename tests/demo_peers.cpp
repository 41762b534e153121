// The local peers of scripts/demo. Runs until its standard input ends.
//
//   demo-peers FILE
//     an HTTP CONNECT proxy, an HTTP server that answers every request with
//     the named file, and an echo server, on loopback ports that it prints;
//     then ports for the demo's own tools, reserved as the tests reserve
//     theirs, so that a demo beside a test run takes none of the tests' ports.
//
//   demo-peers bridge NETNS HOST PORT
//     a listener on 127.0.0.1 inside the network namespace NETNS (a file such
//     as /run/netns/NAME), at a port it prints ("bridge PORT"); every
//     connection to it is joined to HOST:PORT as reached from demo-peers' own
//     namespace. This is how a tool in a namespace of its own reaches a proxy
//     that listens on this machine's loopback address. A HOST that does not
//     resolve or cannot be reached is named on standard error, and the
//     connection is closed.
#include "fake_proxy.h"
#include "net.h"
#include "servers.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using testsupport::Fd;

namespace {

// Returns once standard input has ended.
void wait_for_end_of_input()
{
    char byte;
    while (read(0, &byte, 1) > 0)
        ;
}

int serve_peers(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    testsupport::FakeProxy proxy;
    testsupport::HttpServer http(file);
    testsupport::EchoServer echo;
    printf("proxy %d\nhttp %d\necho %d\nports", proxy.port(), http.port(), echo.port());
    for (int i = 0; i < 8; ++i)
        printf(" %d", testsupport::free_tcp_port());
    printf("\n");
    fflush(stdout);
    wait_for_end_of_input();
    return 0;
}

// A listener on 127.0.0.1 of the namespace at path, made from this thread,
// which then returns to its own namespace; invalid (and the reason on
// standard error) when either move fails.
Fd listen_in_namespace(const char *path, int *port)
{
    Fd own(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd other(open(path, O_RDONLY | O_CLOEXEC));
    if (!own.valid() || !other.valid() || setns(other.get(), CLONE_NEWNET) < 0) {
        fprintf(stderr, "demo-peers bridge: cannot enter the network namespace %s: %s\n", path, strerror(errno));
        return Fd();
    }
    Fd listener = testsupport::listen_tcp_loopback(port);
    if (setns(own.get(), CLONE_NEWNET) < 0) {
        fprintf(stderr, "demo-peers bridge: cannot return to its own network namespace: %s\n", strerror(errno));
        return Fd();
    }
    return listener;
}

// A connected socket to host:port (a name or an IPv4 address); invalid, with
// the reason on standard error, when the name does not resolve or the
// connect fails.
Fd connect_to_proxy(const std::string &host, const std::string &port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (error != 0) {
        fprintf(stderr, "demo-peers bridge: the proxy's name %s does not resolve: %s\n", host.c_str(),
                gai_strerror(error));
        return Fd();
    }
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.valid() && connect(fd.get(), found->ai_addr, found->ai_addrlen) < 0) {
        fprintf(stderr, "demo-peers bridge: cannot reach the proxy at %s:%s: %s\n", host.c_str(), port.c_str(),
                strerror(errno));
        fd.reset();
    }
    freeaddrinfo(found);
    return fd;
}

// Copies bytes both ways until both sides have ended their streams or one
// fails; an end of stream is passed on as a half-close.
void relay_both_ways(int a, int b)
{
    const int fds[2] = {a, b};
    // A side that has ended its stream is no longer polled (fd -1), but is
    // still written to.
    pollfd sides[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int open_sides = 2;
    char buffer[16384];
    while (open_sides > 0) {
        if (poll(sides, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (sides[i].fd < 0 || sides[i].revents == 0)
                continue;
            int to = fds[1 - i];
            ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n < 0)
                return;
            if (n == 0) {
                shutdown(to, SHUT_WR);
                sides[i].fd = -1;
                --open_sides;
                continue;
            }
            if (!testsupport::send_all(to, std::string_view(buffer, static_cast<size_t>(n)),
                                       testsupport::milliseconds(30000)))
                return;
        }
    }
}

int serve_bridge(const char *netns, const std::string &host, const std::string &port)
{
    int listen_port = 0;
    Fd listener = listen_in_namespace(netns, &listen_port);
    if (!listener.valid())
        return 1;
    printf("bridge %d\n", listen_port);
    fflush(stdout);
    // Each connection in a thread of its own, so that one proxy that is slow
    // to answer holds no other; they end with the process.
    pollfd watched[2] = {{0, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (watched[0].revents != 0)
            return 0;
        if (watched[1].revents == 0)
            continue;
        int client = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::thread([client, host, port] {
            Fd from(client);
            Fd to = connect_to_proxy(host, port);
            if (to.valid())
                relay_both_ways(from.get(), to.get());
        }).detach();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2)
        return serve_peers(argv[1]);
    if (argc == 5 && strcmp(argv[1], "bridge") == 0)
        return serve_bridge(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: demo-peers FILE\n       demo-peers bridge NETNS HOST PORT\n");
    return 1;
}
