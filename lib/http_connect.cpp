// Client side of the HTTP CONNECT exchange: the request, the reply-line
// reader, the status parser and the whole exchange for one slot.
#include "http_connect.h"

#include "deadline.h"
#include "relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int proxy_fd[MAX_CONNECTIONS];
const char *proxy_host;
const char *proxy_port;
int http_status;
char http_return_code[4];
char connect_request[CONNECT_REQUEST_SIZE];

namespace {
// The latest refused page copied to descriptor 1 did not end its last line.
bool refused_page_open_line = false;

// The rest of a refused reply goes to descriptor 1 unchanged, up to where
// its headers say it ends, until the proxy closes, a read fails or the
// deadline passes, and never more than REFUSED_REPLY_LIMIT bytes.
void copy_refusal_to_stdout(int fd, deadline by)
{
    // The lines printed so far must stand before the page wherever standard
    // output goes.
    fflush(stdout);
    refused_reply reply;
    begin_refused_reply(&reply);
    refused_page_open_line = false;
    long long copied = 0;
    while (!refused_reply_complete(reply) && copied < REFUSED_REPLY_LIMIT) {
        long long room = REFUSED_REPLY_LIMIT - copied;
        size_t wanted = room < BUFFER_SIZE ? static_cast<size_t>(room) : static_cast<size_t>(BUFFER_SIZE);
        ssize_t n = read_before(fd, line_buffer, wanted, READ_SOME, by);
        if (n <= 0)
            return;
        size_t page = take_refused_reply(&reply, line_buffer, static_cast<size_t>(n));
        // Like the lines printed before it, the page is the user's to read;
        // a standard output that takes no more loses it, and the exchange
        // ends all the same.
        (void)write_data(1, line_buffer, page);
        copied += static_cast<long long>(page);
        if (page > 0)
            refused_page_open_line = line_buffer[page - 1] != '\n';
    }
}

// The empty line that ends the headers: LF alone, or CR LF.
bool line_is_empty()
{
    return line_buffer[0] == '\n' || (line_buffer[0] == '\r' && line_buffer[1] == '\n');
}

bool line_is_status_line()
{
    return memcmp(line_buffer, "HTTP", 4) == 0;
}
}  // namespace

int wait_for_crlf(int fd, deadline by)
{
    // A line ends at its first LF, with a CR before it or not: HTTP/1.1 lets
    // a recipient take a lone LF as the end of a line, and some proxies end
    // theirs so. Bytes are peeked and only the line's own are taken, so the
    // first byte of the tunnel stays in the socket.
    size_t length = 0;
    for (;;) {
        ssize_t n = read_before(fd, line_buffer + length, BUFFER_SIZE + 1 - length, PEEK_SOME, by);
        // A line the deadline cuts off was late, not too long: said as the
        // tools say every other wait that ran out ("Connection timed out").
        if (n < 0 && errno == ETIMEDOUT) {
            report_failed_call("wait_for_crlf");
            return -1;
        }
        if (n <= 0)
            break;
        size_t take = static_cast<size_t>(n);
        bool complete = false;
        bool overrun = false;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (length + i == BUFFER_SIZE) {  // the 1501st byte of the line
                overrun = true;
                break;
            }
            if (line_buffer[length + i] == '\n') {
                take = i + 1;
                complete = true;
                break;
            }
        }
        // The bytes taken have just been peeked: they are there to read.
        if (overrun || read_before(fd, line_buffer + length, take, READ_ALL, by) != static_cast<ssize_t>(take))
            break;
        length += take;
        if (complete) {
            line_buffer[length] = '\0';
            return 0;
        }
    }
    printf("wait_for_crlf: BUFFER OVERRUN!\n");
    return -1;
}

