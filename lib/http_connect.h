// The client side of the HTTP CONNECT exchange: the request, the reply-line
// reader, the status parser, a refused reply's end, and the openers that
// give a tool its tunnels.
#pragma once

#include "deadline.h"
#include "frame.h"

#include <netinet/in.h>

// The most characters a destination's host and port texts may have together.
inline constexpr int MAX_DESTINATION_LENGTH = 233;
// The request names HOST:PORT twice, in the request line and in its Host
// line: "CONNECT " + ":" + " HTTP/1.1\r\n" + "Host: " + ":" + "\r\n\r\n" take
// 31 bytes, the NUL one more.
inline constexpr int CONNECT_REQUEST_SIZE = 32 + 2 * MAX_DESTINATION_LENGTH;

// What every tool gives its tunnels: the connect to the proxy and the whole
// CONNECT exchange, the copy of a refused reply included, must end within
// this time or the exchange fails.
inline constexpr int PROXY_EXCHANGE_TIMEOUT_SECONDS = 30;
// The most bytes of a refused reply, after its status line, copied to
// standard output (or, in tovrel-inetd, to the client).
inline constexpr long long REFUSED_REPLY_LIMIT = 64 * 1024;

// The library's http_status values. A tool that keeps its tunnel's state in
// http_status after the exchange adds values of its own above these.
inline constexpr int HTTP_PENDING = 0;
inline constexpr int HTTP_ACCEPTED = 1;
inline constexpr int HTTP_REFUSED = 2;

// Results of the openers and the exchange pieces below. "The socket" is
// open_proxy_tunnel's *fd, and proxy_fd[slot] for connect_host_to_proxy.
enum [[nodiscard]] tunnel_result : int {
    TUNNEL_OPEN = 0,
    TUNNEL_NO_SOCKET = -1,          // socket() failed; the socket is -1
    TUNNEL_PROXY_UNRESOLVED = -2,   // the proxy's host did not resolve
    TUNNEL_PROXY_UNREACHABLE = -3,  // connect to the proxy failed or timed out
    TUNNEL_REFUSED = -5,            // status other than "200"; reply copied to fd 1
    TUNNEL_BAD_REPLY = -6,          // overlong or unterminated reply line, status
                                    // line without a space, or the proxy missed
                                    // the exchange deadline
    TUNNEL_BAD_DESTINATION = -7,    // host or port text holds CR, LF, a blank or
                                    // another control character, or is too
                                    // long for connect_request; nothing opened,
                                    // the socket is -1
};

// Process-wide state of the CONNECT exchange. proxy_fd holds each slot's
// socket to the proxy; proxy_host and proxy_port are the SOCKS gateways'
// and tovrel-dns's proxy arguments.
extern int proxy_fd[MAX_CONNECTIONS];
extern const char *proxy_host;
extern const char *proxy_port;
extern int http_status;
extern char http_return_code[4];
extern char connect_request[CONNECT_REQUEST_SIZE];

// The exchange's caller makes one deadline, with the time it allows, before
// connecting to the proxy, and every wait of the exchange on that proxy's
// replies ends by it.

// Reads one reply line, up to and with its first LF (a CR before it or not),
// into line_buffer. Returns 0, or -1 when the line overruns 1500 bytes or
// the proxy closes or a read fails before the line is complete
// ("wait_for_crlf: BUFFER OVERRUN!" on standard output), or when the
// deadline passes first (perror's "wait_for_crlf: Connection timed out" on
// standard error). Never takes a byte past the line's end.
int wait_for_crlf(int fd, deadline by);
// Cuts the status code of the status line in line_buffer into code and sets
// http_status. Returns 0, or -1 for a line without a space (message printed).
int parse_http_return_code(char *code);

