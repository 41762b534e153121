// What the SOCKS fuzz targets share: one client of a gateway, served by the
// gateway's own accept path and steps (serve_slots) over loopback TCP, and a
// proxy thread that checks every CONNECT request it receives.
//
// Input layout: byte 0 picks how the proxy answers (ProxyMode); the rest is
// the client's byte stream, cut into pieces: a length byte (1 to 16 bytes
// follow) and that many bytes, with the gateway's passes run between pieces,
// so that fields arriving in pieces are exercised. After the last piece the
// client ends its stream; the slot must then close within a bounded number of
// passes, and every descriptor the input opened must be closed again.
#pragma once

#include "connect_request_check.h"
#include "fuzz_net.h"
#include "peer_thread.h"
#include "socks_gateway.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace socksfuzz {

enum ProxyMode : int {
    ACCEPT,           // 200, then reads the tunnel until the gateway closes it
    ACCEPT_AND_SEND,  // 200 and the remote's first bytes in the same segment
    FORBIDDEN,        // 403 with a body, then closes
    BAD_GATEWAY,      // 502, then closes
    CLOSE_AT_ONCE,    // closes without a reply
    MODE_COUNT,
};

inline bool mode_refuses(int mode)
{
    return mode == FORBIDDEN || mode == BAD_GATEWAY || mode == CLOSE_AT_ONCE;
}

inline void send_text(int fd, const std::string &text)
{
    fuzznet::write_all(fd, text.data(), text.size());
}

class Proxy {
public:
    const char *port_text() const { return peer_.port_text(); }
    void set_mode(int mode) { mode_ = mode; }
    // Waits until every connection the proxy accepted is finished.
    void wait_idle() { peer_.wait_idle("proxy connection never ended"); }

private:
    void handle(int fd, int mode)
    {
        std::string request;
        char chunk[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                fuzznet::fail("CONNECT request never completed");
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                fuzznet::fail("gateway closed before its request was complete");
            request.append(chunk, static_cast<size_t>(n));
            if (request.size() > 1024)
                fuzznet::fail("CONNECT request too long");
        }
        fuzzcheck::check_request(request);
        switch (mode) {
        case ACCEPT:
            send_text(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
            break;
        case ACCEPT_AND_SEND:
            send_text(fd, "HTTP/1.0 200 OK\r\nVia: fuzz\r\n\r\nREMOTE FIRST\r\n");
            break;
        case FORBIDDEN:
            send_text(fd, "HTTP/1.1 403 Forbidden\r\n\r\nno\n");
            return;
        case BAD_GATEWAY:
            send_text(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return;
        default:
            return;
        }
        // The tunnel: read until the gateway closes it.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                fuzznet::fail("gateway never closed a tunnel");
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
        }
    }

    std::atomic<int> mode_{ACCEPT};
    fuzznet::PeerThread peer_{[this](int fd) { handle(fd, mode_.load()); }};
};

struct Gateway {
    Proxy proxy;
    sockaddr_in address{};
    int baseline_descriptors = 0;

    Gateway()
    {
        install_sigpipe_handler();
        fuzznet::send_stdout_to_null();
        proxy_host = "127.0.0.1";
        proxy_port = proxy.port_text();
        listen_fd = fuzznet::listen_loopback(&address);
        baseline_descriptors = fuzznet::open_descriptor_count();
    }
};

// One pass of the loop over the slots, with what is readable now (or within
// wait_ms) as the pass's read_set.
inline bool run_pass(const step_table &steps, int wait_ms)
{
    if (!fuzznet::wait_for_readable(&read_set, master_set, max_fd, wait_ms))
        return false;
    serve_slots(steps);
    return true;
}

// Runs one input; check_replies(mode, bytes) judges what the client got.
template <typename Check>
int run_input(const uint8_t *data, size_t size, const step_table &steps, Check check_replies)
{
    static Gateway *gateway = new Gateway;
    if (size == 0)
        return 0;
    int mode = data[0] % MODE_COUNT;
    gateway->proxy.set_mode(mode);

    FD_ZERO(&master_set);
    max_fd = listen_fd;
    init_connection_slots();
    int client = fuzznet::connect_from_next_loopback_source(&gateway->address, 1, "connect to the gateway");
    accept_client();
    if (slot_free[0] != SLOT_IN_USE)
        fuzznet::fail("client not taken into slot 0");

    std::string received;
    size_t at = 1;
    while (at < size && slot_free[0] == SLOT_IN_USE) {
        size_t piece = static_cast<size_t>(data[at++] % 16) + 1;
        if (piece > size - at)
            piece = size - at;
        fuzznet::write_all(client, data + at, piece);
        at += piece;
        for (int pass = 0; pass < 8 && run_pass(steps, 0); ++pass) {
        }
        received += fuzznet::drain(client);
    }
    shutdown(client, SHUT_WR);
    for (int pass = 0; pass < 64 && slot_free[0] == SLOT_IN_USE; ++pass)
        run_pass(steps, 100);
    if (slot_free[0] == SLOT_IN_USE)
        fuzznet::fail("slot still in use after the client ended its stream");
    received += fuzznet::read_to_end(client, 5000);
    check_replies(mode, received);

    fuzznet::close_with_reset(client);
    gateway->proxy.wait_idle();
    if (fuzznet::open_descriptor_count() != gateway->baseline_descriptors)
        fuzznet::fail("descriptor leaked");
    return 0;
}

}  // namespace socksfuzz
