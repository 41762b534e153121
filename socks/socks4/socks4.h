// The SOCKS 4 steps, with the SOCKS 4a host-name form: version, command,
// then the request's address, user id and host name, one routine per state.
#pragma once

#include "socks_gateway.h"

namespace socks4 {

// The state between the version and the request. Its number is fixed and
// stands in one series with the shared states of socks_gateway.h.
inline constexpr int AWAIT_COMMAND = 6;

void read_version(int slot);  // AWAIT_VERSION
void read_command(int slot);  // AWAIT_COMMAND
void read_request(int slot);  // AWAIT_REQUEST

// The steps indexed by state, RELAYING's relay among them, for serve_slots.
extern const step_table steps;

}  // namespace socks4
