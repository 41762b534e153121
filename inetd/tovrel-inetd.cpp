// tovrel-inetd: joins standard input and output to one tunnel through an HTTP
// proxy's CONNECT method. A super-server starts one process per accepted
// client, handing over the connection as descriptors 0 and 1; from a terminal
// it is an interactive tunnel. On a normal run descriptor 1 carries nothing
// but the remote's bytes.
#include "http_connect.h"
#include "relay.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const char *const USAGE_ARGUMENTS = "remote_host remote_port proxy_host proxy_port";

// The four argument texts; the proxy's go into tunnel_proxy rather than
// the library's proxy_host and proxy_port.
const char *remote_host;
const char *remote_port;
proxy_route tunnel_proxy;

// The socket to the proxy, carrying the tunnel once the exchange succeeds;
// the process exit closes it.
int tunnel_fd = -1;
// After the exchange http_status is this tool's tunnel state: the library's
// HTTP_ACCEPTED while the tunnel is open, then this value once either side
// has reached end of stream.
constexpr int HTTP_END_OF_STREAM = 3;
fd_set read_set;
// Descriptor 0 has reached end of stream and the tunnel's sending side is
// shut down; only the remote's bytes are still copied.
bool client_finished = false;

bool is_socket(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Under a super-server descriptors 1 and 2 are both the client's connection,
// where only the remote's bytes and the library's lines belong.
bool stderr_is_the_connection()
{
    struct stat out, err;
    return fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// Ends the process with status 1. Under ssh, whose user sees standard error
// but whose descriptor 1 goes into the ssh protocol, a line there first says
// why the tunnel to remote_host:remote_port did not open.
[[noreturn]] void fail_tunnel(const char *cause, const char *detail)
{
    if (!stderr_is_the_connection())
        report_error("tovrel-inetd: %s CONNECT %s:%s: %s\n", cause, remote_host, remote_port, detail);
    exit(1);
}

// Opens the tunnel through the proxy. Ends the process with status 1 on every
// failure, after the failure's message.
void open_tunnel()
{
    // With a single tunnel a slow peer holds up no one else, so the tunnel
    // gets no send timeout: relay writes to the proxy wait as long as the
    // peer needs, as writes to descriptor 1 do.
    tunnel_result result = open_proxy_tunnel(&tunnel_fd, tunnel_proxy, remote_host, remote_port,
                                             PROXY_EXCHANGE_TIMEOUT_SECONDS);
    if (result == TUNNEL_NO_SOCKET)
        exit_with_perror("socket");
    if (result == TUNNEL_PROXY_UNRESOLVED) {
        int resolver_error = h_errno;
        report_unresolved();
        fail_tunnel("the proxy's name does not resolve for", hstrerror(resolver_error));
    }
    if (result == TUNNEL_PROXY_UNREACHABLE) {
        int connect_errno = errno;
        report_connect_failure(&tunnel_fd);
        fail_tunnel("the proxy cannot be reached for", strerror(connect_errno));
    }
    // A refusal has had its reply copied to descriptor 1 and its status line
    // printed; a malformed reply has had its message printed.
    fflush(stdout);
    if (result == TUNNEL_REFUSED) {
        std::string status = std::string("HTTP/1.1 ") + http_return_code;
        fail_tunnel("the proxy refused", status.c_str());
    }
    if (result != TUNNEL_OPEN)
        fail_tunnel("the proxy's reply is broken or late for", "no valid reply");
    // master_set holds exactly these two from now on, until the client's end
    // of stream takes descriptor 0 out.
    watch_descriptor(tunnel_fd);
    watch_descriptor(0);
}

// Copies one chunk of at most BUFFER_SIZE bytes. Returns false at end of
// stream; a failed read or write ends the process with status 1.
bool relay_direction(int from, int to, const relay_options &options)
{
    switch (relay_chunk(from, to, options)) {
    case CHUNK_MOVED:
        return true;
    case CHUNK_END_OF_STREAM:
        return false;
    case CHUNK_READ_FAILED:
    case CHUNK_WRITE_FAILED:
        break;
    }
    exit(1);
}
}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    init_locale();
    if (argc != 5) {
        print_banner("tovrel-inetd", TOOL_VERSION);
        exit_with_usage("tovrel-inetd", USAGE_ARGUMENTS);
    }
    remote_host = argv[1];
    remote_port = argv[2];
    tunnel_proxy = proxy_named(argv[3], argv[4]);
    if (!remote_destination_is_usable("tovrel-inetd", remote_host, remote_port))
        return 1;
    // Both port texts are only checked here: the remote's goes into the
    // request as typed, the proxy's is converted by the opener.
    (void)checked_port("tovrel-inetd", "remote_port", remote_port);
    (void)checked_port("tovrel-inetd", "proxy_port", tunnel_proxy.port);
    // Descriptor 1 is a socket under a super-server and a pipe under ssh or
    // a shell; a chunk to a pipe costs one write and no failed socket call
    // before it.
    const relay_options to_client{.receiver_is_plain = !is_socket(1)};
    const relay_options to_remote{};
    open_tunnel();

    // Each pass copies at most one chunk per direction, the remote's first.
    // The remote's end of stream ends the tool at the end of that pass. The
    // client's end of stream is passed on as a shutdown of the tunnel's
    // sending side, and the remote's answer is still copied until the remote
    // closes. Any failure ends the tool with status 1.
    while (http_status != HTTP_END_OF_STREAM) {
        read_set = master_set;
        timeval wait{};
        wait.tv_sec = LOOP_WAIT_MICROSECONDS / 1000000;
        wait.tv_usec = LOOP_WAIT_MICROSECONDS % 1000000;
        if (select(max_fd + 1, &read_set, nullptr, nullptr, &wait) < 0) {
            // An interrupted wait reports nothing ready; start the next pass.
            if (errno == EINTR)
                continue;
            exit_with_perror("select");
        }

        // Remote to client.
        if (FD_ISSET(tunnel_fd, &read_set) && !relay_direction(tunnel_fd, 1, to_client))
            http_status = HTTP_END_OF_STREAM;

        // Client to remote.
        if (!client_finished && FD_ISSET(0, &read_set) && !relay_direction(0, tunnel_fd, to_remote)) {
            client_finished = true;
            unwatch_descriptor(0, &read_set);
            if (shutdown(tunnel_fd, SHUT_WR) < 0 && http_status != HTTP_END_OF_STREAM)
                exit_with_perror("shutdown");
        }
    }
    return 0;
}
