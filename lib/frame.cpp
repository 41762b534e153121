// Process frame: start-up helpers, connection slots, descriptor sets and
// listeners shared by every tool.
#include "frame.h"

#include "deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

unsigned char slot_free[MAX_CONNECTIONS];
fd_set master_set;
int max_fd;
char line_buffer[BUFFER_SIZE + 1];

namespace {
constexpr int BANNER_NAME_WIDTH = 25;
constexpr int BANNER_VERSION_WIDTH = 10;
constexpr int LISTEN_BACKLOG = 5;

void print_blanks(int count)
{
    for (int i = 0; i < count; ++i)
        printf(" ");
}
}  // namespace

void open_standard_descriptors()
{
    // A listener or a tunnel that became descriptor 0, 1 or 2 would be read
    // as standard input or written with the tool's lines.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open takes the lowest free number, which is fd itself.
        if (open("/dev/null", O_RDWR) != fd)
            exit(1);
    }
}

void sigpipe_handler(int)
{
    // A write to a vanished peer must fail with EPIPE, not end the process.
    // signal fails only for a signal number that does not exist.
    (void)signal(SIGPIPE, sigpipe_handler);
}

void install_sigpipe_handler()
{
    (void)signal(SIGPIPE, sigpipe_handler);
}

void init_locale()
{
    // A locale the environment names but the system lacks leaves the "C"
    // locale in force, which serves the tools' output as well.
    (void)setlocale(LC_ALL, "");
}

void print_banner(const char *name, const char *version, const char *attribution)
{
    printf("\n-----------------------------------\n");
    printf("%s", name);
    print_blanks(BANNER_NAME_WIDTH - static_cast<int>(strlen(name)));
    print_blanks(BANNER_VERSION_WIDTH - static_cast<int>(strlen(version)));
    printf("%s\n\n", version);
    printf("%s\n", attribution);
    printf("-----------------------------------\n\n");
}

void report_failed_call(const char *call)
{
    // The flush may itself fail and change errno; the line is about the call.
    int call_errno = errno;
    fflush(stdout);
    errno = call_errno;
    perror(call);
}

void report_error(const char *format, ...)
{
    fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

void exit_with_perror(const char *call)
{
    // The lines printed so far come first, in a file or a journal too.
    report_failed_call(call);
    exit(1);
}

void exit_with_usage(const char *name, const char *arguments)
{
    printf("Usage: %s %s\n\n", name, arguments);
    exit(1);
}

namespace {
// The send timeout of a socket in milliseconds; 0 when fd is not a socket or
// has none.
long send_timeout_milliseconds(int fd)
{
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) < 0)
        return 0;
    return timeout.tv_sec * 1000 + timeout.tv_usec / 1000;
}

// Writes bytes [sent, count) to a socket before the deadline. Returns count,
// or -1 when a write fails or the deadline passes (then errno is EAGAIN, as
// after a blocking write's send timeout).
ssize_t write_rest_before(int fd, const char *bytes, size_t count, size_t sent, deadline by)
{
    if (write_before(fd, bytes + sent, count - sent, by) < 0) {
        if (errno == ETIMEDOUT)
            errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(count);
}
}  // namespace

