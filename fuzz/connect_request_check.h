// The one invariant every fuzz target's proxy checks on each CONNECT
// request it receives, whatever the client sent.
#pragma once

#include "fuzz_net.h"
#include "tunnel.h"

#include <string>
#include <string_view>

namespace fuzzcheck {

// The exact request the tools send for a target "HOST:PORT".
inline std::string request_for(const std::string &target)
{
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// The request must be the request line, its Host line and the empty line:
// "CONNECT ", host:port without blanks or control characters and with no
// colon in the host unless it is a bracketed IPv6 address, " HTTP/1.1",
// CR LF, "Host: ", the same host:port, CR LF CR LF.
[[noreturn]] inline void fail_request(const char *what, const std::string &request)
{
    fprintf(stderr, "request: ");
    for (char byte : request) {
        unsigned char c = static_cast<unsigned char>(byte);
        fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    }
    fprintf(stderr, "\n");
    fuzznet::fail(what);
}

// Looked at in place, as a gateway's every tunnel is checked: no copy of
// the request or its parts.
inline void check_request(const std::string &request)
{
    constexpr std::string_view head = "CONNECT ";
    constexpr std::string_view line_end = " HTTP/1.1\r\n";
    constexpr std::string_view host_line = "Host: ";
    constexpr std::string_view request_end = "\r\n\r\n";
    const std::string_view whole = request;
    size_t target_end = whole.find(line_end);
    if (whole.size() >= static_cast<size_t>(CONNECT_REQUEST_SIZE) || whole.compare(0, head.size(), head) != 0 ||
        target_end == std::string_view::npos)
        fail_request("CONNECT request shape", request);
    // The request must be request_for(target): the target, the Host line
    // with the same target, and nothing after the empty line.
    const std::string_view target = whole.substr(head.size(), target_end - head.size());
    const std::string_view rest = whole.substr(target_end + line_end.size());
    if (rest.size() != host_line.size() + target.size() + request_end.size() ||
        rest.compare(0, host_line.size(), host_line) != 0 ||
        rest.compare(host_line.size(), target.size(), target) != 0 ||
        rest.compare(host_line.size() + target.size(), request_end.size(), request_end) != 0)
        fail_request("CONNECT request shape", request);
    for (char byte : target)
        if (static_cast<unsigned char>(byte) <= 0x20 || byte == 0x7f)
            fail_request("blank or control character in the CONNECT target", request);
    // An empty host (a SOCKS 5 name of length 0) is passed on as it is.
    size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == target.size())
        fail_request("CONNECT target without host:port", request);
    for (size_t i = colon + 1; i < target.size(); ++i)
        if (target[i] < '0' || target[i] > '9')
            fail_request("CONNECT port not decimal", request);
    // The only other colons are those of an IPv6 address in brackets.
    const std::string_view host = target.substr(0, colon);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (!bracketed && host.find(':') != std::string_view::npos)
        fail_request("colon in the CONNECT host", request);
}

}  // namespace fuzzcheck
