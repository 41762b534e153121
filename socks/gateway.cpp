// The SOCKS gateways' shared part: slot tables, accept path, relays, the
// loop, and reading client fields that may arrive in pieces.
#include "socks_gateway.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int client_fd[MAX_CONNECTIONS];
int slot_state[MAX_CONNECTIONS];
unsigned char field_bytes[MAX_CONNECTIONS][FIELD_CAPACITY];
int field_length[MAX_CONNECTIONS];
int field_part[MAX_CONNECTIONS];
deadline handshake_deadline[MAX_CONNECTIONS];

char dest_host[DEST_HOST_SIZE];
char dest_port[DEST_PORT_SIZE];

int listen_fd;
listener_rest listen_rest;
fd_set read_set;
proxy_route tunnel_proxy;

namespace {
const char *const USAGE_ARGUMENTS = "proxy_host proxy_port local_port";
listen_address local_address;

// What the gateways answer a client of another protocol version.
constexpr unsigned char WRONG_VERSION_REPLY[] = {0x05, 0x01, 0x00, 0x00};

void parse_arguments(const char *name, int argc, char **argv)
{
    if (argc != 4)
        exit_with_usage(name, USAGE_ARGUMENTS);
    proxy_host = argv[1];
    proxy_port = argv[2];
    // Checked only: the tunnels take the proxy's port as its text.
    (void)checked_port(name, "proxy_port", proxy_port);
    tunnel_proxy = proxy_named(proxy_host, proxy_port);
    local_address = checked_listen_address(name, "local_port", argv[3]);
}

// Reports a failed read on the client and closes the slot; an end of
// stream closes it silently.
field_result end_field(int slot, ssize_t received)
{
    if (received < 0)
        report_failed_call("read");
    close_connection(slot);
    return FIELD_CLOSED;
}

// The descriptors the next client needs (DESCRIPTORS_PER_CLIENT), and one
// for each client in its handshake, whose tunnel is still to open.
int descriptors_for_next_client()
{
    int descriptors = DESCRIPTORS_PER_CLIENT;
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
        if (slot_free[slot] == SLOT_IN_USE && slot_state[slot] != RELAYING)
            ++descriptors;
    return descriptors;
}

ssize_t read_client(int slot, void *into, size_t count, int flags)
{
    ssize_t n;
    do {
        n = recv(client_fd[slot], into, count, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}
}  // namespace

void close_connection(int slot)
{
    slot_free[slot] = SLOT_FREE;
    close_watched(&client_fd[slot], &read_set);
    if (slot_state[slot] == RELAYING)
        close_watched(&proxy_fd[slot], &read_set);
    slot_state[slot] = CLOSED;
}

void accept_client()
{
    sockaddr_in client_address;
    int slot = take_client_into_slot(listen_fd, MAX_CONNECTIONS, descriptors_for_next_client, client_fd,
                                     &client_address, &listen_rest);
    if (slot < 0)
        return;
    proxy_fd[slot] = -1;
    print_connection_request(client_address);
    watch_descriptor(client_fd[slot]);
    begin_field(slot, 0);
    slot_state[slot] = AWAIT_VERSION;
    start_handshake_clock(slot, HANDSHAKE_TIMEOUT_SECONDS);
}

void start_handshake_clock(int slot, int seconds)
{
    handshake_deadline[slot] = deadline_in(seconds);
}

void close_overdue_handshakes()
{
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
        if (slot_free[slot] == SLOT_IN_USE && slot_state[slot] != RELAYING &&
            deadline_passed(handshake_deadline[slot]))
            close_connection(slot);
}

void relay_client_to_proxy(int slot)
{
    // The client's end of stream closes the slot without a line.
    if (relay_chunk(client_fd[slot], proxy_fd[slot], relay_options{}) != CHUNK_MOVED)
        close_connection(slot);
}

void relay_proxy_to_client(int slot)
{
    chunk_result result = relay_chunk(proxy_fd[slot], client_fd[slot], relay_options{});
    if (result == CHUNK_MOVED)
        return;
    close_connection(slot);
    if (result == CHUNK_END_OF_STREAM)
        printf("End of connection\n");
}

void serve_slots(const step_table &steps)
{
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot) {
        if (slot_free[slot] != SLOT_IN_USE)
            continue;
        // Client side: one step, chosen by the state before it runs.
        if (FD_ISSET(client_fd[slot], &read_set)) {
            if (state_step step = steps.for_state[slot_state[slot]])
                step(slot);
        }
        // Proxy side. A tunnel opened in this pass has no bit in read_set.
        if (slot_free[slot] == SLOT_IN_USE && slot_state[slot] == RELAYING && FD_ISSET(proxy_fd[slot], &read_set))
            relay_proxy_to_client(slot);
    }
}

void run_socks_server(const char *name, int argc, char **argv, const step_table &steps)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    init_locale();
    // Standard output is the servers' log: each line is written as it is
    // complete, so that a journal shows it at once and nothing is lost when
    // the server is stopped by a signal. Should setvbuf fail, stdout keeps
    // its default buffering, which is no reason not to serve.
    if (!isatty(1))
        (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    print_banner(name, TOOL_VERSION);
    parse_arguments(name, argc, argv);
    listen_fd = bind_tcp_port(local_address);
    // No client is in its handshake yet.
    require_room_for_one_client(name, listen_fd, descriptors_per_client);
    announce_ready();
    init_connection_slots();
    watch_listener(listen_fd);

    // Each pass serves the listener, then every slot in use in ascending
    // order: at most one protocol step or one chunk per direction per slot.
    // A tunnel's CONNECT exchange runs to its end within the pass. Whatever
    // goes wrong with one client closes that slot only. The wait's timeout
    // brings a pass at least every 5 s, so a client past its handshake
    // deadline is closed even when nothing else happens.
    for (;;) {
        if (!wait_for_pass(&read_set, LOOP_WAIT_MICROSECONDS, listen_fd, &listen_rest))
            continue;
        if (FD_ISSET(listen_fd, &read_set))
            accept_client();
        serve_slots(steps);
        close_overdue_handshakes();
    }
}

void begin_field(int slot, int part)
{
    field_length[slot] = 0;
    field_part[slot] = part;
}

field_result read_field(int slot, unsigned char *into, int size)
{
    int have = field_length[slot];
    if (have >= size)
        return FIELD_COMPLETE;
    // One read: the socket was readable, so it does not wait.
    ssize_t received = read_client(slot, into + have, static_cast<size_t>(size - have), 0);
    if (received <= 0)
        return end_field(slot, received);
    field_length[slot] = have + static_cast<int>(received);
    return field_length[slot] == size ? FIELD_COMPLETE : FIELD_PENDING;
}

field_result read_zero_terminated(int slot, unsigned char *into, int capacity)
{
    unsigned char *window = into + field_length[slot];
    size_t room = static_cast<size_t>(capacity - field_length[slot]);
    // Look at what has arrived, then take it up to the zero byte only: what
    // follows belongs to the tunnel.
    ssize_t seen = read_client(slot, window, room, MSG_PEEK);
    if (seen <= 0)
        return end_field(slot, seen);
    const void *zero = memchr(window, 0, static_cast<size_t>(seen));
    size_t take = zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - window) + 1
                                  : static_cast<size_t>(seen);
    ssize_t received = read_client(slot, window, take, 0);
    if (received <= 0)
        return end_field(slot, received);
    field_length[slot] += static_cast<int>(received);
    if (zero != nullptr && static_cast<size_t>(received) == take)
        return FIELD_COMPLETE;
    if (field_length[slot] >= capacity)
        return FIELD_TOO_LONG;
    return FIELD_PENDING;
}

