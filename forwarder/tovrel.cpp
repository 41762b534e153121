// tovrel: forwards one local TCP port through an HTTP proxy's CONNECT tunnel
// to one fixed remote host and port, for up to ten clients at once, printing
// a traffic line for every chunk it relays.
#include "forwarding.h"
#include "http_connect.h"

#include <cstdio>

namespace {
const char *const USAGE_ARGUMENTS = "remote_host remote_port proxy_host proxy_port local_port";

// The five argument texts; tovrel keeps its proxy to itself rather than
// setting the library's proxy_host and proxy_port.
const char *remote_host;
const char *remote_port;
proxy_route tunnel_proxy;

// Opens the slot's tunnel through the proxy; after a failure its message
// has been printed.
bool open_tunnel(int, int *tunnel_fd)
{
    // The tunnel's relay writes get their send timeout with the connect.
    tunnel_result result = open_proxy_tunnel(tunnel_fd, tunnel_proxy, remote_host, remote_port,
                                             PROXY_EXCHANGE_TIMEOUT_SECONDS, RELAY_SEND_TIMEOUT_SECONDS);
    if (result == TUNNEL_OPEN)
        return true;
    if (result == TUNNEL_PROXY_UNREACHABLE)
        report_connect_failure(tunnel_fd);
    else
        report_tunnel_failure(result);
    return false;
}

void flush_traffic_label() { fflush(stdout); }

// The label printed before a chunk must be visible whenever the tool waits
// on that chunk. The read cannot wait (select found the socket readable),
// so the label is flushed only before a write that the peer does not take
// at once; otherwise the end of the pass flushes the whole line with one
// write.
const relay_options LABEL_SHOWN_WHILE_WAITING{.before_waiting = flush_traffic_label};
}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    init_locale();
    print_banner("tovrel", TOOL_VERSION);
    if (argc != 6)
        exit_with_usage("tovrel", USAGE_ARGUMENTS);
    remote_host = argv[1];
    remote_port = argv[2];
    tunnel_proxy = proxy_named(argv[3], argv[4]);
    if (!remote_destination_is_usable("tovrel", remote_host, remote_port))
        return 1;
    // Both port texts are only checked here: the remote's goes into the
    // request as typed, the proxy's is converted for every tunnel.
    (void)checked_port("tovrel", "remote_port", remote_port);
    (void)checked_port("tovrel", "proxy_port", tunnel_proxy.port);

    const forwarding_table table{
        .tool = "tovrel",
        .far_name = "proxy",
        .connecting_to = "http proxy",
        .connecting_host = tunnel_proxy.host,
        .connecting_port = tunnel_proxy.port,
        .remote_host = remote_host,
        .remote_port = remote_port,
        .open_far_side = open_tunnel,
        .far_to_local = {LABEL_SHOWN_WHILE_WAITING, "bytes"},
        .local_to_far = {LABEL_SHOWN_WHILE_WAITING, "bytes"},
        .flush_each_note = false,
    };
    run_forwarder(table, argv[5]);
}
