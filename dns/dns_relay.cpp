// One DNS query through a tunnel of its own to TCP port 53 of the DNS
// server. The message bytes pass unchanged; only the TCP form's 2-byte
// length prefix is added, kept or dropped, except that a UDP answer larger
// than its client takes is cut to its header and question with TC set. A
// query that gets no answer from upstream is answered with SERVFAIL here.
#include "dns_relay.h"

#include "dns_message.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

const char *dns_server;
sockaddr_in proxy_address;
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

// Milliseconds left until deadline, rounded up so that a wait never ends
// before it; 0 once it has passed.
long milliseconds_until(const timespec &deadline)
{
    timespec now = monotonic_now();
    long long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    return left_ns > 0 ? static_cast<long>((left_ns + 999999) / 1000000) : 0;
}

// Reads exactly count bytes before the deadline, continuing after short
// reads. Returns 1 when all arrived, 0 when the stream ended first, -1 when
// a read failed or the deadline passed (errno ETIMEDOUT). The deadline holds
// for all the reads together: a server that trickles its answer a byte at a
// time must not hold the relay longer than one that sends nothing.
int read_fully_before(int fd, unsigned char *into, size_t count, const timespec &deadline)
{
    size_t received = 0;
    while (received < count) {
        ssize_t n = recv(fd, into + received, count - received, MSG_DONTWAIT);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        long left = milliseconds_until(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return -1;
    }
    return 1;
}

// Reads one piece of the answer before the deadline; prints why it failed
// when it did.
bool read_answer_piece(int fd, unsigned char *into, size_t count, const timespec &deadline)
{
    int result = read_fully_before(fd, into, count, deadline);
    if (result < 0)
        perror("read");
    else if (result == 0)
        fprintf(stderr, "read: the tunnel ended before the whole answer\n");
    return result > 0;
}

timespec deadline_in(int seconds)
{
    timespec deadline = monotonic_now();
    deadline.tv_sec += seconds;
    return deadline;
}

// Sends the answer of answer_length bytes behind its prefix in
// relay_message back the way the slot's query of query_length bytes came:
// one datagram without the prefix from port 53 to the sender, cut to what
// the sender takes, or the TCP form on the connection. Returns
// RELAY_DELIVERED, or the failure after printing its message.
relay_result deliver_answer(int slot, uint16_t query_length, size_t answer_length)
{
    if (slot == UDP_SLOT) {
        size_t datagram = truncate_answer(relay_message + DNS_PREFIX_SIZE, answer_length,
                                          udp_answer_limit(udp_query, query_length));
        ssize_t sent = sendto(client_fd[UDP_SLOT], relay_message + DNS_PREFIX_SIZE, datagram, 0,
                              reinterpret_cast<const sockaddr *>(&client_address), client_address_length);
        if (sent != static_cast<ssize_t>(datagram)) {
            perror("sendto");
            return RELAY_UDP_NOT_SENT;
        }
    } else if (write_data(client_fd[slot], relay_message, DNS_PREFIX_SIZE + answer_length) < 0) {
        perror("write");
        return RELAY_TCP_NOT_SENT;
    }
    return RELAY_DELIVERED;
}
}  // namespace

timespec monotonic_now()
{
    timespec now;
    // CLOCK_MONOTONIC is always there, and now is valid: this cannot fail.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

relay_result relay_dns_query(int slot, uint16_t length)
{
    // The query in TCP form; a TCP client's own prefix is kept as it came.
    if (slot == UDP_SLOT) {
        put_prefix(relay_message, length);
        memcpy(relay_message + DNS_PREFIX_SIZE, udp_query, length);
    } else {
        memcpy(relay_message, tcp_query[slot].data, DNS_PREFIX_SIZE + length);
    }

    if (connect_slot_to_proxy(slot, proxy_address, dns_server, DNS_PORT_TEXT) != TUNNEL_OPEN) {
        printf("connect_host_to_proxy: ERROR\n");
        return RELAY_NO_TUNNEL;
    }
    int tunnel_fd = proxy_fd[slot];

    if (write_data(tunnel_fd, relay_message, DNS_PREFIX_SIZE + length) < 0) {
        perror("write");
        return RELAY_QUERY_NOT_SENT;
    }

    timespec deadline = deadline_in(DNS_ANSWER_TIMEOUT_SECONDS);
    if (!read_answer_piece(tunnel_fd, relay_message, DNS_PREFIX_SIZE, deadline))
        return RELAY_NO_ANSWER_PREFIX;
    uint16_t answer_length = prefix_value(relay_message);
    if (!read_answer_piece(tunnel_fd, relay_message + DNS_PREFIX_SIZE, answer_length, deadline))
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
    size_t answer_length = build_servfail(query, length, relay_message + DNS_PREFIX_SIZE);
    if (answer_length == 0)
        return false;
    put_prefix(relay_message, static_cast<uint16_t>(answer_length));
    return deliver_answer(slot, length, answer_length) == RELAY_DELIVERED;
}
