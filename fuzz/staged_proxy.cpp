// The staged proxy: connect for the proxy's address, the staged replies and
// the proxy's side of each tunnel.
#include "staged_proxy.h"

#include "connect_request_check.h"
#include "fuzz_net.h"
#include "in_process_streams.h"
#include "input_pieces.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <string_view>

namespace stagedproxy {

namespace {
std::deque<reply> staged;
reply default_reply{"", true};
std::vector<int> opened;
size_t tunnel_capacity = streams::NO_LIMIT;

bool is_proxy_address(const sockaddr *address, socklen_t length)
{
    if (address == nullptr || length < sizeof(sockaddr_in) || address->sa_family != AF_INET)
        return false;
    const sockaddr_in *inet = reinterpret_cast<const sockaddr_in *>(address);
    return inet->sin_addr.s_addr == inet_addr(HOST) && ntohs(inet->sin_port) == atoi(PORT);
}

// The stream pair behind the latest stream socket the library made, until
// that socket connects to the proxy.
struct unconnected_pair {
    int library = -1;  // the end the library holds as its socket
    int proxy = -1;    // the proxy's end
};
unconnected_pair pending;

// Closes the proxy's end of a pair whose library end never connected.
void drop_pending()
{
    if (pending.proxy >= 0)
        close(pending.proxy);
    pending = unconnected_pair{};
}

// A stream socket for the library: one end of a fresh in-process stream
// pair, which becomes a tunnel when it connects to the proxy.
int make_stream_socket()
{
    drop_pending();
    int ends[2];
    streams::make_pair(ends);
    if (tunnel_capacity != streams::NO_LIMIT)
        fuzzinput::limit_harness_end(ends[1], tunnel_capacity);
    pending = {ends[0], ends[1]};
    return ends[0];
}

// Makes fd, the library end of the pending pair, a tunnel: the next reply
// queued on it. Returns 0, as connect does on success.
int open_tunnel(int fd)
{
    if (fd != pending.library || !streams::peer_open(pending.proxy))
        fuzznet::fail("connect to the proxy on a socket the library did not make");
    reply next = default_reply;
    if (!staged.empty()) {
        next = std::move(staged.front());
        staged.pop_front();
    }
    if (!fuzznet::write_all(pending.proxy, next.bytes.data(), next.bytes.size()))
        fuzznet::fail("a staged reply does not fit the tunnel's buffers");
    if (next.end_after)
        shutdown(pending.proxy, SHUT_WR);
    opened.push_back(pending.proxy);
    pending = unconnected_pair{};
    return 0;
}

// True when the pending pair's library end is closed (its number may be
// free or another descriptor's by now).
bool pending_abandoned()
{
    return pending.proxy >= 0 && !streams::peer_open(pending.proxy);
}
}  // namespace

void check_in_place()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(HOST);
    address.sin_port = htons(static_cast<uint16_t>(atoi(PORT)));
    int domain = 0;
    socklen_t length = sizeof domain;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) < 0 || domain != AF_UNIX ||
        !streams::is_stream(fd))
        fuzznet::fail("connect to the proxy's address does not reach the staged proxy");
    close(fd);
    for (int end : take_opened())
        close(end);
}

void set_default_reply(reply given)
{
    default_reply = std::move(given);
}

void stage(reply given)
{
    staged.push_back(std::move(given));
}

void set_tunnel_capacity(size_t capacity)
{
    tunnel_capacity = capacity;
}

void clear_staged()
{
    staged.clear();
}

std::vector<int> take_opened()
{
    if (pending_abandoned())
        drop_pending();
    std::vector<int> taken;
    taken.swap(opened);
    return taken;
}

tunnel read_request(int fd)
{
    // The request went out in one write: look at it whole, then take
    // exactly its bytes, so that what the tunnel carried next stays.
    constexpr size_t MOST = 1024;
    char seen[MOST + 1];
    ssize_t n;
    do {
        n = recv(fd, seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    std::string_view head(seen, n > 0 ? static_cast<size_t>(n) : 0);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string_view::npos)
        fuzznet::fail(head.size() > MOST ? "CONNECT request too long" : "CONNECT request never completed");
    tunnel got{fd, std::string(head.substr(0, end + 4))};
    if (recv(fd, seen, got.request.size(), MSG_DONTWAIT) != static_cast<ssize_t>(got.request.size()))
        fuzznet::fail("taking the CONNECT request");
    fuzzcheck::check_request(got.request);
    return got;
}

}  // namespace stagedproxy

// Every stream socket of this program over IPv4 is an in-process stream's
// end.
extern "C" int socket(int domain, int type, int protocol)
{
    if (domain == AF_INET && type == SOCK_STREAM)
        return stagedproxy::make_stream_socket();
    return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

// Every connect of this program: the staged proxy's address gets a tunnel,
// any other address the system's connect.
extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
    if (stagedproxy::is_proxy_address(address, length))
        return stagedproxy::open_tunnel(fd);
    return static_cast<int>(syscall(SYS_connect, fd, address, length));
}
