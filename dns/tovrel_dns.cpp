// tovrel-dns: a DNS relay for a network whose only way out is an HTTP proxy.
// It takes queries on port 53 over UDP and TCP, passes each one through a
// tunnel of its own to TCP port 53 of one fixed DNS server, and returns the
// answer the way the query came.
#include "dns_framing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char *const USAGE_ARGUMENTS = "dns_server proxy_host proxy_port";

void parse_arguments(int argc, char **argv)
{
    if (argc != 4)
        exit_with_usage("tovrel-dns", USAGE_ARGUMENTS);
    dns_server = argv[1];
    proxy_host = argv[2];
    proxy_port = argv[3];
    // Checked only: every tunnel takes the proxy's port as its text.
    (void)checked_port("tovrel-dns", "proxy_port", proxy_port);
    // Every query's CONNECT request carries dns_server; one that could never
    // make a valid request is refused here rather than on every query.
    if (!destination_is_valid(dns_server, DNS_PORT_TEXT)) {
        report_error("tovrel-dns: dns_server must not contain CR or LF (nor blanks or other control "
                     "characters) and may have at most %d characters\n",
                     MAX_DESTINATION_LENGTH - static_cast<int>(strlen(DNS_PORT_TEXT)));
        exit(1);
    }
}

// The UDP socket still to open, and what a TCP client needs: its own socket
// and its query's tunnel. A datagram needs the tunnel alone, so room for a
// TCP client is room for both.
int udp_socket_and_one_client()
{
    return 1 + DESCRIPTORS_PER_CLIENT_WITHOUT_LOOKUP;
}

// Looks the proxy up once, before the listeners open. The relay is often
// its machine's only resolver: looked up per tunnel, the proxy's name would
// be asked of the relay itself, from inside the one loop that answers, and
// no query could ever be answered. A name that does not resolve now ends
// the start-up with the resolver's reason.
void resolve_proxy_once()
{
    sockaddr_in address;
    if (resolve_address(proxy_host, proxy_port, &address) < 0) {
        report_unresolved();
        exit(1);
    }
    tunnel_proxy = proxy_at(proxy_host, proxy_port, address);
}
}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    init_locale();
    print_banner("tovrel-dns", TOOL_VERSION);
    parse_arguments(argc, argv);
    resolve_proxy_once();
    listen_fd = bind_tcp_port(DNS_PORT);
    require_room_for_one_client("tovrel-dns", listen_fd, udp_socket_and_one_client);
    client_fd[UDP_SLOT] = bind_udp_port(DNS_PORT);
    make_non_blocking(client_fd[UDP_SLOT]);
    announce_ready();
    init_connection_slots();
    // No slot has a tunnel yet; close_slot relies on it.
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
        proxy_fd[slot] = -1;
    watch_listener(listen_fd);
    // Watched as well, so that a datagram on an idle relay wakes the loop.
    watch_descriptor(client_fd[UDP_SLOT]);

    // Each pass accepts at most one TCP client, serves the TCP slots in
    // ascending order with at most one query relayed for each, then takes at
    // most one datagram; every relay runs to its end within the pass. A
    // client that holds a query unfinished, or none, for
    // DNS_CLIENT_IDLE_SECONDS is closed. A failure concerns its own slot
    // only. The pass's lines are flushed at its end.
    for (;;) {
        if (!wait_for_pass(&read_set, next_pass_wait_microseconds(), listen_fd, &listen_rest))
            continue;
        if (FD_ISSET(listen_fd, &read_set))
            accept_client();
        serve_tcp_clients();
        poll_udp_socket();
        fflush(stdout);
    }
}
