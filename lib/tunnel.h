// The tunnel library: the process frame every tool shares (start-up, the
// select loop's descriptor sets, connection slots, listeners) and the client
// side of the HTTP CONNECT exchange.
#pragma once

#include "deadline.h"
#include "tool_version.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>

inline constexpr int MAX_CONNECTIONS = 10;
// The most bytes one relay read asks for, and the longest proxy reply line.
inline constexpr int BUFFER_SIZE = 1500;
// The banner's version, from project() in CMakeLists.txt.
inline constexpr const char *TOOL_VERSION = TOVREL_VERSION;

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
// A relay write to a peer that stops reading fails after this time instead
// of holding the whole loop.
inline constexpr int RELAY_SEND_TIMEOUT_SECONDS = 30;
// The most bytes of a refused reply, after its status line, copied to
// standard output (or, in tovrel-inetd, to the client).
inline constexpr long long REFUSED_REPLY_LIMIT = 64 * 1024;

// slot_free flags.
inline constexpr unsigned char SLOT_IN_USE = 0;
inline constexpr unsigned char SLOT_FREE = 1;

// The library's http_status values. A tool that keeps its tunnel's state in
// http_status after the exchange adds values of its own above these.
inline constexpr int HTTP_PENDING = 0;
inline constexpr int HTTP_ACCEPTED = 1;
inline constexpr int HTTP_REFUSED = 2;

// Results of open_proxy_tunnel, connect_host_to_proxy and the exchange
// pieces below. "The socket" is open_proxy_tunnel's *fd, and proxy_fd[slot]
// for connect_host_to_proxy.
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

// Process-wide state of the frame.
extern unsigned char slot_free[MAX_CONNECTIONS];
extern int proxy_fd[MAX_CONNECTIONS];
extern fd_set master_set;
extern int max_fd;
extern const char *proxy_host;
extern const char *proxy_port;

// Process-wide state of the CONNECT exchange.
extern char line_buffer[BUFFER_SIZE + 1];
extern int http_status;
extern char http_return_code[4];
extern char connect_request[CONNECT_REQUEST_SIZE];

// --- Process frame ---------------------------------------------------------

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no socket opened later takes one of their numbers. Call it first.
void open_standard_descriptors();
void sigpipe_handler(int signal_number);
void install_sigpipe_handler();
void init_locale();
// The attribution line of the banner of every tool that reaches out through
// a proxy, and of braidel, which does not.
inline constexpr const char *PROXY_ATTRIBUTION = "tunnels through an HTTP proxy";
inline constexpr const char *DIRECT_ATTRIBUTION = "forwards a TCP port directly";
void print_banner(const char *name, const char *version, const char *attribution = PROXY_ATTRIBUTION);
// "Press ENTER to Quit", the last start-up line: the listeners are ready,
// and the start-up lines are flushed so that a log shows them now.
void announce_ready();
// Every line on standard error follows what standard output holds so far,
// so that a log taking both streams keeps them in the order they happened.
// perror(call), with errno as the caller left it, after flushing stdout.
void report_failed_call(const char *call);
// The formatted line on standard error, after flushing stdout.
[[gnu::format(printf, 1, 2)]] void report_error(const char *format, ...);
// Start-up error policy: report_failed_call(call), then exit status 1.
[[noreturn]] void exit_with_perror(const char *call);
// Prints "Usage: NAME ARGUMENTS\n\n" and exits with status 1.
[[noreturn]] void exit_with_usage(const char *name, const char *arguments);

// Writes all count bytes, continuing after short writes. Returns count, or -1
// when a write fails (bytes before the failure may have been sent). On a
// socket with a send timeout (set_send_timeout), that timeout bounds the
// whole call, not each write within it: when it passes first, -1 (EAGAIN).
// before_waiting, when given, runs once if the first attempt could not take
// the whole chunk, before anything that may wait for the peer.
ssize_t write_data(int fd, const void *data, size_t count, void (*before_waiting)() = nullptr);
// Plain blocking writes of all count bytes, for a descriptor known not to be
// a socket. Returns count, or -1 when a write fails.
ssize_t write_blocking(int fd, const void *data, size_t count);
// write_data of the text without its NUL.
ssize_t write_string(int fd, const char *text);