// True when host and port texts make a request of exactly one request line
// of three words (no CR, LF, blank or other control character in either)
// and fit connect_request.
bool destination_is_valid(const char *host, const char *port);
// Start-up check of a tool's fixed remote_host and remote_port: true when
// valid, otherwise false after saying why on standard error.
bool remote_destination_is_usable(const char *tool, const char *host, const char *port);
// Sends the request for host:port on a connected fd and reads the reply
// before the deadline. Returns TUNNEL_OPEN (reply consumed up to its
// empty line, nothing after), TUNNEL_REFUSED (rest of the reply copied to
// fd 1, up to where its headers say it ends and at most REFUSED_REPLY_LIMIT
// bytes) or TUNNEL_BAD_REPLY.
[[nodiscard]] tunnel_result run_connect_exchange(int fd, const char *host, const char *port, deadline by);
// The library's lines for a tunnel that did not open: perror("socket"),
// the resolver's reason, perror("connect") for the stages that print
// nothing themselves, and the end of a refused page's open line.
void report_tunnel_failure(tunnel_result result);
// In a tool whose standard output is its log: ends the line of a refused
// page that did not end in a newline, so the next line stands on its own.
void end_refused_page_line();

// Follows a refused reply after its status line: its header lines, then the
// body they announce (Content-Length, or chunks up to the last one), or
// everything up to the close when they announce none.
struct refused_reply {
    enum part_kind { HEADERS, BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILERS, UNTIL_CLOSE, COMPLETE };
    part_kind part = HEADERS;
    long long content_length = -1;  // -1: none announced
    bool chunked = false;
    long long remaining = 0;        // bytes left of the body or the chunk
    char line[64] = {};             // the start of the line being read
    size_t line_length = 0;
    bool cr_held = false;           // the line's latest byte is a CR not yet kept
};
void begin_refused_reply(refused_reply *reply);
// Of count bytes that follow what it has taken so far, returns how many
// still belong to the reply: all of them until its end is reached.
size_t take_refused_reply(refused_reply *reply, const char *bytes, size_t count);
bool refused_reply_complete(const refused_reply &reply);

// --- Openers: one for each way a tool holds its tunnels -------------------

// The proxy a tool's tunnels go through, as the opener is given it: by name,
// looked up anew for every tunnel (tovrel, tovrel-inetd and the SOCKS
// gateways), or at an address looked up once at start-up (tovrel-dns, which
// is often its machine's only resolver and so must not ask itself).
struct proxy_route {
    const char *host = nullptr;  // the proxy's host and port texts
    const char *port = nullptr;
    bool resolved = false;       // address holds the proxy; host is not looked up
    sockaddr_in address{};
};
// A route by the proxy's name and port texts.
proxy_route proxy_named(const char *host, const char *port);
// A route to a proxy the caller has looked up already; host and port stay
// the texts it was looked up from, for the tools' messages.
proxy_route proxy_at(const char *host, const char *port, const sockaddr_in &address);

// tovrel and tovrel-inetd, which keep their tunnel's socket themselves and
// print their own lines: opens a tunnel to host:port through the proxy on a
// socket of its own, stored in *fd as soon as it exists: a check of the
// destination, socket, resolve (for a route by name), connect, then the
// exchange, all within exchange_seconds from the connect on. Returns the
// stage that failed, with errno (socket, connect) or h_errno (resolve) as
// that stage left it, and prints no line for those stages: the caller
// reports them (report_tunnel_failure prints the library's lines). The
// exchange prints its own, as run_connect_exchange says. Whatever is left
// in *fd (an open socket, or -1) is the caller's to close. Once connected,
// the socket has the send timeout send_timeout_seconds (0: none, as
// set_send_timeout sets it), the one the caller wants for its writes, so
// that it need not be set again.
[[nodiscard]] tunnel_result open_proxy_tunnel(int *fd, const proxy_route &via, const char *host, const char *port,
                                              int exchange_seconds, int send_timeout_seconds = 0);
// The SOCKS gateways and tovrel-dns, whose tunnels live in slots: the whole
// exchange for one slot, with the library's lines for a failure. Whatever
// it leaves in proxy_fd[slot] (an open socket, or -1) is the caller's to
// close; only after TUNNEL_OPEN is it in master_set, with the relay send
// timeout (limit_relay_writes). The connect and the exchange must end within
// exchange_seconds (tovrel-dns gives its query's whole answer time).
tunnel_result connect_host_to_proxy(int slot, const proxy_route &via, const char *host, const char *port,
                                    int exchange_seconds = PROXY_EXCHANGE_TIMEOUT_SECONDS);
