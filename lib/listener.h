// The listening tools' side of the loop: a slot for each waiting client,
// an accept only when what the client needs can be had, a listener that
// rests while nothing can take its client, and the wait of every pass.
#pragma once

#include "deadline.h"
#include "frame.h"

#include <netinet/in.h>
#include <sys/select.h>

// Why a listening tool's listener is out of master_set. While a client waits
// and nothing can take it, a ready listener would wake every pass at once,
// spinning a core and repeating its message; it rests instead, and the pass
// that finds the reason gone puts it back, so the waiting client is
// accepted then. Each listening tool keeps one beside its listen_fd and
// hands it to the routines below.
struct listener_rest {
    enum reason { SERVING, FULL, WITHOUT_RESOURCES };
    reason why = SERVING;
    int slot_count = 0;  // FULL: the slots the listener fills
    // WITHOUT_RESOURCES, when it was descriptors that lacked: what a client
    // needs, asked anew on every pass, since it changes as other clients go
    // through their handshakes.
    int (*descriptors_needed)() = nullptr;
    // WITHOUT_RESOURCES: accept is tried again at retry_by when what lacked
    // was the system's (its file table, memory), which other processes
    // release unseen. The tool's own descriptors are released only by its
    // own passes, each of which looks at descriptors_needed.
    bool retries = false;
    deadline retry_by{};
};

// What one client of a listening tool needs: its own socket and its
// tunnel's (braidel: its remote's; tovrel-dns: the one tunnel its queries
// take in turn), and, where the proxy's (or the remote's) name is looked up
// for every tunnel, one that the lookup may open for a moment: the resolver
// reads its files and asks its servers through descriptors of its own. A
// SOCKS gateway adds one for each client whose tunnel is still to open.
inline constexpr int DESCRIPTORS_PER_CLIENT_WITHOUT_LOOKUP = 2;
inline constexpr int DESCRIPTORS_PER_CLIENT = DESCRIPTORS_PER_CLIENT_WITHOUT_LOOKUP + 1;
inline constexpr int MAX_DESCRIPTORS_PER_CLIENT = DESCRIPTORS_PER_CLIENT + MAX_CONNECTIONS;
// The two counts as the routines below ask for them; a SOCKS gateway has its
// own, which counts the clients in their handshakes.
inline int descriptors_per_client() { return DESCRIPTORS_PER_CLIENT; }
inline int descriptors_per_client_without_lookup() { return DESCRIPTORS_PER_CLIENT_WITHOUT_LOOKUP; }

// Start-up check, once the listener is open: when the descriptor limit
// leaves fewer than descriptors_needed() (what one client needs, and what
// the start-up has still to open), says so on standard error ("TOOL: the
// descriptor limit of L is too low for one client: raise it to at least M
// (ulimit -n)") and ends the process with status 1: a tool that started
// would never serve anyone.
void require_room_for_one_client(const char *tool, int listen_fd, int (*descriptors_needed)());

// The lowest free slot below slot_count for a client waiting on listen_fd,
// or -1 after printing that none is free: the client stays queued, and the
// listener rests (FULL) until wait_for_pass finds a slot free.
int find_slot_for_client(int listen_fd, int slot_count, listener_rest *rest);
// Accepts a waiting client once the descriptors it needs now
// (descriptors_needed(), at most MAX_DESCRIPTORS_PER_CLIENT, its own
// included) can be had: its address into peer, the relay send timeout set.
// Returns the descriptor, or -1 after perror("accept"); when descriptors or
// memory lacked, the client stays queued and the listener rests
// (WITHOUT_RESOURCES): until the first pass that finds what a client then
// needs free, and, when the system lacked them, at most a second.
int accept_client_connection(int listen_fd, int (*descriptors_needed)(), sockaddr_in *peer, listener_rest *rest);
// find_slot_for_client, then accept_client_connection, in one: a waiting
// client into the lowest free slot below slot_count, the slot marked in
// use, the client's descriptor in client_fd[slot], its address in peer.
// Returns the slot, or -1 when no client was taken (no slot free, or the
// accept failed or was put off, as those two say).
int take_client_into_slot(int listen_fd, int slot_count, int (*descriptors_needed)(), int *client_fd,
                          sockaddr_in *peer, listener_rest *rest);

// Clears master_set and puts the listener and descriptor 0 into it; max_fd
// becomes the listener.
void watch_listener(int listen_fd);
// One wait of the loop: puts a resting listener back into master_set once
// it may serve again, copies master_set into working_set and selects for
// at most wait_microseconds (less while the listener rests for a second).
// Returns true when the pass goes on, false after an interrupted wait
// ("Interrupted by system call" printed). Ends the process with status 0
// when descriptor 0 is readable (closing the listener first) and with
// status 1 when select fails.
bool wait_for_pass(fd_set *working_set, long wait_microseconds, int listen_fd, listener_rest *rest);