void init_connection_slots();
// Returns the lowest free slot below slot_count, or -1 when all are in use.
int find_free_slot(int slot_count);

// "Connection request from ADDR, port N".
void print_connection_request(const sockaddr_in &peer);
// Adds fd to master_set and raises max_fd to it.
void watch_descriptor(int fd);
// Takes fd out of master_set and of the pass's working set.
void unwatch_descriptor(int fd, fd_set *working_set);
// Closes an open descriptor of a connection: out of both sets, closed, and
// the entry set to -1. Does nothing for an entry of -1.
void close_watched(int *fd, fd_set *working_set);

// The low 16 bits of the text's value as by atoi.
unsigned short port_from_text(const char *text);
// Start-up check of a port argument: its value when text is a decimal number
// from 1 to 65535; otherwise ends the process with status 1 after saying on
// standard error which argument is wrong ("TOOL: NAME must be a number from
// 1 to 65535, not 'TEXT'").
int checked_port(const char *tool, const char *name, const char *text);

// Where a listener listens: at a port on every local IPv4 address, or on one
// address only.
struct listen_address {
    in_addr address;  // INADDR_ANY for every address
    int port;
};
// Start-up check of a local_port argument: PORT, checked as checked_port
// checks it, listens on every address; ADDRESS:PORT, ADDRESS a dotted IPv4
// address, on that address only. Returns the listen address; otherwise ends
// the process with status 1 after saying on standard error which argument is
// wrong (checked_port's line for a text without ':', "TOOL: NAME must be
// ADDRESS:PORT, a dotted IPv4 address and a number from 1 to 65535, not
// 'TEXT'" for one with, also when no connection could reach the address:
// multicast, broadcast, 0.0.0.0/8 but 0.0.0.0 itself, 240.0.0.0/4).
listen_address checked_listen_address(const char *tool, const char *name, const char *text);
// Fills address with the listen address and the low 16 bits of its port.
void fill_listen_address(sockaddr_in *address, listen_address at);
// Sets the send timeout of a socket (0: none); returns setsockopt's result.
[[nodiscard]] int set_send_timeout(int fd, int seconds);
// Gives a relay socket the send timeout of RELAY_SEND_TIMEOUT_SECONDS, so
// that a peer that stops reading fails the write instead of holding the loop.
void limit_relay_writes(int fd);

// Listeners on all IPv4 addresses, or (given a listen address) on the
// address it names; all end the process on failure ("bind" for an address
// that is not this machine's, as for a port that is taken).
int bind_tcp_port(int port);
int bind_tcp_port(listen_address at);
int bind_udp_port(int port);
// The TCP listener without its message, for tools that print their own.
int open_tcp_listener(listen_address at);

// The longest wait of a pass: wait_for_pass's, and tovrel-inetd's own.
inline constexpr long LOOP_WAIT_MICROSECONDS = 5000000;

// --- Relay ---------------------------------------------------------------

// What one relay step did.
enum [[nodiscard]] chunk_result : int {
    CHUNK_MOVED,          // a chunk was read and written whole
    CHUNK_END_OF_STREAM,  // the read found the sending side ended
    CHUNK_READ_FAILED,    // the read failed; perror("read") printed
    CHUNK_WRITE_FAILED,   // the write failed; perror("write") printed
};

// What a tool adds to its relay steps; by default nothing.
struct relay_options {
    // Runs once a chunk has been read, before it is written.
    void (*before_write)() = nullptr;
    // Runs before a write that the receiver does not take at once waits for
    // it: what must show while the tool may be held.
    void (*before_waiting)() = nullptr;
    // The receiver is a pipe or a file: plain blocking writes, with no
    // socket call tried first.
    bool receiver_is_plain = false;
};

