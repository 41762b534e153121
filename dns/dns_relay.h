// The relay of one DNS query through a tunnel of its own, and the state the
// relay shares with the framing of client traffic (dns_framing.h) and the
// tool's loop: the per-slot tables, the query buffers and the address of
// the latest client.
#pragma once

#include "deadline.h"
#include "http_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// The pseudo-slot under which a query that came over UDP is relayed; TCP
// clients get slots 0 to UDP_SLOT - 1 only.
inline constexpr int UDP_SLOT = MAX_CONNECTIONS - 1;
// The 2-byte length prefix of the TCP form, and the largest message it can
// announce. Every query buffer and the relay's buffer hold one whole message
// of that size behind its prefix: EDNS and DNSSEC answers are often larger
// than 512 bytes and must arrive whole.
inline constexpr size_t DNS_PREFIX_SIZE = 2;
inline constexpr size_t DNS_MESSAGE_MAX = 65535;
inline constexpr size_t DNS_BUFFER_SIZE = DNS_PREFIX_SIZE + DNS_MESSAGE_MAX;
// Returns the length a TCP form's prefix announces, most significant byte
// first.
inline uint16_t prefix_value(const unsigned char *prefix)
{
    return static_cast<uint16_t>((prefix[0] << 8) | prefix[1]);
}
// The port of the local listeners and of every CONNECT request.
inline constexpr int DNS_PORT = 53;
inline constexpr const char *DNS_PORT_TEXT = "53";
// A query's tunnel must be open and the DNS server's whole answer read
// within this time after the relay of the query began, however the proxy
// and the server spread their bytes; otherwise that query fails (and its
// client gets SERVFAIL) instead of holding the whole relay.
inline constexpr int DNS_ANSWER_TIMEOUT_SECONDS = 10;

// Results of relay_dns_query.
enum [[nodiscard]] relay_result : int {
    RELAY_DELIVERED = 0,
    RELAY_NO_TUNNEL = -1,         // the tunnel did not open (connect_host_to_proxy)
    RELAY_QUERY_NOT_SENT = -2,    // writing the query to the tunnel failed
    RELAY_NO_ANSWER_PREFIX = -3,  // the answer's prefix failed or ended early
    RELAY_NO_ANSWER = -4,         // the answer's message failed or ended early
    RELAY_UDP_NOT_SENT = -5,      // the UDP answer was not sent whole
    RELAY_TCP_NOT_SENT = -6,      // writing the TCP answer to the client failed
};

// The query a TCP client has sent so far: the bytes in arrival order, the
// 2-byte prefix first. Bytes after a complete message are the start of the
// client's next query.
struct tcp_query_record {
    unsigned char data[DNS_BUFFER_SIZE];
    uint16_t expected_length;   // the message length the prefix announces
    uint32_t received_length;   // bytes in data
    deadline idle_until;        // the client's slot is freed unless a query is
                                // complete by then (dns_framing.h)
};

// The DNS server's host text, passed unchanged to the proxy, which resolves it.
extern const char *dns_server;
// The proxy, looked up once at start-up from proxy_host and proxy_port;
// every tunnel connects to its address.
extern proxy_route tunnel_proxy;
// Per TCP slot the accepted client; the entry of UDP_SLOT is the UDP socket.
extern int client_fd[MAX_CONNECTIONS];
extern tcp_query_record tcp_query[MAX_CONNECTIONS];
// The datagram most recently received, and its sender (or the peer of the
// latest accepted connection); a UDP answer goes to this address.
extern unsigned char udp_query[DNS_BUFFER_SIZE];
extern sockaddr_in client_address;
extern socklen_t client_address_length;

// Relays one complete query of length message bytes: for a TCP slot the
// first message in its tcp_query record, for UDP_SLOT the datagram in
// udp_query. Opens the slot's tunnel in proxy_fd (through tunnel_proxy), sends the query in TCP
// form, reads the whole answer and delivers it the way the query came (over
// UDP within the size the query allows, truncated beyond it).
// Returns RELAY_DELIVERED, or the failure after printing its message.
// Closes nothing: the tunnel, if one was opened, stays in proxy_fd for the
// caller to close.
[[nodiscard]] relay_result relay_dns_query(int slot, uint16_t length);
// True for the results after which the query's client has had no answer
// and may still take one: the tunnel did not open, the query was not sent,
// or the answer did not arrive whole before its deadline.
bool answer_missing(relay_result result);
// Answers the slot's query (length message bytes, as relay_dns_query takes
// it) with a SERVFAIL of its own (build_servfail), the way the query came.
// Returns true once sent; false for a message that is no query or whose
// header or question cannot be read, which gets nothing, and when the send
// fails (its message printed as for an answer).
[[nodiscard]] bool answer_with_servfail(int slot, uint16_t length);
