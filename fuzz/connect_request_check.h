// The one invariant every fuzz target's proxy checks on each CONNECT
// request it receives, whatever the client sent.
#pragma once

#include "fuzz_net.h"

#include <string>

namespace fuzzcheck {

// The request must be one request line and the empty line: "CONNECT ",
// host:port without blanks or control characters and with no colon in the
// host unless it is a bracketed IPv6 address, " HTTP/1.1", CR LF CR LF.
[[noreturn]] inline void fail_request(const char *what, const std::string &request)
{
    fprintf(stderr, "request: ");
    for (unsigned char c : request)
        fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\n");
    fuzznet::fail(what);
}

inline void check_request(const std::string &request)
{
    const std::string head = "CONNECT ";
    const std::string tail = " HTTP/1.1\r\n\r\n";
    if (request.size() > 255 || request.size() < head.size() + tail.size() + 2 ||
        request.compare(0, head.size(), head) != 0 ||
        request.compare(request.size() - tail.size(), tail.size(), tail) != 0)
        fail_request("CONNECT request shape", request);
    std::string target = request.substr(head.size(), request.size() - head.size() - tail.size());
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f)
            fail_request("blank or control character in the CONNECT target", request);
    // An empty host (a SOCKS 5 name of length 0) is passed on as it is.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon + 1 == target.size())
        fail_request("CONNECT target without host:port", request);
    for (size_t i = colon + 1; i < target.size(); ++i)
        if (target[i] < '0' || target[i] > '9')
            fail_request("CONNECT port not decimal", request);
    // The only other colons are those of an IPv6 address in brackets.
    std::string host = target.substr(0, colon);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (!bracketed && host.find(':') != std::string::npos)
        fail_request("colon in the CONNECT host", request);
}

}  // namespace fuzzcheck