// One relay step: one read of at most BUFFER_SIZE bytes from `from` into
// line_buffer, then the chunk written whole to `to` (write_data, or
// write_blocking for a plain receiver), its count in *sent when given.
// Returns CHUNK_MOVED, or what ended the step; a failed call has had its
// perror line printed, after what standard output held.
chunk_result relay_chunk(int from, int to, const relay_options &options, ssize_t *sent = nullptr);
// The lines of a tool that gives up when a connect fails: *fd closed and
// set to -1, a blank line on standard output, then perror("connect") with
// the connect's errno.
void report_connect_failure(int *fd);

// --- HTTP CONNECT client ---------------------------------------------------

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
// Resolves host, a name or a dotted address, and takes the port from
// port_text. Returns 0, or -1 when the host does not resolve (h_errno tells
// why; report_unresolved prints it).
int resolve_address(const char *host, const char *port_text, sockaddr_in *address);
// "gethostbyname: " and the resolver's reason, on standard error.
void report_unresolved();
// Connects fd to address, giving up after seconds. The socket's own send
// timeout is left as it was. Returns connect's result; a connect that
// reached its deadline fails with ETIMEDOUT.
int connect_within(int fd, const sockaddr_in *address, int seconds);
// Sends the request for host:port on a connected fd and reads the reply
// before the deadline. Returns TUNNEL_OPEN (reply consumed up to its
// empty line, nothing after), TUNNEL_REFUSED (rest of the reply copied to
// fd 1, up to where its headers say it ends and at most REFUSED_REPLY_LIMIT
// bytes) or TUNNEL_BAD_REPLY.
[[nodiscard]] tunnel_result run_connect_exchange(int fd, const char *host, const char *port, deadline by);
// Opens a tunnel to host:port through the proxy at via_host:via_port on a
// socket of its own, stored in *fd as soon as it exists: a check of the
// destination, socket, resolve, connect, then the exchange, all within
// exchange_seconds from the connect on. Returns the stage that failed, with
// errno (socket, connect) or h_errno (resolve) as that stage left it, and
// prints no line for those stages: the caller reports them
// (report_tunnel_failure prints the library's lines). The exchange prints
// its own, as run_connect_exchange says. Whatever is left in *fd (an open
// socket, or -1) is the caller's to close. Once connected, the socket has
// the send timeout send_timeout_seconds (0: none, as set_send_timeout sets
// it), the one the caller wants for its writes, so that it need not be set
// again.
[[nodiscard]] tunnel_result open_proxy_tunnel(int *fd, const char *via_host, const char *via_port,
                                              const char *host, const char *port, int exchange_seconds,
                                              int send_timeout_seconds = 0);
// open_proxy_tunnel through the proxy at an address the caller has looked up
// already, the connect and the exchange ended by the caller's deadline;
// never TUNNEL_PROXY_UNRESOLVED.
[[nodiscard]] tunnel_result open_proxy_tunnel_at(int *fd, const sockaddr_in &proxy, const char *host,
                                                 const char *port, deadline by, int send_timeout_seconds = 0);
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

// The whole exchange for one slot through proxy_host:proxy_port, with the
// library's lines for a failure. Whatever it leaves in proxy_fd[slot] (an
// open socket, or -1) is the caller's to close; only after TUNNEL_OPEN is it
// in master_set, with the relay send timeout (limit_relay_writes).
tunnel_result connect_host_to_proxy(int slot, const char *host, const char *port);
// connect_host_to_proxy through the proxy at an address the caller has
// looked up already, for a tool that must not look it up per tunnel; the
// connect and the exchange end by the caller's deadline, not after
// PROXY_EXCHANGE_TIMEOUT_SECONDS.
tunnel_result connect_slot_to_proxy(int slot, const sockaddr_in &proxy, const char *host, const char *port,
                                    deadline by);
