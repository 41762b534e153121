// What the SOCKS fuzz targets share: one client of a gateway, served by the
// gateway's own accept path and steps (serve_slots), and the staged proxy
// (staged_proxy.h) behind its tunnel, which checks every CONNECT request.
// The client and the gateway meet on an in-process stream, and the whole
// input runs in one thread: each pass finds at once what the last one sent.
//
// Input layout: byte 0 picks how the proxy answers (ProxyMode, byte 0
// modulo MODE_COUNT) and the receive limit of the client's and the proxy's
// ends (fuzzinput::queue_capacity of byte 0 / MODE_COUNT: none for the
// bytes 0 to 4 that every input had before); the rest is
// the client's byte stream, cut into pieces: a length byte (1 to 16 bytes
// follow) and that many bytes, with the gateway's passes run between pieces,
// so that fields arriving in pieces are exercised. Once the tunnel is open
// the rest of the stream goes at once, since the relay takes whatever has
// arrived. After the last piece the client ends its stream; the slot must
// then close within a bounded number of passes, the gateway must have ended
// every tunnel, and every descriptor the input opened must be closed again.
#pragma once

#include "fuzz_net.h"
#include "input_pieces.h"
#include "socks_gateway.h"
#include "staged_proxy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace socksfuzz {

// The most bytes in one piece of the client's stream.
inline constexpr size_t PIECE_MOST = 16;

enum ProxyMode : int {
    ACCEPT,           // 200, then takes whatever the tunnel carries
    ACCEPT_AND_SEND,  // 200 and the remote's first bytes in the same segment
    FORBIDDEN,        // 403 with a body, then ends its stream
    BAD_GATEWAY,      // 502, then ends its stream
    CLOSE_AT_ONCE,    // ends its stream without a reply
    MODE_COUNT,
};

inline bool mode_refuses(int mode)
{
    return mode == FORBIDDEN || mode == BAD_GATEWAY || mode == CLOSE_AT_ONCE;
}

inline stagedproxy::reply reply_for(int mode)
{
    switch (mode) {
    case ACCEPT:
        return {"HTTP/1.0 200 Connection established\r\n\r\n", false};
    case ACCEPT_AND_SEND:
        return {"HTTP/1.0 200 OK\r\nVia: fuzz\r\n\r\nREMOTE FIRST\r\n", false};
    case FORBIDDEN:
        return {"HTTP/1.1 403 Forbidden\r\n\r\nno\n", true};
    case BAD_GATEWAY:
        return {"HTTP/1.1 502 Bad Gateway\r\n\r\n", true};
    default:
        return {"", true};
    }
}

// The proxy's ends of the tunnels of one input: each request is read and
// checked as soon as its tunnel opens, and what the tunnel carries after
// it is taken as it comes, so that the gateway's writes never wait.
class ProxySide {
public:
    void take_what_arrived()
    {
        for (int fd : stagedproxy::take_opened())
            tunnels_.push_back(stagedproxy::read_request(fd).fd);
        for (int fd : tunnels_)
            fuzznet::drain(fd);
    }
    // Checks that the gateway has ended every tunnel, then closes them.
    void finish()
    {
        take_what_arrived();
        for (int fd : tunnels_) {
            bool ended = false;
            fuzznet::drain(fd, &ended);
            if (!ended)
                fuzznet::fail("gateway never closed a tunnel");
            close(fd);
        }
        tunnels_.clear();
    }

private:
    std::vector<int> tunnels_;
};

struct Gateway {
    Gateway()
    {
        install_sigpipe_handler();
        fuzznet::send_stdout_to_null();
        stagedproxy::check_in_place();
        proxy_host = stagedproxy::HOST;
        proxy_port = stagedproxy::PORT;
        tunnel_proxy = proxy_named(proxy_host, proxy_port);
        listen_fd = fuzznet::listen_local();
        sockets.emplace();
    }
    // Made once the gateway's own sockets are open.
    std::optional<fuzznet::SocketCount> sockets;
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

// The pass right after a piece of the handshake: until the tunnel opens the
// client is all that master_set holds, and the piece just sent makes it
// readable, so the pass's read_set is master_set without a wait.
inline void run_pass_after_piece(const step_table &steps)
{
    read_set = master_set;
    serve_slots(steps);
}

// The passes a piece calls for: one at once, then, until the tunnel opens,
// one more while the client's bytes are not all taken (a pass takes one
// step's field); once it has opened, one more while anything is readable.
inline void run_passes_after_piece(int client, const step_table &steps)
{
    run_pass_after_piece(steps);
    for (int pass = 1; pass < 8 && slot_free[0] == SLOT_IN_USE; ++pass) {
        if (slot_state[0] == RELAYING) {
            if (!run_pass(steps, 0))
                return;
        } else if (fuzznet::unread_by_peer(client)) {
            run_pass_after_piece(steps);
        } else {
            return;
        }
    }
}

// Runs one input; check_replies(mode, bytes) judges what the client got.
template <typename Check>
int run_input(const uint8_t *data, size_t size, const step_table &steps, Check check_replies)
{
    static Gateway *gateway = new Gateway;
    // Beyond this the client's bytes would not fit the socket's buffers.
    constexpr size_t MAX_INPUT = 65536;
    if (size == 0 || size > MAX_INPUT)
        return -1;
    int mode = data[0] % MODE_COUNT;
    size_t capacity = fuzzinput::queue_capacity(data[0] / MODE_COUNT);
    stagedproxy::set_default_reply(reply_for(mode));
    stagedproxy::set_tunnel_capacity(capacity);
    ProxySide proxy;

    FD_ZERO(&master_set);
    max_fd = listen_fd;
    init_connection_slots();
    int client = fuzznet::connect_local(listen_fd);
    if (capacity != streams::NO_LIMIT)
        fuzzinput::limit_harness_end(client, capacity);
    accept_client();
    if (slot_free[0] != SLOT_IN_USE)
        fuzznet::fail("client not taken into slot 0");

    size_t at = 1;
    while (at < size && slot_free[0] == SLOT_IN_USE && slot_state[0] != RELAYING) {
        size_t piece = fuzzinput::next_piece(data, size, &at, PIECE_MOST);
        if (piece == 0)
            break;
        if (!fuzznet::write_all(client, data + at, piece))
            fuzznet::fail("the gateway left a piece untaken");
        at += piece;
        run_passes_after_piece(client, steps);
        proxy.take_what_arrived();
    }
    if (at < size && slot_free[0] == SLOT_IN_USE) {
        std::string rest = fuzzinput::stream_of_pieces(data, size, at, PIECE_MOST);
        (void)fuzznet::write_all(client, rest.data(), rest.size());
        // Each pass relays at most BUFFER_SIZE bytes of it.
        for (size_t pass = 0; pass < rest.size() / BUFFER_SIZE + 8 && run_pass(steps, 0); ++pass)
            proxy.take_what_arrived();
    }
    shutdown(client, SHUT_WR);
    for (int pass = 0; pass < 64 && slot_free[0] == SLOT_IN_USE; ++pass) {
        run_pass(steps, 100);
        proxy.take_what_arrived();
    }
    if (slot_free[0] == SLOT_IN_USE)
        fuzznet::fail("slot still in use after the client ended its stream");
    check_replies(mode, fuzznet::read_after_close(client));

    close(client);
    proxy.finish();
    if (!gateway->sockets->unchanged())
        fuzznet::fail("descriptor leaked");
    return 0;
}

}  // namespace socksfuzz