bool name_is_passable(const unsigned char *name, int length)
{
    for (int i = 0; i < length; ++i)
        if (name[i] == '\0' || name[i] == ':')
            return false;
    return true;
}

void send_reply(int slot, const unsigned char *bytes, int count)
{
    // Deliberately unchecked: a client that has gone is noticed by the
    // slot's next read.
    (void)write_data(client_fd[slot], bytes, static_cast<size_t>(count));
}

void abandon_tunnel(int slot)
{
    printf("connect_host_to_proxy: ERROR\n");
    if (proxy_fd[slot] >= 0) {
        // The socket never joined master_set, and whatever close reports
        // changes nothing for the slot: it is given up either way.
        (void)close(proxy_fd[slot]);
        proxy_fd[slot] = -1;
    }
    close_connection(slot);
}

void read_version_byte(int slot, unsigned char version, int next_state)
{
    if (read_field(slot, field_bytes[slot], 1) != FIELD_COMPLETE)
        return;
    if (field_bytes[slot][0] != version) {
        printf("invalid client protocol version (");
        printf("%d)\n", field_bytes[slot][0]);
        send_reply(slot, WRONG_VERSION_REPLY, sizeof WRONG_VERSION_REPLY);
        close_connection(slot);
        return;
    }
    begin_field(slot, 0);
    slot_state[slot] = next_state;
}
