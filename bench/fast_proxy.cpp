// bench-fast-proxy: a CONNECT proxy for the benchmark that is never the
// bottleneck: one thread per direction of every tunnel, 256 KiB buffers,
// half-close passed on. It serves loopback destinations only.
//
// Usage: bench-fast-proxy PORT [--redirect PORT=NEWPORT]... [--listen ADDRESS]
// A redirect sends CONNECTs for destination port PORT to 127.0.0.1:NEWPORT,
// so a DNS server of the suite's own can stand in for port 53. It listens on
// 127.0.0.1 unless another local address is named, as a proxy on another
// machine would be reached.
#include "net.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {
constexpr size_t RELAY_BUFFER = 256 * 1024;
constexpr size_t MAX_REQUEST = 8192;
// The reply to a CONNECT it opens: the usual three lines.
const char *const PROXY_REPLY_OK =
    "HTTP/1.1 200 Connection established\r\nProxy-agent: bench-fast-proxy\r\n\r\n";
const char *const REPLY_BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\n\r\n";
const char *const REPLY_BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

std::map<int, int> redirects;

// Copies from one socket to the other until end of stream, then passes the
// half-close on.
void pump(int from, int to)
{
    static thread_local std::string buffer(RELAY_BUFFER, '\0');
    for (;;) {
        ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !testsupport::write_full(to, buffer.data(), static_cast<size_t>(n)))
            break;
    }
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
}

// Reads the request head up to its empty line. Returns the bytes after it
// (sent early by the client) through *rest, or false.
bool read_request(int fd, std::string *head, std::string *rest)
{
    char chunk[2048];
    while (head->size() < MAX_REQUEST) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        head->append(chunk, static_cast<size_t>(n));
        size_t end = head->find("\r\n\r\n");
        if (end != std::string::npos) {
            *rest = head->substr(end + 4);
            head->resize(end + 4);
            return true;
        }
    }
    return false;
}

// Opens the tunnel's far side. Returns the descriptor, or -1.
int connect_destination(const std::string &head)
{
    char host[256];
    int port = 0;
    if (sscanf(head.c_str(), "CONNECT %255[^: ]:%d HTTP/1.", host, &port) != 2)
        return -1;
    in_addr address{};
    if (strcmp(host, "localhost") != 0 && (inet_pton(AF_INET, host, &address) != 1 ||
                                           (ntohl(address.s_addr) >> 24) != 127))
        return -1;
    auto redirect = redirects.find(port);
    if (redirect != redirects.end())
        port = redirect->second;
    return testsupport::connect_loopback(port);
}

void serve(int client)
{
    testsupport::set_no_delay(client);
    std::string head, rest;
    if (!read_request(client, &head, &rest)) {
        close(client);
        return;
    }
    int far = connect_destination(head);
    if (far < 0) {
        const char *reply = head.rfind("CONNECT ", 0) == 0 ? REPLY_BAD_GATEWAY : REPLY_BAD_REQUEST;
        testsupport::write_full(client, reply, strlen(reply));
        close(client);
        return;
    }
    testsupport::set_no_delay(far);
    if (!testsupport::write_full(client, PROXY_REPLY_OK, strlen(PROXY_REPLY_OK)) ||
        !testsupport::write_full(far, rest.data(), rest.size())) {
        close(client);
        close(far);
        return;
    }
    std::thread upstream(pump, client, far);
    pump(far, client);
    upstream.join();
    close(client);
    close(far);
}
}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        fprintf(stderr, "usage: bench-fast-proxy PORT [--redirect PORT=NEWPORT]... [--listen ADDRESS]\n");
        return 2;
    }
    const char *listen_address = "127.0.0.1";
    for (int i = 2; i + 1 < argc; i += 2) {
        int from = 0, to = 0;
        if (strcmp(argv[i], "--listen") == 0) {
            listen_address = argv[i + 1];
        } else if (strcmp(argv[i], "--redirect") != 0 || sscanf(argv[i + 1], "%d=%d", &from, &to) != 2) {
            fprintf(stderr, "bench-fast-proxy: bad option %s\n", argv[i]);
            return 2;
        } else {
            redirects[from] = to;
        }
    }
    int listener = testsupport::listen_tcp(listen_address, atoi(argv[1]), nullptr, 512);
    if (listener < 0) {
        perror("bench-fast-proxy: listen");
        return 1;
    }
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("bench-fast-proxy: accept");
            return 1;
        }
        std::thread(serve, client).detach();
    }
}
