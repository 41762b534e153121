// One DNS query through a tunnel of its own to TCP port 53 of the DNS
// server. The message bytes pass unchanged; only the TCP form's 2-byte
// length prefix is added, kept or dropped, except that a UDP answer larger
// than its client takes is replaced by its header and question with TC set
// (and an OPT record when the query had one). A query that gets no answer
// from upstream is answered with SERVFAIL here.
#include "dns_relay.h"

#include "dns_message.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

const char *dns_server;
proxy_route tunnel_proxy;
int client_fd[MAX_CONNECTIONS];
tcp_query_record tcp_query[MAX_CONNECTIONS];
unsigned char udp_query[DNS_BUFFER_SIZE];
sockaddr_in client_address;
socklen_t client_address_length;

namespace {
// The query on its way out, then the answer on its way back, each behind
// its prefix. Used by one relay at a time.
unsigned char relay_message[DNS_BUFFER_SIZE];

void put_prefix(unsigned char *into, uint16_t length)
{
    into[0] = static_cast<unsigned char>(length >> 8);
    into[1] = static_cast<unsigned char>(length & 0xff);
}

// Reads one whole piece of the answer before the deadline, which holds for
// all the pieces together: a server that trickles its answer a byte at a
// time must not hold the relay longer than one that sends nothing. Returns
// true when all count bytes came; false after printing why they did not.
bool read_answer_piece(int fd, unsigned char *into, size_t count, deadline by)
{
    ssize_t received = read_before(fd, into, count, READ_ALL, by);
    if (received < 0)
        report_failed_call("read");
    else if (static_cast<size_t>(received) < count)
        report_error("read: the tunnel ended before the whole answer\n");
    return received >= 0 && static_cast<size_t>(received) == count;
}

// What a UDP client gets in place of an answer longer than it takes.
unsigned char truncated_message[DNS_UDP_PAYLOAD_MAX];

// Sends the answer of answer_length bytes behind its prefix in
// relay_message back the way the slot's query of query_length bytes came:
// one datagram without the prefix from port 53 to the sender, cut to what
// the sender takes, or the TCP form on the connection. Returns
// RELAY_DELIVERED, or the failure after printing its message.
relay_result deliver_answer(int slot, uint16_t query_length, size_t answer_length)
{
    if (slot == UDP_SLOT) {
        const unsigned char *datagram = relay_message + DNS_PREFIX_SIZE;
        size_t datagram_length = answer_length;
        size_t limit = udp_answer_limit(udp_query, query_length);
        if (answer_length > limit) {
            datagram = truncated_message;
            datagram_length =
                build_truncated_answer(relay_message + DNS_PREFIX_SIZE, answer_length, limit, udp_query, query_length,
                                       truncated_message);
        }
        ssize_t sent = sendto(client_fd[UDP_SLOT], datagram, datagram_length, 0,
                              reinterpret_cast<const sockaddr *>(&client_address), client_address_length);
        if (sent != static_cast<ssize_t>(datagram_length)) {
            report_failed_call("sendto");
            return RELAY_UDP_NOT_SENT;
        }
    } else if (write_data(client_fd[slot], relay_message, DNS_PREFIX_SIZE + answer_length) < 0) {
        report_failed_call("write");
        return RELAY_TCP_NOT_SENT;
    }
    return RELAY_DELIVERED;
}
}  // namespace

relay_result relay_dns_query(int slot, uint16_t length)
{
    // The query in TCP form; a TCP client's own prefix is kept as it came.
    if (slot == UDP_SLOT) {
        put_prefix(relay_message, length);
        memcpy(relay_message + DNS_PREFIX_SIZE, udp_query, length);
    } else {
        memcpy(relay_message, tcp_query[slot].data, DNS_PREFIX_SIZE + length);
    }

    // The query's whole life, its tunnel and CONNECT exchange included, ends
    // by the one deadline: a proxy that never answers the CONNECT must not
    // hold the network's resolver longer than a DNS server that never
    // answers the query. The tunnel's own bound starts a moment after it.
    deadline answer_due = deadline_in(DNS_ANSWER_TIMEOUT_SECONDS);
    if (connect_host_to_proxy(slot, tunnel_proxy, dns_server, DNS_PORT_TEXT, DNS_ANSWER_TIMEOUT_SECONDS) !=
        TUNNEL_OPEN) {
        printf("connect_host_to_proxy: ERROR\n");
        return RELAY_NO_TUNNEL;
    }
    int tunnel_fd = proxy_fd[slot];

    if (write_before(tunnel_fd, relay_message, DNS_PREFIX_SIZE + length, answer_due) < 0) {
        report_failed_call("write");
        return RELAY_QUERY_NOT_SENT;
    }

    if (!read_answer_piece(tunnel_fd, relay_message, DNS_PREFIX_SIZE, answer_due))
        return RELAY_NO_ANSWER_PREFIX;
    uint16_t answer_length = prefix_value(relay_message);
    if (!read_answer_piece(tunnel_fd, relay_message + DNS_PREFIX_SIZE, answer_length, answer_due))
        return RELAY_NO_ANSWER;

    return deliver_answer(slot, length, answer_length);
}

bool answer_missing(relay_result result)
{
    switch (result) {
    case RELAY_NO_TUNNEL:
    case RELAY_QUERY_NOT_SENT:
    case RELAY_NO_ANSWER_PREFIX:
    case RELAY_NO_ANSWER:
        return true;
    case RELAY_DELIVERED:
    case RELAY_UDP_NOT_SENT:
    case RELAY_TCP_NOT_SENT:
        break;
    }
    return false;
}

bool answer_with_servfail(int slot, uint16_t length)
{
    const unsigned char *query = slot == UDP_SLOT ? udp_query : tcp_query[slot].data + DNS_PREFIX_SIZE;
    // Over UDP within what the client takes, so it never needs cutting.
    size_t room = slot == UDP_SLOT ? udp_answer_limit(query, length) : DNS_MESSAGE_MAX;
    size_t answer_length = build_servfail(query, length, relay_message + DNS_PREFIX_SIZE, room);
    if (answer_length == 0)
        return false;
    put_prefix(relay_message, static_cast<uint16_t>(answer_length));
    return deliver_answer(slot, length, answer_length) == RELAY_DELIVERED;
}
