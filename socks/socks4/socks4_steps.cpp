// The SOCKS 4 steps. The request's fields are read as they arrive, over as
// many passes as they take; the user id and the host name are taken only up
// to their zero bytes, so nothing of the tunnel's data is read as a field.
#include "socks4.h"

#include <cstdio>
#include <cstring>

namespace socks4 {

namespace {
constexpr unsigned char VERSION = 0x04;
constexpr unsigned char COMMAND_CONNECT = 0x01;
constexpr unsigned char REPLY_VERSION = 0x00;
constexpr unsigned char GRANTED = 0x5a;
constexpr unsigned char REJECTED = 0x5b;

// Request layout after VN and CD: DSTPORT (2 bytes), DSTIP (4 bytes), the
// user id up to its zero byte and, for 0.0.0.x with x not 0, a host name up
// to its zero byte.
constexpr int ADDRESS_SIZE = 6;
constexpr int DSTIP = 2;
// Where the user id is kept while it arrives, and then the host name in its
// place; each may have 255 bytes and its zero byte.
constexpr int TEXT_FIELD = ADDRESS_SIZE;
constexpr int TEXT_FIELD_ROOM = 256;

// field_part of a slot in AWAIT_REQUEST.
enum request_part { PART_ADDRESS, PART_USER_ID, PART_HOST_NAME };

// CD, kept per slot from read_command until the whole request has arrived.
unsigned char request_command[MAX_CONNECTIONS];

static_assert(TEXT_FIELD + TEXT_FIELD_ROOM <= FIELD_CAPACITY);

bool names_a_host(const unsigned char *request)
{
    const unsigned char *ip = request + DSTIP;
    return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
}

// VN 0, the result, then the request's DSTPORT and DSTIP.
void send_result(int slot, unsigned char result)
{
    const unsigned char *request = field_bytes[slot];
    unsigned char reply[2 + ADDRESS_SIZE] = {REPLY_VERSION, result};
    for (int i = 0; i < ADDRESS_SIZE; ++i)
        reply[2 + i] = request[i];
    send_reply(slot, reply, sizeof reply);
}

void reject(int slot)
{
    send_result(slot, REJECTED);
    close_connection(slot);
}

// The whole request has arrived: answer it, opening the tunnel for CONNECT.
void finish_request(int slot)
{
    const unsigned char *request = field_bytes[slot];
    if (request_command[slot] != COMMAND_CONNECT) {
        reject(slot);
        return;
    }
    if (names_a_host(request)) {
        const char *name = reinterpret_cast<const char *>(request + TEXT_FIELD);
        if (!name_is_passable(request + TEXT_FIELD, static_cast<int>(strlen(name)))) {
            reject(slot);
            return;
        }
        snprintf(dest_host, sizeof dest_host, "%s", name);
    } else {
        const unsigned char *ip = request + DSTIP;
        snprintf(dest_host, sizeof dest_host, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    }
    snprintf(dest_port, sizeof dest_port, "%d", request[0] * 256 + request[1]);
    if (connect_host_to_proxy(slot, tunnel_proxy, dest_host, dest_port) == TUNNEL_OPEN) {
        slot_state[slot] = RELAYING;
        send_result(slot, GRANTED);
        return;
    }
    send_result(slot, REJECTED);
    abandon_tunnel(slot);
}
}  // namespace

void read_version(int slot)
{
    read_version_byte(slot, VERSION, AWAIT_COMMAND);
}

void read_command(int slot)
{
    if (read_field(slot, &request_command[slot], 1) != FIELD_COMPLETE)
        return;
    // Another command is answered once its request has been read whole.
    begin_field(slot, PART_ADDRESS);
    slot_state[slot] = AWAIT_REQUEST;
}

void read_request(int slot)
{
    unsigned char *request = field_bytes[slot];
    switch (field_part[slot]) {
    case PART_ADDRESS:
        if (read_field(slot, request, ADDRESS_SIZE) == FIELD_COMPLETE)
            begin_field(slot, PART_USER_ID);
        return;
    case PART_USER_ID:
    case PART_HOST_NAME:
        switch (read_zero_terminated(slot, request + TEXT_FIELD, TEXT_FIELD_ROOM)) {
        case FIELD_COMPLETE:
            break;
        case FIELD_TOO_LONG:
            reject(slot);
            return;
        case FIELD_PENDING:
        case FIELD_CLOSED:
            return;
        }
        // The user id is not looked at; a host name takes its place.
        if (field_part[slot] == PART_USER_ID && names_a_host(request)) {
            begin_field(slot, PART_HOST_NAME);
            return;
        }
        break;
    }
    finish_request(slot);
}

namespace {
constexpr step_table make_steps()
{
    step_table table{};
    table.for_state[RELAYING] = relay_client_to_proxy;
    table.for_state[AWAIT_VERSION] = read_version;
    table.for_state[AWAIT_COMMAND] = read_command;
    table.for_state[AWAIT_REQUEST] = read_request;
    return table;
}
}  // namespace
constexpr step_table steps = make_steps();

}  // namespace socks4