ssize_t write_data(int fd, const void *data, size_t count, void (*before_waiting)())
{
    const char *bytes = static_cast<const char *>(data);
    // Most writes are taken whole by the first call, which never blocks on a
    // socket. A zero-length request still makes one call, as callers expect.
    ssize_t first = send(fd, bytes, count, MSG_DONTWAIT);
    if (first == static_cast<ssize_t>(count))
        return first;
    size_t sent = first > 0 ? static_cast<size_t>(first) : 0;
    if (first < 0 && errno != ENOTSOCK && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        return -1;
    bool is_socket = first >= 0 || errno != ENOTSOCK;
    // The send timeout bounds the rest; the first attempt took no time.
    long limit = is_socket ? send_timeout_milliseconds(fd) : 0;
    deadline by = deadline_in_milliseconds(limit);
    if (before_waiting)
        before_waiting();
    // A short write is continued: dropping the tail would corrupt the
    // stream. On a socket with a send timeout, that timeout bounds the whole
    // write: a blocking write returns whatever little it could send when its
    // timeout expires, and the next would wait the whole timeout again, so a
    // peer that reads a few bytes now and then, or none at all while the
    // kernel squeezes its receive queue, would hold the caller for ever.
    if (limit > 0)
        return write_rest_before(fd, bytes, count, sent, by);
    // A pipe, a file or a socket without a send timeout gets plain blocking
    // writes.
    ssize_t rest = write_blocking(fd, bytes + sent, count - sent);
    return rest < 0 ? -1 : static_cast<ssize_t>(sent) + rest;
}

ssize_t write_blocking(int fd, const void *data, size_t count)
{
    const char *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    do {
        ssize_t n = write(fd, bytes + sent, count - sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<size_t>(n);
    } while (sent < count);
    return static_cast<ssize_t>(sent);
}

ssize_t write_string(int fd, const char *text)
{
    return write_data(fd, text, strlen(text));
}

void init_connection_slots()
{
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
        slot_free[slot] = SLOT_FREE;
}

int find_free_slot(int slot_count)
{
    for (int slot = 0; slot < slot_count; ++slot)
        if (slot_free[slot] == SLOT_FREE)
            return slot;
    return -1;
}

void print_connection_request(const sockaddr_in &peer)
{
    printf("Connection request from %s, port %d\n", inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
}

void watch_descriptor(int fd)
{
    FD_SET(fd, &master_set);
    if (fd > max_fd)
        max_fd = fd;
}

void unwatch_descriptor(int fd, fd_set *working_set)
{
    FD_CLR(fd, &master_set);
    // A descriptor number reused later in the same pass must not look ready.
    if (working_set != nullptr)
        FD_CLR(fd, working_set);
}

void close_watched(int *fd, fd_set *working_set)
{
    if (*fd < 0)
        return;
    unwatch_descriptor(*fd, working_set);
    close(*fd);
    *fd = -1;
}

namespace {
// The listen address of every local IPv4 address at the port.
listen_address every_address(int port)
{
    return {{htonl(INADDR_ANY)}, port};
}

// True, with its value, when text is a decimal number from 1 to 65535 in
// digits only. atoi would take "12a" as 12, "abc" as 0 (a port the system
// picks) and 99999 as another port than the one printed.
bool port_is_valid(const char *text, int *port)
{
    long value = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9' && value <= 65535; ++c)
        value = value * 10 + (*c - '0');
    if (c == text || *c != '\0' || value < 1 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

// True when a connection could reach a listener on the address at port:
// 0.0.0.0 (every address) or an address to one host. Not the rest of
// 0.0.0.0/8 ("this network", no destination), nor 224.0.0.0 and above
// (multicast, reserved, and 255.255.255.255, the broadcast), which the
// address alone tells; nor the broadcast address of a local network, which
// only the routes tell: a datagram socket is refused a connect to it
// (EACCES) unless it asks for broadcasts, and that connect sends nothing.
bool address_is_reachable(in_addr address, int port)
{
    uint32_t host = ntohl(address.s_addr);
    if (host == INADDR_ANY)
        return true;
    if ((host >> 24) == 0 || host >= 0xe0000000U)
        return false;
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    // Without a probe the address is left to bind, which reports what it
    // cannot take.
    if (probe < 0)
        return true;
    sockaddr_in to;
    fill_listen_address(&to, {address, port});
    bool broadcast = connect(probe, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 && errno == EACCES;
    // A probe that sent nothing; what its close reports changes nothing.
    (void)close(probe);
    return !broadcast;
}

// True, with the address, when text is ADDRESS:PORT: a dotted IPv4 address
// (four numbers from 0 to 255, no leading zeros) that a connection can
// reach, ':' and a valid port.
bool address_and_port_are_valid(const char *text, const char *colon, listen_address *at)
{
    // inet_pton takes exactly the dotted form; inet_aton would also take
    // "1.2.3" and "010.0.0.1" (octal), which a user would read otherwise.
    char address[INET_ADDRSTRLEN];
    size_t length = static_cast<size_t>(colon - text);
    if (length >= sizeof address)
        return false;
    memcpy(address, text, length);
    address[length] = '\0';
    return inet_pton(AF_INET, address, &at->address) == 1 && port_is_valid(colon + 1, &at->port) &&
           address_is_reachable(at->address, at->port);
}
}  // namespace

int checked_port(const char *tool, const char *name, const char *text)
{
    int port = 0;
    if (!port_is_valid(text, &port)) {
        report_error("%s: %s must be a number from 1 to 65535, not '%s'\n", tool, name, text);
        exit(1);
    }
    return port;
}

listen_address checked_listen_address(const char *tool, const char *name, const char *text)
{
    const char *colon = strchr(text, ':');
    if (colon == nullptr)
        return every_address(checked_port(tool, name, text));
    listen_address at{};
    if (!address_and_port_are_valid(text, colon, &at)) {
        report_error("%s: %s must be ADDRESS:PORT, a dotted IPv4 address and a number from 1 to 65535, not '%s'\n",
                     tool, name, text);
        exit(1);
    }
    return at;
}

unsigned short port_from_text(const char *text)
{
    return static_cast<unsigned short>(atoi(text) & 0xffff);
}

void fill_listen_address(sockaddr_in *address, listen_address at)
{
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr = at.address;
    address->sin_port = htons(static_cast<unsigned short>(at.port & 0xffff));
}

int set_send_timeout(int fd, int seconds)
{
    timeval timeout{};
    timeout.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void limit_relay_writes(int fd)
{
    // setsockopt refuses the option only for a descriptor that is no socket,
    // and every caller passes one it has just opened; were it refused, the
    // writes would wait for the peer as writes to a pipe do, and the
    // connection would still be served.
    (void)set_send_timeout(fd, RELAY_SEND_TIMEOUT_SECONDS);
}

namespace {
// A socket of the type bound to the listen address. Ends the process on
// failure.
int bind_listen_address(int type, listen_address at)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        exit_with_perror("socket");
    // A restart must not wait for the connections of the previous run to
    // leave TIME_WAIT; Linux still refuses a second listener on the port.
    int reuse = 1;
    if (type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0)
        exit_with_perror("setsockopt");
    sockaddr_in address;
    fill_listen_address(&address, at);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        exit_with_perror("bind");
    return fd;
}
}  // namespace

int open_tcp_listener(listen_address at)
{
    int fd = bind_listen_address(SOCK_STREAM, at);
    if (listen(fd, LISTEN_BACKLOG) < 0)
        exit_with_perror("listen");
    return fd;
}

int bind_tcp_port(listen_address at)
{
    int fd = open_tcp_listener(at);
    // "Binded" is the tools' long-standing wording, which scripts reading the output match; keep it.
    printf("TCP port %d Binded & Listening\n", at.port);
    return fd;
}

int bind_tcp_port(int port)
{
    return bind_tcp_port(every_address(port));
}

int bind_udp_port(int port)
{
    int fd = bind_listen_address(SOCK_DGRAM, every_address(port));
    // "Binded" as in bind_tcp_port: the long-standing wording; keep it.
    printf("UDP port %d Binded\n", port);
    return fd;
}

void announce_ready()
{
    printf("Press ENTER to Quit\n");
    fflush(stdout);
}

int resolve_address(const char *host, const char *port_text, sockaddr_in *address)
{
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    // A dotted address is its own answer, the one gethostbyname would give,
    // which looks at the resolver's configuration again on every call.
    if (inet_pton(AF_INET, host, &address->sin_addr) != 1) {
        hostent *entry = gethostbyname(host);
        if (entry == nullptr)
            return -1;
        if (entry->h_addrtype != AF_INET) {
            h_errno = NO_ADDRESS;
            return -1;
        }
        size_t length = static_cast<size_t>(entry->h_length);
        if (length > sizeof address->sin_addr)
            length = sizeof address->sin_addr;
        memcpy(&address->sin_addr, entry->h_addr_list[0], length);
    }
    address->sin_port = htons(port_from_text(port_text));
    return 0;
}

void report_unresolved()
{
    // The resolver's reason is in h_errno; errno says nothing about it.
    fflush(stdout);
    herror("gethostbyname");
}

// Connects fd to address, giving up after seconds; afterwards the socket's
// send timeout is after. A blocking connect gives up when the socket's send
// timeout passes, so that is the connect's bound meanwhile. A descriptor
// that takes no send timeout is no socket, and connect would fail on it the
// same way.
int connect_bounded(int fd, const sockaddr_in *address, int seconds, const timeval &after)
{
    if (set_send_timeout(fd, seconds) < 0)
        return -1;
    // A blocking connect interrupted by a signal goes on waiting for the
    // same attempt when called again.
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address);
    } while (result < 0 && errno == EINTR);
    // A blocking connect cut short by the send timeout reports EINPROGRESS.
    if (result < 0 && errno == EINPROGRESS)
        errno = ETIMEDOUT;
    int connect_errno = errno;
    // Setting a value on the socket fails only where setting the bound just
    // failed, which returned above.
    if (after.tv_sec != seconds || after.tv_usec != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &after, sizeof after);
    errno = connect_errno;
    return result;
}
int connect_within(int fd, const sockaddr_in *address, int seconds)
{
    // The bound is set for the connect alone: what the socket's writes wait
    // for afterwards is its owner's choice.
    timeval own{};
    socklen_t length = sizeof own;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &own, &length) < 0)
        return -1;
    return connect_bounded(fd, address, seconds, own);
}

