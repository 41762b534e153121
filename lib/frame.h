// The process frame every tool shares: start-up, connection slots, the
// select loop's descriptor sets, port and listen-address checks, listeners,
// whole writes, and reaching a host by name or address.
#pragma once

#include "deadline.h"
#include "tool_version.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

inline constexpr int MAX_CONNECTIONS = 10;
// The most bytes one relay read asks for, and the longest proxy reply line.
inline constexpr int BUFFER_SIZE = 1500;
// The banner's version, from project() in CMakeLists.txt.
inline constexpr const char *TOOL_VERSION = TOVREL_VERSION;

// A relay write to a peer that stops reading fails after this time instead
// of holding the whole loop.
inline constexpr int RELAY_SEND_TIMEOUT_SECONDS = 30;
// slot_free flags.
inline constexpr unsigned char SLOT_IN_USE = 0;
inline constexpr unsigned char SLOT_FREE = 1;

// Process-wide state of the frame.
extern unsigned char slot_free[MAX_CONNECTIONS];
extern fd_set master_set;
extern int max_fd;
// The one buffer of a tool: every relay chunk passes through it, and the
// CONNECT exchange reads each reply line into it.
extern char line_buffer[BUFFER_SIZE + 1];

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

// --- Reaching a host -------------------------------------------------------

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
// connect_within for a socket whose send timeout afterwards is to be
// `after` rather than the one it had: a new socket of an opener, which
// then needs no second call to set it.
int connect_bounded(int fd, const sockaddr_in *address, int seconds, const timeval &after);
