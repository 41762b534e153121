// The proxy behind every tunnel a fuzz target opens, played in the target's
// own thread with its replies staged in advance.
//
// The library opens a tunnel with socket, then connect to proxy_host:
// proxy_port. This program's socket (staged_proxy.cpp) makes a stream
// socket over IPv4 one end of a fresh in-process stream pair
// (in_process_streams.h) in place of a TCP socket, and its connect to that
// address queues the next staged reply on the other end, which it keeps as
// the proxy's. The exchange then runs at once and in order, without a thread, a loopback handshake or a wait, and the harness
// reads the request, and whatever passed through the tunnel, from the
// proxy's end when the pass is over. No reply the harnesses give depends
// on bytes the tunnel has not carried yet, so each can be staged before
// the tunnel opens.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace stagedproxy {

// The proxy's address for proxy_host and proxy_port. Nothing listens
// there: a connect that is not the staged proxy's fails at once.
inline constexpr const char *HOST = "127.0.0.1";
inline constexpr const char *PORT = "9";

// What the proxy sends on a tunnel as soon as it opens, and whether it
// then ends its side of the stream.
struct reply {
    std::string bytes;
    bool end_after = false;
};

// Ends the run unless connects to the proxy's address reach the staged
// proxy; a harness calls it once at set-up.
void check_in_place();
// The reply of every tunnel for which none is staged (at first: no bytes,
// and the end of the stream).
void set_default_reply(reply given);
// Queues the reply of the next tunnel that opens.
void stage(reply given);
// The receive limit of the proxy's end of every tunnel that opens from now
// on (streams::NO_LIMIT at first); the proxy reads as a peer that keeps up.
void set_tunnel_capacity(size_t capacity);
// Drops the replies still staged.
void clear_staged();
// The proxy's ends of the tunnels opened since the last call, oldest
// first; closing them is the caller's.
std::vector<int> take_opened();

// One tunnel as the proxy sees it: the CONNECT request, then the tunnel's
// bytes.
struct tunnel {
    int fd = -1;
    std::string request;  // complete up to its empty line
};
// Reads the request on a newly opened tunnel, which the exchange sent
// before it read any reply, and checks it for one HOST:PORT as the
// harnesses' connect_request_check.h requires. Ends the run when the
// request is incomplete, longer than 1024 bytes or broken.
tunnel read_request(int fd);

}  // namespace stagedproxy
