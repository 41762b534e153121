// braidel: forwards one local TCP port directly to one fixed remote host and
// port, for up to ten clients at once, printing a traffic note for every
// chunk it relays. No proxy is involved.
#include "listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace {
const char *const USAGE_ARGUMENTS = "remote_host remote_port local_port";

const char *remote_host;
const char *remote_port;

// A remote host that does not answer holds the whole loop while braidel
// connects to it; it is given up after this time, as the proxy is in the
// tools that tunnel.
constexpr int REMOTE_CONNECT_TIMEOUT_SECONDS = 30;

int listen_fd;
listener_rest listen_rest;
fd_set read_set;

// Per slot: the accepted client and the direct connection to the remote host;
// -1 while not open. Meaningful while slot_free marks the slot in use.
int client_fd[MAX_CONNECTIONS];
int remote_fd[MAX_CONNECTIONS];

// Frees a slot completely: the client's socket, then the remote's, closed and
// out of the sets, the slot free again.
void end_connection(int slot)
{
    close_watched(&client_fd[slot], &read_set);
    close_watched(&remote_fd[slot], &read_set);
    slot_free[slot] = SLOT_FREE;
    printf("End of connection\n");
    fflush(stdout);
    fflush(stderr);
}

// Connects the slot's remote socket to remote_host:remote_port. Returns false
// after printing the failure's message; what was opened is left to
// end_connection.
bool connect_remote(int slot)
{
    remote_fd[slot] = socket(AF_INET, SOCK_STREAM, 0);
    if (remote_fd[slot] < 0) {
        report_failed_call("socket");
        return false;
    }
    sockaddr_in address;
    if (resolve_address(remote_host, remote_port, &address) < 0) {
        report_unresolved();
        return false;
    }
    if (connect_within(remote_fd[slot], &address, REMOTE_CONNECT_TIMEOUT_SECONDS) < 0) {
        report_connect_failure(&remote_fd[slot]);
        return false;
    }
    limit_relay_writes(remote_fd[slot]);
    return true;
}

// Takes a waiting client into the lowest free slot and connects it to the
// remote host. A failure ends that client's connection only.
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
    remote_fd[slot] = -1;
    print_connection_request(peer);

    printf("Connecting to remote host (%s:%s)\n", remote_host, remote_port);
    if (!connect_remote(slot)) {
        end_connection(slot);
        return;
    }
    // "stablished" is the tools' long-standing spelling, which scripts reading the output match; keep it.
    printf("Bidirectional connection stablished\n");
    printf("(%s:%s) <-> (localhost)\n", remote_host, remote_port);
    // Relayed from the next pass on: neither is in this pass's read_set.
    watch_descriptor(remote_fd[slot]);
    watch_descriptor(client_fd[slot]);
}

// "antes_de_write" ("before the write") is braidel's long-standing trace
// line; scripts match it; keep it. It is flushed so that it shows while the
// write may block.
void print_before_write()
{
    printf("antes_de_write\n");
    fflush(stdout);
}
const relay_options TRACED_WRITE{.before_write = print_before_write};
const relay_options PLAIN_WRITE{};

// Moves one chunk of at most BUFFER_SIZE bytes from one side of a slot to
// the other and completes its note with the count and its unit. Returns
// false when the slot ended (its note ended by "End of connection").
bool relay_direction(int slot, int from, int to, const relay_options &options, const char *unit)
{
    ssize_t sent = 0;
    if (relay_chunk(from, to, options, &sent) != CHUNK_MOVED) {
        end_connection(slot);
        return false;
    }
    printf(" %d %s\n", static_cast<int>(sent), unit);
    fflush(stdout);
    return true;
}

// One chunk per direction, the remote's first; the client side is read only
// while the slot is still in use. Every note is flushed as it is printed so
// that it shows while a read or write may block.
void relay_slot(int slot)
{
    if (FD_ISSET(remote_fd[slot], &read_set)) {
        printf("remote -> local (%d) ", slot);
        fflush(stdout);
        if (!relay_direction(slot, remote_fd[slot], client_fd[slot], TRACED_WRITE, "Bytes"))
            return;
    }
    if (FD_ISSET(client_fd[slot], &read_set)) {
        printf("local -> remote (%d)", slot);
        fflush(stdout);
        relay_direction(slot, client_fd[slot], remote_fd[slot], PLAIN_WRITE, "bytes");
    }
}
}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    print_banner("braidel", TOOL_VERSION, DIRECT_ATTRIBUTION);
    if (argc != 4)
        exit_with_usage("braidel", USAGE_ARGUMENTS);
    remote_host = argv[1];
    remote_port = argv[2];
    // Only checked here: the text is converted for every connection.
    (void)checked_port("braidel", "remote_port", remote_port);
    listen_address local = checked_listen_address("braidel", "local_port", argv[3]);
    listen_fd = open_tcp_listener(local);
    printf("Listening in port %d\n", local.port);
    require_room_for_one_client("braidel", listen_fd, descriptors_per_client);
    announce_ready();
    init_connection_slots();
    watch_listener(listen_fd);

    // Each pass serves the listener, then every open slot in ascending order,
    // one chunk per direction; a client's set-up runs to its end within the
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
        fflush(stderr);
    }
}
