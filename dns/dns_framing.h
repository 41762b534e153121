// tovrel-dns's side towards its clients: TCP clients taken into the slots
// below UDP_SLOT, their length-prefixed queries gathered as they arrive and
// relayed one per client per pass, and the UDP socket polled for one
// datagram per pass. A pass of the tool's loop calls accept_client when the
// listener is ready, then serve_tcp_clients, then poll_udp_socket.
#pragma once

#include "dns_relay.h"
#include "listener.h"

#include <sys/select.h>

// The longest a pass waits, so the UDP socket is polled, and idle TCP
// clients looked for, at least this often.
inline constexpr long DNS_LOOP_WAIT_MICROSECONDS = 500000;
// A TCP client must complete each query within this time of being accepted
// or answered, or its slot is freed for others.
inline constexpr int DNS_CLIENT_IDLE_SECONDS = 30;

// The TCP listener on port 53, opened at start-up; accept_client takes its
// clients.
extern int listen_fd;
// Why the listener rests, while it does (accept_client, the loop's wait).
extern listener_rest listen_rest;
// The pass's working copy of master_set, filled by the loop's wait and read
// by serve_tcp_clients; close_slot clears what it closes from it as well.
extern fd_set read_set;

// Puts the UDP socket into non-blocking mode, so that polling it reports at
// once that no datagram is waiting. Ends the process on failure.
void make_non_blocking(int fd);
// Frees a slot completely: the TCP client's connection (never the UDP
// socket) and the tunnel, each out of master_set and read_set; the tunnel
// with a reset, so that it leaves no TIME_WAIT. Prints nothing.
void close_slot(int slot);
// Takes a waiting TCP client into the lowest free TCP slot. With all of
// them in use the client stays queued, the message is printed once and the
// listener rests until a slot frees.
void accept_client();
// One pass over the TCP slots in ascending order: a slot whose buffer holds
// a whole query has it relayed without reading more; any other readable
// slot gets one read, and the query that read completes is relayed. So
// every client has at most one query relayed per pass, and the queries one
// client sends together wait their turn with everyone else's. A query
// upstream does not answer gets SERVFAIL, and the connection stays open. A
// client idle for DNS_CLIENT_IDLE_SECONDS, one whose read fails or ends, and
// one whose query gets no answer at all, is closed.
void serve_tcp_clients();
// Returns how long the next pass may wait: 0 while a client has a whole
// query buffered, since nothing more may arrive for it; otherwise
// DNS_LOOP_WAIT_MICROSECONDS.
long next_pass_wait_microseconds();
// Takes at most one datagram from the UDP socket and relays it, answering
// SERVFAIL when upstream does not; its tunnel is closed whatever the
// result. An empty datagram is not a query. Ends the process when the
// receive fails other than for want of a datagram.
void poll_udp_socket();
