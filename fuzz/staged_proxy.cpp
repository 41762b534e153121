// The staged proxy: connect for the proxy's address, the staged replies and
// the proxy's side of each tunnel.
#include "staged_proxy.h"

#include "connect_request_check.h"
#include "fuzz_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>

namespace stagedproxy {

namespace {
std::deque<reply> staged;
reply default_reply{"", true};
std::vector<int> opened;

bool is_proxy_address(const sockaddr *address, socklen_t length)
{
    if (address == nullptr || length < sizeof(sockaddr_in) || address->sa_family != AF_INET)
        return false;
    const sockaddr_in *inet = reinterpret_cast<const sockaddr_in *>(address);
    return inet->sin_addr.s_addr == inet_addr(HOST) && ntohs(inet->sin_port) == atoi(PORT);
}

// Puts the library's end of a new tunnel in place of fd, the next reply
// queued on it. Returns 0, as connect does on success.
int open_tunnel(int fd)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) < 0)
        fuzznet::fail("socket pair for a tunnel");
    reply next = default_reply;
    if (!staged.empty()) {
        next = std::move(staged.front());
        staged.pop_front();
    }
    if (!fuzznet::write_all(ends[1], next.bytes.data(), next.bytes.size()))
        fuzznet::fail("a staged reply does not fit the tunnel's buffers");
    if (next.end_after)
        shutdown(ends[1], SHUT_WR);
    if (dup2(ends[0], fd) < 0)
        fuzznet::fail("dup2 for a tunnel");
    close(ends[0]);
    opened.push_back(ends[1]);
    return 0;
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
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) < 0 || domain != AF_UNIX)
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

void clear_staged()
{
    staged.clear();
}

std::vector<int> take_opened()
{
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
    std::string head(seen, n > 0 ? static_cast<size_t>(n) : 0);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos)
        fuzznet::fail(head.size() > MOST ? "CONNECT request too long" : "CONNECT request never completed");
    tunnel got{fd, head.substr(0, end + 4)};
    if (recv(fd, seen, got.request.size(), MSG_DONTWAIT) != static_cast<ssize_t>(got.request.size()))
        fuzznet::fail("taking the CONNECT request");
    fuzzcheck::check_request(got.request);
    return got;
}

}  // namespace stagedproxy

// Every connect of this program: the staged proxy's address gets a tunnel,
// any other address the system's connect.
extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
    if (stagedproxy::is_proxy_address(address, length))
        return stagedproxy::open_tunnel(fd);
    return static_cast<int>(syscall(SYS_connect, fd, address, length));
}
