// The SOCKS gateways' shared part: the per-slot tables and states both
// use, the accept path, the relays in both directions, the server loop and
// the helpers that read a client's fields as they arrive.
// tovrel-socks5server and tovrel-socks4server differ only in the steps they
// run per state, and each keeps the state of its own steps with them.
#pragma once

#include "http_connect.h"
#include "listener.h"
#include "relay.h"

#include <sys/select.h>

// The slot states both gateways use. The numbers are fixed, and each
// gateway numbers its own states (socks5.h, socks4.h) in the same series.
inline constexpr int RELAYING = 1;
inline constexpr int AWAIT_VERSION = 4;
inline constexpr int AWAIT_REQUEST = 9;
inline constexpr int CLOSED = 10;

// The most bytes one field of a client may need to be kept across passes:
// a SOCKS 5 request with a 255-byte domain name takes 4 + 1 + 255 + 2.
inline constexpr int FIELD_CAPACITY = 264;
inline constexpr int DEST_HOST_SIZE = 256;
inline constexpr int DEST_PORT_SIZE = 16;

// A client must have completed its request this long after it was accepted,
// or it is closed: a silent client would hold its slot for as long as it
// stays connected. An open tunnel may stay quiet for any time.
inline constexpr int HANDSHAKE_TIMEOUT_SECONDS = 30;

// Per-slot tables, indexed like the library's slot_free and proxy_fd.
// Meaningful while slot_free marks the slot in use.
extern int client_fd[MAX_CONNECTIONS];
extern int slot_state[MAX_CONNECTIONS];
// The bytes of the field a slot is reading, and how many have arrived so
// far; a field that arrives in pieces is completed over later passes.
extern unsigned char field_bytes[MAX_CONNECTIONS][FIELD_CAPACITY];
extern int field_length[MAX_CONNECTIONS];
// Which part of a multi-part field the slot is in (its gateway's numbering).
extern int field_part[MAX_CONNECTIONS];
// When a slot that is not yet RELAYING is closed, whatever its client sends.
extern deadline handshake_deadline[MAX_CONNECTIONS];

// Shared by all slots; a step fills and uses them before it returns.
extern char dest_host[DEST_HOST_SIZE];
extern char dest_port[DEST_PORT_SIZE];

extern int listen_fd;
extern listener_rest listen_rest;
extern fd_set read_set;

// The routine for one state: called when a slot in that state has its
// client readable. Each moves the slot by at most one state.
using state_step = void (*)(int slot);
// Every state number has its entry; a state no pass finds a slot in (one
// held within a step, CLOSED, a number a gateway does not use) has none.
inline constexpr int STATE_COUNT = CLOSED + 1;
struct step_table {
    state_step for_state[STATE_COUNT];
};

// Frees a slot completely: the client socket and, while relaying, the proxy
// socket leave both descriptor sets and are closed; the state is CLOSED.
// Prints nothing.
void close_connection(int slot);
// Takes a waiting client into the lowest free slot, or prints that none is
// free and leaves it queued.
void accept_client();
// One chunk of at most BUFFER_SIZE bytes from the slot's client to its proxy.
void relay_client_to_proxy(int slot);
// One chunk of at most BUFFER_SIZE bytes from the slot's proxy to its client.
void relay_proxy_to_client(int slot);
// Gives the slot's client seconds from now to complete its request.
void start_handshake_clock(int slot, int seconds);
// Closes, silently, every slot in use that is not RELAYING and whose
// handshake deadline has passed.
void close_overdue_handshakes();
// Serves every slot in use once, in ascending order: the step its state
// calls for when its client is readable, then its proxy side.
void serve_slots(const step_table &steps);
// The whole program: start-up on the process frame, then the loop. Never
// returns.
[[noreturn]] void run_socks_server(const char *name, int argc, char **argv, const step_table &steps);

// Results of the field readers.
enum [[nodiscard]] field_result : int {
    FIELD_CLOSED = -1,   // the client ended or a read failed; slot closed
    FIELD_PENDING = 0,   // more bytes are needed; continued on a later pass
    FIELD_COMPLETE = 1,  // the field holds all its bytes
    FIELD_TOO_LONG = 2,  // a zero-terminated field did not end within its room
};

// One read towards a field of size bytes kept in into, of which
// field_length[slot] have arrived. Never reads past the field's end.
field_result read_field(int slot, unsigned char *into, int size);
// Reads a zero-terminated field as far as it has arrived, never past its
// zero byte, keeping the bytes (NUL included) after the field_length[slot]
// already in into. FIELD_TOO_LONG when capacity bytes have come without the
// zero byte.
field_result read_zero_terminated(int slot, unsigned char *into, int capacity);
// Starts a slot's next field.
void begin_field(int slot, int part);

// True when a destination name of length bytes may go into the proxy's
// request: it holds no NUL, which the host text cannot carry, and no colon,
// which would make the proxy take part of the name for the port.
bool name_is_passable(const unsigned char *name, int length);

// Sends a reply; a client that has gone is noticed by its next read.
void send_reply(int slot, const unsigned char *bytes, int count);
// The proxy every tunnel goes through: proxy_host and proxy_port, looked
// up by name for each tunnel. A step opens a slot's tunnel with
// connect_host_to_proxy(slot, tunnel_proxy, host, port); after TUNNEL_OPEN
// it moves the slot to RELAYING, otherwise it sends its refusal, then calls
// abandon_tunnel.
extern proxy_route tunnel_proxy;
// After a tunnel that did not open: the error line, the proxy socket
// closed, the slot closed.
void abandon_tunnel(int slot);
// The version step of both gateways: reads the version byte; when it is
// version the slot moves to next_state, otherwise the line for a client
// speaking another protocol version is printed, the wrong-version reply sent
// and the slot closed.
void read_version_byte(int slot, unsigned char version, int next_state);
