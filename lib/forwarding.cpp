// The forwarders' loop: a slot per client, its far side opened within the
// pass that accepts it, then one chunk per direction per pass.
#include "forwarding.h"

#include "listener.h"

#include <cstdio>

namespace {
const forwarding_table *forwarder;
int listen_fd;
listener_rest listen_rest;
fd_set read_set;

// Per slot: the accepted client and its far side (the tunnel, or the remote
// host); -1 while not open. Meaningful while slot_free marks the slot in use.
int client_fd[MAX_CONNECTIONS];
int far_fd[MAX_CONNECTIONS];

// A note that must show before anything that may block.
void flush_note()
{
    if (forwarder->flush_each_note)
        fflush(stdout);
}

// Frees a slot completely: the client's socket, then the far side's, closed
// and out of the sets, the slot free again.
void end_connection(int slot)
{
    close_watched(&client_fd[slot], &read_set);
    close_watched(&far_fd[slot], &read_set);
    slot_free[slot] = SLOT_FREE;
    printf("End of connection\n");
    if (forwarder->flush_each_note) {
        fflush(stdout);
        fflush(stderr);
    }
}

// Takes a waiting client into the lowest free slot and opens its far side.
// A failure ends that client's connection only.
void accept_client()
{
    sockaddr_in peer;
    int slot = take_client_into_slot(listen_fd, MAX_CONNECTIONS, descriptors_per_client, client_fd, &peer,
                                     &listen_rest);
    if (slot < 0)
        return;
    far_fd[slot] = -1;
    print_connection_request(peer);

    printf("Connecting to %s (%s:%s)\n", forwarder->connecting_to, forwarder->connecting_host,
           forwarder->connecting_port);
    if (!forwarder->open_far_side(slot, &far_fd[slot])) {
        end_connection(slot);
        return;
    }
    // "stablished" is the tools' long-standing spelling, which scripts reading the output match; keep it.
    printf("Bidirectional connection stablished\n");
    printf("(%s:%s) <-> (localhost)\n", forwarder->remote_host, forwarder->remote_port);
    // Relayed from the next pass on: neither is in this pass's read_set.
    watch_descriptor(far_fd[slot]);
    watch_descriptor(client_fd[slot]);
}

// Moves one chunk of at most BUFFER_SIZE bytes from one side of a slot to
// the other and completes its traffic note with the count and its unit.
// Returns false when the slot ended (its note ended by "End of connection").
bool relay_direction(int slot, int from, int to, const forwarding_direction &direction)
{
    ssize_t sent = 0;
    if (relay_chunk(from, to, direction.options, &sent) != CHUNK_MOVED) {
        end_connection(slot);
        return false;
    }
    printf(" %d %s\n", static_cast<int>(sent), direction.unit);
    flush_note();
    return true;
}

// One chunk per direction, the far side's first; the client side is read
// only while the slot is still in use.
void relay_slot(int slot)
{
    if (FD_ISSET(far_fd[slot], &read_set)) {
        printf("%s -> local (%d) ", forwarder->far_name, slot);
        flush_note();
        if (!relay_direction(slot, far_fd[slot], client_fd[slot], forwarder->far_to_local))
            return;
    }
    if (FD_ISSET(client_fd[slot], &read_set)) {
        printf("local -> %s (%d)", forwarder->far_name, slot);
        flush_note();
        relay_direction(slot, client_fd[slot], far_fd[slot], forwarder->local_to_far);
    }
}
}  // namespace

void run_forwarder(const forwarding_table &table, const char *local_port)
{
    forwarder = &table;
    listen_address local = checked_listen_address(table.tool, "local_port", local_port);
    listen_fd = open_tcp_listener(local);
    printf("Listening in port %d\n", local.port);
    require_room_for_one_client(table.tool, listen_fd, descriptors_per_client);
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
        if (table.flush_each_note)
            fflush(stderr);
    }
}
