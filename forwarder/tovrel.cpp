// tovrel: forwards one local TCP port through an HTTP proxy's CONNECT tunnel
// to one fixed remote host and port, for up to ten clients at once, printing
// a traffic line for every chunk it relays.
#include "listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace {
const char *const USAGE_ARGUMENTS = "remote_host remote_port proxy_host proxy_port local_port";

// The five argument texts; tovrel keeps its proxy to itself rather than
// setting the library's proxy_host and proxy_port.
const char *remote_host;
const char *remote_port;
const char *tunnel_proxy_host;
const char *tunnel_proxy_port;

int listen_fd;
listener_rest listen_rest;
fd_set read_set;

// Per slot: the accepted client and the socket to the proxy carrying its
// tunnel; -1 while not open. Meaningful while slot_free marks the slot in use.
int client_fd[MAX_CONNECTIONS];
int tunnel_fd[MAX_CONNECTIONS];

// Frees a slot completely: both sockets closed, the slot free again.
void end_connection(int slot)
{
    close_watched(&client_fd[slot], &read_set);
    close_watched(&tunnel_fd[slot], &read_set);
    slot_free[slot] = SLOT_FREE;
    printf("End of connection\n");
}

// Opens the slot's tunnel through the proxy; after a failure its message
// has been printed.
tunnel_result open_tunnel(int slot)
{
    // The tunnel's relay writes get their send timeout with the connect.
    tunnel_result result = open_proxy_tunnel(&tunnel_fd[slot], tunnel_proxy_host, tunnel_proxy_port, remote_host,
                                             remote_port, PROXY_EXCHANGE_TIMEOUT_SECONDS, RELAY_SEND_TIMEOUT_SECONDS);
    if (result == TUNNEL_OPEN)
        return result;
    if (result == TUNNEL_PROXY_UNREACHABLE)
        report_connect_failure(&tunnel_fd[slot]);
    else
        report_tunnel_failure(result);
    return result;
}

// Takes a waiting client into the lowest free slot and opens its tunnel. A
// failure ends that client's connection only.
void accept_client()
{
    int slot = find_slot_for_client(listen_fd, MAX_CONNECTIONS, &listen_rest);
    if (slot < 0)
        return;
    sockaddr_in peer;
    int fd = accept_client_connection(listen_fd, descriptors_per_client, &peer, &listen_rest);
    // No connection began: the slot stays free, and a client left queued
    // is accepted once the listener may serve again.
    if (fd < 0)
        return;
    slot_free[slot] = SLOT_IN_USE;
    client_fd[slot] = fd;
    tunnel_fd[slot] = -1;
    print_connection_request(peer);

    printf("Connecting to http proxy (%s:%s)\n", tunnel_proxy_host, tunnel_proxy_port);
    if (open_tunnel(slot) != TUNNEL_OPEN) {
        end_connection(slot);
        return;
    }
    // "stablished" is the tools' long-standing spelling, which scripts reading the output match; keep it.
    printf("Bidirectional connection stablished\n");
    printf("(%s:%s) <-> (localhost)\n", remote_host, remote_port);
    // Relayed from the next pass on: neither is in this pass's read_set.
    watch_descriptor(tunnel_fd[slot]);
    watch_descriptor(client_fd[slot]);
}

void flush_traffic_label() { fflush(stdout); }

// The label printed before a chunk must be visible whenever the tool waits
// on that chunk. The read cannot wait (select found the socket readable),
// so the label is flushed only before a write that the peer does not take
// at once; otherwise the end of the pass flushes the whole line with one
// write.
const relay_options LABEL_SHOWN_WHILE_WAITING{.before_waiting = flush_traffic_label};

// Moves one chunk of at most BUFFER_SIZE bytes from one side of a slot to the
// other and completes the traffic line. Returns false when the slot ended.
bool relay_direction(int slot, int from, int to)
{
    ssize_t sent = 0;
    if (relay_chunk(from, to, LABEL_SHOWN_WHILE_WAITING, &sent) != CHUNK_MOVED) {
        end_connection(slot);
        return false;
    }
    printf(" %d bytes\n", static_cast<int>(sent));
    return true;
}

// One chunk per direction, the proxy's first.
void relay_slot(int slot)
{
    if (FD_ISSET(tunnel_fd[slot], &read_set)) {
        printf("proxy -> local (%d) ", slot);
        if (!relay_direction(slot, tunnel_fd[slot], client_fd[slot]))
            return;
    }
    if (FD_ISSET(client_fd[slot], &read_set)) {
        printf("local -> proxy (%d)", slot);
        relay_direction(slot, client_fd[slot], tunnel_fd[slot]);
    }
}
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
    tunnel_proxy_host = argv[3];
    tunnel_proxy_port = argv[4];
    if (!remote_destination_is_usable("tovrel", remote_host, remote_port))
        return 1;
    // Both port texts are only checked here: the remote's goes into the
    // request as typed, the proxy's is converted for every tunnel.
    (void)checked_port("tovrel", "remote_port", remote_port);
    (void)checked_port("tovrel", "proxy_port", tunnel_proxy_port);
    listen_address local = checked_listen_address("tovrel", "local_port", argv[5]);
    listen_fd = open_tcp_listener(local);
    printf("Listening in port %d\n", local.port);
    require_room_for_one_client("tovrel", listen_fd, descriptors_per_client);
    announce_ready();
    init_connection_slots();
    watch_listener(listen_fd);

    // Each pass serves the listener, then every open slot in ascending order,
    // one chunk per direction; a tunnel's set-up runs to its end within the
    // pass. A failure on one connection ends that connection only.
    for (;;) {
        if (!wait_for_pass(&read_set, LOOP_WAIT_MICROSECONDS, listen_fd, &listen_rest))
            continue;
        if (FD_ISSET(listen_fd, &read_set))
            accept_client();
        for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
            if (slot_free[slot] == SLOT_IN_USE)
                relay_slot(slot);
        fflush(stdout);
    }
}