int parse_http_return_code(char *code)
{
    const char *space = strchr(line_buffer, ' ');
    if (space == nullptr) {
        printf("parse_http_return_code: bad proxy response.\n");
        return -1;
    }
    size_t length = 0;
    while (length < 3 && space[1 + length] != '\0') {
        code[length] = space[1 + length];
        ++length;
    }
    code[length] = '\0';
    if (strcmp(code, "200") == 0) {
        http_status = HTTP_ACCEPTED;
    } else {
        http_status = HTTP_REFUSED;
        printf("HTTP/1.1 %s\n", code);
    }
    return 0;
}

bool destination_is_valid(const char *host, const char *port)
{
    // A CR or LF would let the text end the request line early and add lines
    // of its own to the request; a blank or another control character would
    // add words to the request line (a second target, another version).
    for (const char *text : {host, port})
        for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c)
            if (*c <= ' ' || *c == 0x7f)
                return false;
    return strlen(host) + strlen(port) <= static_cast<size_t>(MAX_DESTINATION_LENGTH);
}

bool remote_destination_is_usable(const char *tool, const char *host, const char *port)
{
    if (destination_is_valid(host, port))
        return true;
    report_error("%s: remote_host and remote_port must not contain CR or LF (nor blanks or other control "
                 "characters) and may have at most %d characters together\n",
                 tool, MAX_DESTINATION_LENGTH);
    return false;
}

void end_refused_page_line()
{
    if (refused_page_open_line)
        printf("\n");
    refused_page_open_line = false;
}

namespace {
// How far the exchange has read the proxy's reply.
enum class reply_part {
    BEFORE_STATUS,  // lines that do not begin with "HTTP" are dropped
    HEADERS,        // accepted: the lines up to the empty one are dropped
    DONE,           // the empty line after an accepted status, or a refused status
};

// What the line in line_buffer does to the reply. Returns false for a
// status line without a space (message printed).
bool take_reply_line(reply_part *part)
{
    if (*part == reply_part::BEFORE_STATUS) {
        if (!line_is_status_line())
            return true;
        if (parse_http_return_code(http_return_code) < 0)
            return false;
        *part = http_status == HTTP_ACCEPTED ? reply_part::HEADERS : reply_part::DONE;
        return true;
    }
    // The status line is looked at first and never matches.
    if (line_is_empty())
        *part = reply_part::DONE;
    return true;
}

// Goes through the complete lines at the start of count arrived bytes, each
// put into line_buffer in turn, until the reply's part is done, a line is
// not complete among them or the status line is bad (*bad set). Returns how
// many bytes the lines gone through take. A line longer than wait_for_crlf
// takes is left to it, which reports the overrun.
size_t take_arrived_lines(const char *bytes, size_t count, reply_part *part, bool *bad)
{
    size_t start = 0;
    while (*part != reply_part::DONE) {
        const void *end = memchr(bytes + start, '\n', count - start);
        if (end == nullptr)
            break;
        size_t length = static_cast<size_t>(static_cast<const char *>(end) - (bytes + start)) + 1;
        if (length > static_cast<size_t>(BUFFER_SIZE))
            break;
        memcpy(line_buffer, bytes + start, length);
        line_buffer[length] = '\0';
        start += length;
        if (!take_reply_line(part)) {
            *bad = true;
            break;
        }
    }
    return start;
}

// Reads the reply up to and with its status line when refused, or its
// empty line when accepted, and not a byte further. Whatever part of the
// reply has arrived is peeked at once, and all its complete lines are taken
// with one read; a line still on its way is read by wait_for_crlf.
tunnel_result read_reply(int fd, deadline by)
{
    char arrived[BUFFER_SIZE + 1];
    reply_part part = reply_part::BEFORE_STATUS;
    while (part != reply_part::DONE) {
        ssize_t n = read_before(fd, arrived, sizeof arrived, PEEK_SOME, by);
        bool bad = false;
        size_t taken = n > 0 ? take_arrived_lines(arrived, static_cast<size_t>(n), &part, &bad) : 0;
        if (taken == 0) {
            // No whole line yet, or the reply has ended or failed: one line
            // the way that waits for it and says why it cannot be had.
            if (wait_for_crlf(fd, by) < 0 || !take_reply_line(&part))
                return TUNNEL_BAD_REPLY;
            continue;
        }
        // The bytes taken have just been peeked: they are there to read.
        if (read_before(fd, arrived, taken, READ_ALL, by) != static_cast<ssize_t>(taken)) {
            printf("wait_for_crlf: BUFFER OVERRUN!\n");
            return TUNNEL_BAD_REPLY;
        }
        if (bad)
            return TUNNEL_BAD_REPLY;
    }
    return http_status == HTTP_ACCEPTED ? TUNNEL_OPEN : TUNNEL_REFUSED;
}
}  // namespace

