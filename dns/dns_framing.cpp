// How tovrel-dns takes queries from its clients: TCP clients in the slots
// below UDP_SLOT, each query gathered in its slot's tcp_query record until
// its prefix and all the bytes it announces have come, and datagrams taken
// from the non-blocking UDP socket one per pass.
#include "dns_framing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int listen_fd;
listener_rest listen_rest;
fd_set read_set;

namespace {
// Takes, without waiting, what a client has sent that is still unread:
// closing a socket with unread bytes resets the connection, and the reset
// could discard answers still on their way to the client.
void discard_unread_bytes(int fd)
{
    constexpr int MOST_READS = 64;
    for (int i = 0; i < MOST_READS; ++i)
        if (recv(fd, line_buffer, BUFFER_SIZE, MSG_DONTWAIT) <= 0)
            return;
}

// Returns true when the slot's buffer begins with a whole query (its
// prefix and all the bytes it announces), its length then in
// expected_length.
bool front_query_complete(tcp_query_record &query)
{
    if (query.received_length < DNS_PREFIX_SIZE)
        return false;
    query.expected_length = prefix_value(query.data);
    return query.received_length >= DNS_PREFIX_SIZE + query.expected_length;
}

// Closes the slot's tunnel, if it has one, with a reset instead of the
// orderly close, so that this side keeps no TIME_WAIT: with a tunnel per
// query, a minute of TIME_WAIT for each would soon hold every local port.
// It is called once the whole answer has been read or the tunnel has
// failed, so the reset discards nothing that is still wanted.
void end_tunnel(int slot)
{
    if (proxy_fd[slot] < 0)
        return;
    const linger abortive{1, 0};
    // A socket that refuses the setting is closed in the orderly way, which
    // loses nothing either.
    (void)setsockopt(proxy_fd[slot], SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close_watched(&proxy_fd[slot], &read_set);
}

// Relays one query of the slot and gives its client an answer: the DNS
// server's, or SERVFAIL when upstream gave none. Returns true when the
// client got one of them.
bool answer_query(int slot, uint16_t length)
{
    relay_result result = relay_dns_query(slot, length);
    if (result == RELAY_DELIVERED)
        return true;
    return answer_missing(result) && answer_with_servfail(slot, length);
}

// Relays the whole query at the front of the slot's buffer through a
// tunnel of its own, closed once its answer is delivered, and keeps what
// follows as the start of the next. A query announcing length 0, or one
// that gets no answer, not even SERVFAIL, closes the slot.
void relay_front_query(int slot)
{
    tcp_query_record &query = tcp_query[slot];
    if (query.expected_length == 0) {
        discard_unread_bytes(client_fd[slot]);
        close_slot(slot);
        return;
    }
    if (!answer_query(slot, query.expected_length)) {
        close_slot(slot);
        return;
    }
    end_tunnel(slot);
    size_t total = DNS_PREFIX_SIZE + query.expected_length;
    query.received_length -= static_cast<uint32_t>(total);
    memmove(query.data, query.data + total, query.received_length);
    query.idle_until = deadline_in(DNS_CLIENT_IDLE_SECONDS);
}

// One read from a readable TCP client, appended to its query buffer. Only a
// buffer without a whole query is read into, so it holds less than one
// message of the largest size and the read always has room.
void receive_from_client(int slot)
{
    tcp_query_record &query = tcp_query[slot];
    size_t room = DNS_BUFFER_SIZE - query.received_length;
    size_t wanted = room < static_cast<size_t>(BUFFER_SIZE) ? room : static_cast<size_t>(BUFFER_SIZE);
    ssize_t n = read(client_fd[slot], line_buffer, wanted);
    if (n < 0) {
        // A client that resets its connection loses its own slot only.
        report_failed_call("read");
        close_slot(slot);
        return;
    }
    if (n == 0) {
        close_slot(slot);
        return;
    }
    memcpy(query.data + query.received_length, line_buffer, static_cast<size_t>(n));
    query.received_length += static_cast<uint32_t>(n);
}

// Closes the slot of a client that has not completed a query within
// DNS_CLIENT_IDLE_SECONDS of its accept or of its previous answer, whether
// it sends nothing or trickles an unfinished query.
void close_if_idle_too_long(int slot)
{
    if (deadline_passed(tcp_query[slot].idle_until))
        close_slot(slot);
}
}  // namespace

void make_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        // "fnctl" is the name this error has always carried, which scripts reading standard error match; keep it.
        exit_with_perror("fnctl");
}

void close_slot(int slot)
{
    if (slot != UDP_SLOT) {
        close_watched(&client_fd[slot], &read_set);
        tcp_query[slot].received_length = 0;
    }
    end_tunnel(slot);
    slot_free[slot] = SLOT_FREE;
}

void accept_client()
{
    // The proxy's address was looked up once, at start-up.
    int slot = take_client_into_slot(listen_fd, UDP_SLOT, descriptors_per_client_without_lookup, client_fd,
                                     &client_address, &listen_rest);
    if (slot < 0)
        return;
    printf("TCP request from %s, port %d\n", inet_ntoa(client_address.sin_addr), ntohs(client_address.sin_port));
    watch_descriptor(client_fd[slot]);
    tcp_query[slot].received_length = 0;
    tcp_query[slot].idle_until = deadline_in(DNS_CLIENT_IDLE_SECONDS);
    proxy_fd[slot] = -1;
}

void serve_tcp_clients()
{
    for (int slot = 0; slot < UDP_SLOT; ++slot) {
        if (slot_free[slot] != SLOT_IN_USE)
            continue;
        if (!front_query_complete(tcp_query[slot]) && FD_ISSET(client_fd[slot], &read_set))
            receive_from_client(slot);
        if (slot_free[slot] != SLOT_IN_USE)
            continue;
        if (front_query_complete(tcp_query[slot]))
            relay_front_query(slot);
        else
            close_if_idle_too_long(slot);
    }
}

long next_pass_wait_microseconds()
{
    for (int slot = 0; slot < UDP_SLOT; ++slot)
        if (slot_free[slot] == SLOT_IN_USE && front_query_complete(tcp_query[slot]))
            return 0;
    return DNS_LOOP_WAIT_MICROSECONDS;
}

void poll_udp_socket()
{
    client_address_length = sizeof client_address;
    memset(&client_address, 0, sizeof client_address);
    ssize_t n = recvfrom(client_fd[UDP_SLOT], udp_query, DNS_MESSAGE_MAX, 0,
                         reinterpret_cast<sockaddr *>(&client_address), &client_address_length);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        exit_with_perror("recvfrom");
    }
    if (n == 0)
        return;
    printf("UDP request from %s, port %d\n", inet_ntoa(client_address.sin_addr), ntohs(client_address.sin_port));
    // A failed relay has printed its line, and the tunnel goes either way:
    // the client has its answer, SERVFAIL, or nothing when it could not
    // take one.
    (void)answer_query(UDP_SLOT, static_cast<uint16_t>(n));
    close_slot(UDP_SLOT);
}
