// One DNS query through a tunnel of its own to TCP port 53 of the DNS
// server. The message bytes pass unchanged; only the TCP form's 2-byte
// length prefix is added, kept or dropped.
#include "dns_relay.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *dns_server;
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

uint16_t prefix_value(const unsigned char *prefix)
{
    return static_cast<uint16_t>((prefix[0] << 8) | prefix[1]);
}

// Reads exactly count bytes, continuing after short reads. Returns 1 when
// all arrived, 0 when the stream ended first, -1 when a read failed (or the
// answer timeout passed).
int read_fully(int fd, unsigned char *into, size_t count)
{
    size_t received = 0;
    while (received < count) {
        ssize_t n = read(fd, into + received, count - received);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        received += static_cast<size_t>(n);
    }
    return 1;
}

// Reads one piece of the answer; prints why it failed when it did.
bool read_answer_piece(int fd, unsigned char *into, size_t count)
{
    int result = read_fully(fd, into, count);
    if (result < 0)
        perror("read");
    else if (result == 0)
        fprintf(stderr, "read: the tunnel ended before the whole answer\n");
    return result > 0;
}

void set_receive_timeout(int fd, int seconds)
{
    timeval timeout{};
    timeout.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}
}  // namespace

int relay_dns_query(int slot, uint16_t length)
{
    // The query in TCP form; a TCP client's own prefix is kept as it came.
    if (slot == UDP_SLOT) {
        put_prefix(relay_message, length);
        memcpy(relay_message + DNS_PREFIX_SIZE, udp_query, length);
    } else {
        memcpy(relay_message, tcp_query[slot].data, DNS_PREFIX_SIZE + length);
    }

    if (connect_host_to_proxy(slot, dns_server, DNS_PORT_TEXT) != TUNNEL_OPEN) {
        printf("connect_host_to_proxy: ERROR\n");
        return RELAY_NO_TUNNEL;
    }
    int tunnel = proxy_fd[slot];
    set_receive_timeout(tunnel, DNS_ANSWER_TIMEOUT_SECONDS);

    if (write_data(tunnel, relay_message, DNS_PREFIX_SIZE + length) < 0) {
        perror("write");
        return RELAY_QUERY_NOT_SENT;
    }

    if (!read_answer_piece(tunnel, relay_message, DNS_PREFIX_SIZE))
        return RELAY_NO_ANSWER_PREFIX;
    uint16_t answer_length = prefix_value(relay_message);
    if (!read_answer_piece(tunnel, relay_message + DNS_PREFIX_SIZE, answer_length))
        return RELAY_NO_ANSWER;

    // The answer goes back the way the query came: one datagram without the
    // prefix from port 53 to the sender, or the TCP form on the connection.
    if (slot == UDP_SLOT) {
        ssize_t sent = sendto(client_fd[UDP_SLOT], relay_message + DNS_PREFIX_SIZE, answer_length, 0,
                              reinterpret_cast<const sockaddr *>(&client_address), client_address_length);
        if (sent != static_cast<ssize_t>(answer_length)) {
            perror("sendto");
            return RELAY_UDP_NOT_SENT;
        }
    } else if (write_data(client_fd[slot], relay_message, DNS_PREFIX_SIZE + answer_length) < 0) {
        perror("write");
        return RELAY_TCP_NOT_SENT;
    }
    return RELAY_DELIVERED;
}