tunnel_result run_connect_exchange(int fd, const char *host, const char *port, deadline by)
{
    http_status = HTTP_PENDING;
    // HTTP/1.1 asks for a Host line in every request, and some proxies
    // (Apache httpd) refuse a CONNECT without one.
    snprintf(connect_request, sizeof connect_request, "CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n", host, port,
             host, port);
    // A request that was not sent shows up as a reply that never comes.
    (void)write_string(fd, connect_request);

    tunnel_result result = read_reply(fd, by);
    if (result == TUNNEL_REFUSED)
        copy_refusal_to_stdout(fd, by);
    return result;
}

proxy_route proxy_named(const char *host, const char *port)
{
    proxy_route route;
    route.host = host;
    route.port = port;
    return route;
}

proxy_route proxy_at(const char *host, const char *port, const sockaddr_in &address)
{
    proxy_route route = proxy_named(host, port);
    route.resolved = true;
    route.address = address;
    return route;
}

tunnel_result open_proxy_tunnel(int *fd, const proxy_route &via, const char *host, const char *port,
                                int exchange_seconds, int send_timeout_seconds)
{
    if (!destination_is_valid(host, port)) {
        *fd = -1;
        return TUNNEL_BAD_DESTINATION;
    }
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    if (*fd < 0)
        return TUNNEL_NO_SOCKET;
    // A route by name is looked up anew for every tunnel.
    sockaddr_in address = via.address;
    if (!via.resolved && resolve_address(via.host, via.port, &address) < 0)
        return TUNNEL_PROXY_UNRESOLVED;
    // The connect and the whole exchange share the one deadline.
    deadline by = deadline_in(exchange_seconds);
    // A new socket has no send timeout of its own to keep.
    timeval after{};
    after.tv_sec = send_timeout_seconds;
    if (connect_bounded(*fd, &address, exchange_seconds, after) < 0)
        return TUNNEL_PROXY_UNREACHABLE;
    return run_connect_exchange(*fd, host, port, by);
}

void report_tunnel_failure(tunnel_result result)
{
    switch (result) {
    case TUNNEL_NO_SOCKET:
        report_failed_call("socket");
        break;
    case TUNNEL_PROXY_UNRESOLVED:
        report_unresolved();
        break;
    case TUNNEL_PROXY_UNREACHABLE:
        report_failed_call("connect");
        break;
    case TUNNEL_REFUSED:
        end_refused_page_line();
        break;
    case TUNNEL_OPEN:
    case TUNNEL_BAD_REPLY:        // the exchange printed why
    case TUNNEL_BAD_DESTINATION:  // nothing was opened; the caller says why, if at all
        break;
    }
}

tunnel_result connect_host_to_proxy(int slot, const proxy_route &via, const char *host, const char *port,
                                    int exchange_seconds)
{
    tunnel_result result =
        open_proxy_tunnel(&proxy_fd[slot], via, host, port, exchange_seconds, RELAY_SEND_TIMEOUT_SECONDS);
    if (result != TUNNEL_OPEN) {
        report_tunnel_failure(result);
        return result;
    }
    // "stablished" is the tools' long-standing spelling, which scripts reading the output match; keep it.
    printf("Bidirectional connection stablished\n");
    watch_descriptor(proxy_fd[slot]);
    return TUNNEL_OPEN;
}
