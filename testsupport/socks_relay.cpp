#include "socks_relay.h"

#include "local_ports.h"
#include "net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

constexpr int HANDSHAKE_MS = 30000;

// Reads exactly count bytes within the handshake time; false otherwise.
bool read_bytes(int fd, unsigned char *into, size_t count)
{
    for (size_t got = 0; got < count;) {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, HANDSHAKE_MS) != 1)
            return false;
        ssize_t n = recv(fd, into + got, count - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool send_bytes(int fd, const void *from, size_t count)
{
    const char *bytes = static_cast<const char *>(from);
    for (size_t sent = 0; sent < count;) {
        ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The SOCKS 5 greeting and request; the "host:port" asked for, or empty when
// the client sent something else (it has then been answered with a refusal).
std::string read_request(int client)
{
    unsigned char head[262];
    if (!read_bytes(client, head, 2) || head[0] != 5 || !read_bytes(client, head + 2, head[1]))
        return "";
    if (!send_bytes(client, "\x05\x00", 2) || !read_bytes(client, head, 4))
        return "";
    std::string host;
    if (head[3] == 1) {
        if (!read_bytes(client, head + 4, 4))
            return "";
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, head + 4, text, sizeof text);
        host = text;
    } else if (head[3] == 3) {
        if (!read_bytes(client, head + 4, 1) || !read_bytes(client, head + 5, head[4]))
            return "";
        host.assign(reinterpret_cast<char *>(head + 5), head[4]);
    }
    unsigned char port[2];
    if (head[1] != 1 || host.empty() || !read_bytes(client, port, 2)) {
        send_bytes(client, "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        return "";
    }
    return host + ":" + std::to_string(port[0] << 8 | port[1]);
}

// CONNECT through the proxy on fd; false when the proxy refused or did not
// answer in time.
bool open_tunnel(int fd, const std::string &target)
{
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    std::string reply;
    bool complete = send_bytes(fd, request.data(), request.size());
    // Byte by byte up to the empty line, so that nothing of the tunnel is
    // read with the reply.
    while (complete && reply.size() < 8192 && reply.find("\r\n\r\n") == std::string::npos) {
        unsigned char byte;
        complete = read_bytes(fd, &byte, 1);
        reply += static_cast<char>(byte);
    }
    return complete && reply.size() >= 12 && reply.compare(9, 3, "200") == 0;
}

// Copies bytes both ways until one side ends; the other is then closed too,
// as the tools do.
void relay(int a, int b)
{
    char buffer[16384];
    for (;;) {
        pollfd watched[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = recv(watched[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_bytes(watched[1 - i].fd, buffer, static_cast<size_t>(n)))
                return;
        }
    }
}

}  // namespace

SocksRelay::~SocksRelay()
{
    stop();
}

bool SocksRelay::start(int proxy_port, std::string *error)
{
    proxy_port_ = proxy_port;
    for (int attempt = 0; attempt < 5 && listener_ < 0; ++attempt)
        listener_ = listen_tcp("127.0.0.1", reserve_local_port(), &port_, 4096);
    if (listener_ < 0) {
        *error = std::string("the SOCKS relay cannot listen: ") + strerror(errno);
        return false;
    }
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void SocksRelay::stop()
{
    if (!acceptor_.joinable())
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    for (int fd : open_)
        shutdown(fd, SHUT_RDWR);
    lock.unlock();
    acceptor_.join();
    lock.lock();
    // Every connection's thread ends once its sockets are shut down.
    changed_.wait(lock, [&] { return serving_ == 0; });
    close(listener_);
    listener_ = -1;
}

void SocksRelay::track(int fd, bool open)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (open) {
        open_.insert(fd);
        if (stopping_)
            shutdown(fd, SHUT_RDWR);
    } else {
        open_.erase(fd);
        close(fd);
    }
}

void SocksRelay::accept_loop()
{
    for (;;) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            if (client >= 0)
                close(client);
            return;
        }
        if (client < 0)
            continue;
        open_.insert(client);
        ++serving_;
        std::thread([this, client] { serve(client); }).detach();
    }
}

void SocksRelay::serve(int client)
{
    std::string target = read_request(client);
    int tunnel = target.empty() ? -1 : connect_loopback(proxy_port_);
    if (tunnel >= 0) {
        // Tracked from here, so that stop() ends a CONNECT still waiting.
        track(tunnel, true);
        if (!open_tunnel(tunnel, target))
            send_bytes(client, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        else if (send_bytes(client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))
            relay(client, tunnel);
        track(tunnel, false);
    } else if (!target.empty()) {
        send_bytes(client, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    }
    track(client, false);
    std::lock_guard<std::mutex> lock(mutex_);
    --serving_;
    changed_.notify_all();
}

}  // namespace testsupport
