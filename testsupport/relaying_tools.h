// The relaying tools in one table, for the tests, the soak runs and the
// benchmarks: how each is started in front of a target and a proxy, and how
// a client enters its tunnel. Adding a tool is one row.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// How a client enters the tool's tunnel once connected.
enum class Entry { PLAIN, SOCKS5, SOCKS4 };

struct RelayingTool {
    std::string name;
    Entry entry;
    // It asks a proxy for its tunnels (braidel connects directly).
    bool uses_proxy;
    // It serves one connection, given as its descriptors 0 and 1, and ends
    // (tovrel-inetd), instead of listening on a local port.
    bool per_connection;
    // The arguments after the program, with TARGET standing for the target's
    // port, PROXY for the proxy's and LOCAL for the local port; every host
    // is 127.0.0.1.
    std::vector<std::string> args;
};

// tovrel, both SOCKS servers, tovrel-inetd and braidel, in that order.
const std::vector<RelayingTool> &relaying_tool_table();
// The row of the tool; throws for a name not in the table.
const RelayingTool &relaying_tool(const std::string &name);
// The tool's arguments with the words replaced by these texts (numbers, or
// a benchmark's own placeholders).
std::vector<std::string> tool_arguments(const std::string &name, const std::string &target, const std::string &proxy,
                                        const std::string &local);

}  // namespace testsupport
