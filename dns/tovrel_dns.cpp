// tovrel-dns: a DNS relay for a network whose only way out is an HTTP proxy.
// It takes queries on port 53 over UDP and TCP, passes each one through a
// tunnel of its own to TCP port 53 of one fixed DNS server, and returns the
// answer the way the query came.
#include "dns_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
const char *const USAGE_ARGUMENTS = "dns_server proxy_host proxy_port";
// The UDP socket is polled, and idle TCP clients looked for, at least this
// often.
constexpr long DNS_LOOP_WAIT_MICROSECONDS = 500000;
// A TCP client must complete each query within this time of being accepted
// or answered, or its slot is freed for others.
constexpr int DNS_CLIENT_IDLE_SECONDS = 30;

int listen_fd;
fd_set read_set;

void parse_arguments(int argc, char **argv)
{
    if (argc != 4)
        exit_with_usage("tovrel-dns", USAGE_ARGUMENTS);
    dns_server = argv[1];
    proxy_host = argv[2];
    proxy_port = argv[3];
    checked_port("tovrel-dns", "proxy_port", proxy_port);
    // Every query's CONNECT request carries dns_server; one that could never
    // make a valid request is refused here rather than on every query.
    if (!destination_is_valid(dns_server, DNS_PORT_TEXT)) {
        fprintf(stderr, "tovrel-dns: dns_server must not contain CR or LF (nor blanks or other control "
                        "characters) and may have at most %d characters\n",
                MAX_DESTINATION_LENGTH - static_cast<int>(strlen(DNS_PORT_TEXT)));
        exit(1);
    }
}

// The UDP socket must report at once that no datagram is waiting, so that
// polling it never blocks the loop. Ends the process on failure.
void make_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        // "fnctl" is the name this error has always carried, which scripts reading standard error match; keep it.
        exit_with_perror("fnctl");
}

// Frees a slot completely: the TCP client's connection (never the UDP
// socket) and the tunnel. Prints nothing.
void close_slot(int slot)
{
    if (slot != UDP_SLOT) {
        close_watched(&client_fd[slot], &read_set);
        tcp_query[slot].received_length = 0;
    }
    close_watched(&proxy_fd[slot], &read_set);
    slot_free[slot] = SLOT_FREE;
}

timespec monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Takes a waiting TCP client into the lowest free TCP slot. With all of
// them in use the client stays queued, the message is printed once and the
// listener rests until a slot frees.
void accept_client()
{
    int slot = find_slot_for_client(UDP_SLOT);
    if (slot < 0)
        return;
    client_fd[slot] = accept_client_connection(listen_fd, &client_address);
    if (client_fd[slot] < 0)
        return;
    slot_free[slot] = SLOT_IN_USE;
    printf("TCP request from %s, port %d\n", inet_ntoa(client_address.sin_addr), ntohs(client_address.sin_port));
    watch_descriptor(client_fd[slot]);
    tcp_query[slot].received_length = 0;
    tcp_query[slot].waiting_since = monotonic_now();
    proxy_fd[slot] = -1;
}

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
    query.expected_length = static_cast<uint16_t>((query.data[0] << 8) | query.data[1]);
    return query.received_length >= DNS_PREFIX_SIZE + query.expected_length;
}

// Relays the whole query at the front of the slot's buffer through a
// tunnel of its own, closed once its answer is delivered, and keeps what
// follows as the start of the next. A query announcing length 0 or a
// failed relay closes the slot.
void relay_front_query(int slot)
{
    tcp_query_record &query = tcp_query[slot];
    if (query.expected_length == 0) {
        discard_unread_bytes(client_fd[slot]);
        close_slot(slot);
        return;
    }
    if (relay_dns_query(slot, query.expected_length) < 0) {
        close_slot(slot);
        return;
    }
    close_watched(&proxy_fd[slot], &read_set);
    size_t total = DNS_PREFIX_SIZE + query.expected_length;
    query.received_length -= static_cast<uint32_t>(total);
    memmove(query.data, query.data + total, query.received_length);
    query.waiting_since = monotonic_now();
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
        perror("read");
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
void close_if_idle_too_long(int slot, const timespec &now)
{
    const timespec &since = tcp_query[slot].waiting_since;
    long long waited_ns = (now.tv_sec - since.tv_sec) * 1000000000LL + (now.tv_nsec - since.tv_nsec);
    if (waited_ns >= DNS_CLIENT_IDLE_SECONDS * 1000000000LL)
        close_slot(slot);
}

// One pass over the TCP slots in ascending order. A slot whose buffer holds
// a whole query has it relayed without reading more; any other readable
// slot gets one read, and the query that read completes is relayed. So
// every client has at most one query relayed per pass, and the queries one
// client sends together wait their turn with everyone else's.
void serve_tcp_clients()
{
    timespec now = monotonic_now();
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
            close_if_idle_too_long(slot, now);
    }
}

// The next pass must not wait for select while a client has a whole query
// buffered: nothing more may arrive for it.
long next_pass_wait_microseconds()
{
    for (int slot = 0; slot < UDP_SLOT; ++slot)
        if (slot_free[slot] == SLOT_IN_USE && front_query_complete(tcp_query[slot]))
            return 0;
    return DNS_LOOP_WAIT_MICROSECONDS;
}

// Takes at most one datagram from the UDP socket and relays it; its tunnel
// is closed whatever the result. An empty datagram is not a query.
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
    relay_dns_query(UDP_SLOT, static_cast<uint16_t>(n));
    close_slot(UDP_SLOT);
}
}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    init_locale();
    print_banner("tovrel-dns", TOOL_VERSION);
    parse_arguments(argc, argv);
    listen_fd = bind_tcp_port(DNS_PORT);
    client_fd[UDP_SLOT] = bind_udp_port(DNS_PORT);
    make_non_blocking(client_fd[UDP_SLOT]);
    announce_ready();
    init_connection_slots();
    // No slot has a tunnel yet; close_slot relies on it.
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
        proxy_fd[slot] = -1;
    watch_listener(listen_fd);
    // Watched as well, so that a datagram on an idle relay wakes the loop.
    watch_descriptor(client_fd[UDP_SLOT]);

    // Each pass accepts at most one TCP client, serves the TCP slots in
    // ascending order with at most one query relayed for each, then takes at
    // most one datagram; every relay runs to its end within the pass. A
    // client that holds a query unfinished, or none, for
    // DNS_CLIENT_IDLE_SECONDS is closed. A failure concerns its own slot
    // only. The pass's lines are flushed at its end.
    for (;;) {
        if (!wait_for_pass(&read_set, next_pass_wait_microseconds(), listen_fd))
            continue;
        if (FD_ISSET(listen_fd, &read_set))
            accept_client();
        serve_tcp_clients();
        poll_udp_socket();
        fflush(stdout);
    }
}
