// The SOCKS 5 steps. Each reads one field, or one piece of it, per call;
// a field that arrives in pieces is kept in the slot and completed on
// later passes, and no read ever takes a byte past the request.
#include "socks5.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace socks5 {

namespace {
constexpr unsigned char VERSION = 0x05;
// METHOD bytes: the one method served, and the choice that refuses them all.
constexpr unsigned char METHOD_NO_AUTHENTICATION = 0x00;
constexpr unsigned char METHOD_NONE_ACCEPTABLE = 0xff;
constexpr unsigned char COMMAND_CONNECT = 0x01;

constexpr unsigned char ADDRESS_IPV4 = 0x01;
constexpr unsigned char ADDRESS_DOMAIN = 0x03;
constexpr unsigned char ADDRESS_IPV6 = 0x04;

// REP codes.
constexpr unsigned char SUCCEEDED = 0x00;
constexpr unsigned char GENERAL_FAILURE = 0x01;
constexpr unsigned char NOT_ALLOWED = 0x02;
constexpr unsigned char HOST_UNREACHABLE = 0x04;
constexpr unsigned char COMMAND_NOT_SUPPORTED = 0x07;
constexpr unsigned char ADDRESS_TYPE_NOT_SUPPORTED = 0x08;

// Request layout: VER CMD RSV ATYP, then the address and the port.
constexpr int HEADER_SIZE = 4;
constexpr int CMD = 1;
constexpr int ATYP = 3;
constexpr int ADDRESS = 4;
constexpr int PORT_SIZE = 2;
constexpr int IPV4_SIZE = 4;
constexpr int IPV6_SIZE = 16;

// A greeting's NMETHODS and METHODS, kept per slot from the pass that reads
// the count to the pass that reads the list. At most 255 bytes are used.
constexpr int METHOD_LIST_SIZE = 256;
unsigned char method_count[MAX_CONNECTIONS];
unsigned char method_list[MAX_CONNECTIONS][METHOD_LIST_SIZE];

void send_method_choice(int slot, unsigned char method)
{
    const unsigned char reply[] = {VERSION, method};
    send_reply(slot, reply, sizeof reply);
}

// VER REP RSV ATYP=IPv4, then BND.ADDR and BND.PORT. No bound address is
// known to the client's side of a proxy tunnel, so both are zero.
void send_request_reply(int slot, unsigned char code)
{
    const unsigned char reply[] = {VERSION, code, 0x00, ADDRESS_IPV4, 0, 0, 0, 0, 0, 0};
    send_reply(slot, reply, sizeof reply);
}

bool address_type_known(unsigned char type)
{
    return type == ADDRESS_IPV4 || type == ADDRESS_DOMAIN || type == ADDRESS_IPV6;
}

// The bytes of the request known to be needed from the have that arrived.
int request_size(const unsigned char *request, int have)
{
    if (have < HEADER_SIZE)
        return HEADER_SIZE;
    switch (request[ATYP]) {
    case ADDRESS_IPV4:
        return ADDRESS + IPV4_SIZE + PORT_SIZE;
    case ADDRESS_DOMAIN:
        return have <= ADDRESS ? ADDRESS + 1 : ADDRESS + 1 + request[ADDRESS] + PORT_SIZE;
    case ADDRESS_IPV6:
        return ADDRESS + IPV6_SIZE + PORT_SIZE;
    default:
        return HEADER_SIZE;
    }
}

// Fills dest_host and dest_port from a complete request.
void take_destination(const unsigned char *request)
{
    const unsigned char *port = nullptr;
    switch (request[ATYP]) {
    case ADDRESS_IPV4: {
        const unsigned char *a = request + ADDRESS;
        snprintf(dest_host, sizeof dest_host, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        port = a + IPV4_SIZE;
        break;
    }
    case ADDRESS_DOMAIN: {
        int length = request[ADDRESS];
        const unsigned char *name = request + ADDRESS + 1;
        memcpy(dest_host, name, static_cast<size_t>(length));
        dest_host[length] = '\0';
        port = name + length;
        break;
    }
    case ADDRESS_IPV6: {
        // In brackets, so that the proxy can tell the port from the address.
        char text[INET6_ADDRSTRLEN];
        // Cannot fail: sixteen bytes of AF_INET6 into INET6_ADDRSTRLEN.
        (void)inet_ntop(AF_INET6, request + ADDRESS, text, sizeof text);
        snprintf(dest_host, sizeof dest_host, "[%s]", text);
        port = request + ADDRESS + IPV6_SIZE;
        break;
    }
    }
    snprintf(dest_port, sizeof dest_port, "%d", port[0] * 256 + port[1]);
}
}  // namespace

unsigned char reply_code_for(tunnel_result result)
{
    if (result == TUNNEL_REFUSED) {
        if (strcmp(http_return_code, "403") == 0 || strcmp(http_return_code, "407") == 0)
            return NOT_ALLOWED;
        if (strcmp(http_return_code, "502") == 0 || strcmp(http_return_code, "503") == 0 ||
            strcmp(http_return_code, "504") == 0)
            return HOST_UNREACHABLE;
    }
    return GENERAL_FAILURE;
}

void read_version(int slot)
{
    read_version_byte(slot, VERSION, AWAIT_NMETHODS);
}

void read_method_count(int slot)
{
    if (read_field(slot, &method_count[slot], 1) != FIELD_COMPLETE)
        return;
    begin_field(slot, 0);
    if (method_count[slot] == 0) {
        // An empty list offers nothing, and no further byte will come to
        // wake the slot: answer now.
        send_method_choice(slot, METHOD_NONE_ACCEPTABLE);
        close_connection(slot);
        return;
    }
    slot_state[slot] = AWAIT_METHODS;
}

void read_methods(int slot)
{
    if (read_field(slot, method_list[slot], method_count[slot]) != FIELD_COMPLETE)
        return;
    // Refused unless the scan finds the one method served: this call then
    // moves the slot on to AWAIT_REQUEST or closes it, so the state lasts
    // only until it returns.
    slot_state[slot] = NO_ACCEPTABLE_METHOD;
    for (int i = 0; i < method_count[slot]; ++i) {
        if (method_list[slot][i] == METHOD_NO_AUTHENTICATION) {
            slot_state[slot] = AWAIT_REQUEST;
            begin_field(slot, 0);
            send_method_choice(slot, METHOD_NO_AUTHENTICATION);
            return;
        }
    }
    send_method_choice(slot, METHOD_NONE_ACCEPTABLE);
    close_connection(slot);
}

void read_request(int slot)
{
    unsigned char *request = field_bytes[slot];
    if (read_field(slot, request, request_size(request, field_length[slot])) != FIELD_COMPLETE)
        return;
    if (request[CMD] != COMMAND_CONNECT) {
        send_request_reply(slot, COMMAND_NOT_SUPPORTED);
        close_connection(slot);
        return;
    }
    if (!address_type_known(request[ATYP])) {
        send_request_reply(slot, ADDRESS_TYPE_NOT_SUPPORTED);
        close_connection(slot);
        return;
    }
    // The header or the name's length told how much more follows: read it
    // on the next pass, when it has arrived.
    if (request_size(request, field_length[slot]) > field_length[slot])
        return;

    if (request[ATYP] == ADDRESS_DOMAIN && !name_is_passable(request + ADDRESS + 1, request[ADDRESS])) {
        send_request_reply(slot, GENERAL_FAILURE);
        close_connection(slot);
        return;
    }

    take_destination(request);
    tunnel_result result = connect_host_to_proxy(slot, tunnel_proxy, dest_host, dest_port);
    if (result == TUNNEL_OPEN) {
        slot_state[slot] = RELAYING;
        send_request_reply(slot, SUCCEEDED);
        return;
    }
    send_request_reply(slot, reply_code_for(result));
    abandon_tunnel(slot);
}

namespace {
constexpr step_table make_steps()
{
    step_table table{};
    table.for_state[RELAYING] = relay_client_to_proxy;
    table.for_state[AWAIT_VERSION] = read_version;
    table.for_state[AWAIT_NMETHODS] = read_method_count;
    table.for_state[AWAIT_METHODS] = read_methods;
    table.for_state[AWAIT_REQUEST] = read_request;
    return table;
}
}  // namespace
constexpr step_table steps = make_steps();

}  // namespace socks5
