#include "relaying_tools.h"

#include <stdexcept>

namespace testsupport {

const std::vector<RelayingTool> &relaying_tool_table()
{
    static const std::vector<RelayingTool> rows = {
        {"tovrel", Entry::PLAIN, true, false, {"127.0.0.1", "TARGET", "127.0.0.1", "PROXY", "LOCAL"}},
        {"tovrel-socks5server", Entry::SOCKS5, true, false, {"127.0.0.1", "PROXY", "LOCAL"}},
        {"tovrel-socks4server", Entry::SOCKS4, true, false, {"127.0.0.1", "PROXY", "LOCAL"}},
        {"tovrel-inetd", Entry::PLAIN, true, true, {"127.0.0.1", "TARGET", "127.0.0.1", "PROXY"}},
        {"braidel", Entry::PLAIN, false, false, {"127.0.0.1", "TARGET", "LOCAL"}},
    };
    return rows;
}

const RelayingTool &relaying_tool(const std::string &name)
{
    for (const RelayingTool &row : relaying_tool_table())
        if (row.name == name)
            return row;
    throw std::runtime_error("no such relaying tool: " + name);
}

std::vector<std::string> tool_arguments(const std::string &name, const std::string &target, const std::string &proxy,
                                        const std::string &local)
{
    std::vector<std::string> args;
    for (const std::string &word : relaying_tool(name).args)
        args.push_back(word == "TARGET" ? target : word == "PROXY" ? proxy : word == "LOCAL" ? local : word);
    return args;
}

}  // namespace testsupport
