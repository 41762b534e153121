// The SOCKS 5 steps: method negotiation (no authentication only) and the
// CONNECT request, one routine per state.
#pragma once

#include "socks_gateway.h"

namespace socks5 {

// The states of the method negotiation. Their numbers are fixed and stand in
// one series with the shared states of socks_gateway.h.
inline constexpr int AWAIT_NMETHODS = 5;
inline constexpr int AWAIT_METHODS = 7;
// Held only within read_methods while it scans the list; a pass never finds
// a slot in it.
inline constexpr int NO_ACCEPTABLE_METHOD = 8;

void read_version(int slot);       // AWAIT_VERSION
void read_method_count(int slot);  // AWAIT_NMETHODS
void read_methods(int slot);       // AWAIT_METHODS
void read_request(int slot);       // AWAIT_REQUEST

// The steps indexed by state, RELAYING's relay among them, for serve_slots.
extern const step_table steps;

// The REP code for a tunnel that did not open: 02 when the proxy refused
// with 403 or 407, 04 with 502, 503 or 504, 01 otherwise.
unsigned char reply_code_for(tunnel_result result);

}  // namespace socks5
