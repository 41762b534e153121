// Port arguments of every tool: a decimal number from 1 to 65535, or the
// tool says which argument is wrong and ends before it opens any socket.
#include "fake_proxy.h"
#include "process.h"
#include "tool.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Runs each tool with one malformed port at a time and checks the exit status, the exact error
// text and that the proxy was never contacted. A row of the table names a tool, the argument under
// test and a command line with placeholders; the parameterized test fills those in for each bad
// value.
struct PortArgument {
    std::string tool;
    std::string name;
    // The tool's arguments with PORT where the checked one goes.
    std::vector<std::string> args;
};

// The function-local static is built on the first call, so the rows are ready whenever the suite's
// instantiation asks for them.
const std::vector<PortArgument> &port_arguments()
{
    static const std::vector<PortArgument> rows = {
        {"tovrel", "remote_port", {"127.0.0.1", "PORT", "127.0.0.1", "PROXY", "LOCAL"}},
        {"tovrel", "proxy_port", {"127.0.0.1", "22", "127.0.0.1", "PORT", "LOCAL"}},
        {"tovrel", "local_port", {"127.0.0.1", "22", "127.0.0.1", "PROXY", "PORT"}},
        {"tovrel-socks5server", "proxy_port", {"127.0.0.1", "PORT", "LOCAL"}},
        {"tovrel-socks5server", "local_port", {"127.0.0.1", "PROXY", "PORT"}},
        {"tovrel-socks4server", "proxy_port", {"127.0.0.1", "PORT", "LOCAL"}},
        {"tovrel-socks4server", "local_port", {"127.0.0.1", "PROXY", "PORT"}},
        {"tovrel-dns", "proxy_port", {"127.0.0.1", "127.0.0.1", "PORT"}},
        {"tovrel-inetd", "remote_port", {"127.0.0.1", "PORT", "127.0.0.1", "PROXY"}},
        {"tovrel-inetd", "proxy_port", {"127.0.0.1", "22", "127.0.0.1", "PORT"}},
        {"braidel", "remote_port", {"127.0.0.1", "PORT", "LOCAL"}},
        {"braidel", "local_port", {"127.0.0.1", "22", "PORT"}},
    };
    return rows;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in PortArgument's namespace;
// failures then name the row.
void PrintTo(const PortArgument &row, std::ostream *out) { *out << row.tool << " " << row.name; }

class PortArguments : public testing::TestWithParam<PortArgument> {};

TEST_P(PortArguments, AreDecimalNumbersFrom1To65535)
{
    const PortArgument &row = GetParam();
    FakeProxy proxy;
    // 0 and 65536 sit just outside the range; "12a", "1e3" and "+80" would pass a lenient
    // strtol-style parse.
    for (const std::string bad : {"abc", "99999", "65536", "-1", "12a", "0", "", "+80", "1e3"}) {
        SCOPED_TRACE("'" + bad + "'");
        int local = free_tcp_port();
        std::vector<std::string> argv = {tool_path(row.tool)};
        for (const std::string &a : row.args)
            argv.push_back(a == "PORT" ? bad : a == "PROXY" ? proxy.port_text() : a == "LOCAL" ? std::to_string(local) : a);
        ChildProcess p(argv);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.err(), row.tool + ": " + row.name + " must be a number from 1 to 65535, not '" + bad + "'\n");
        // Nothing but the banner: no listener was opened, no proxy asked.
        EXPECT_EQ(p.out(), row.tool == "tovrel-inetd" ? "" : expected_banner(row.tool));
    }
    // One proxy serves all the runs, so this covers every bad value.
    EXPECT_EQ(proxy.connections(), 0u);
}

// Test names may not contain '-' and must be unique, so a tool and argument pair may appear only
// once: tovrel-dns gives tovrel_dns_proxy_port.
INSTANTIATE_TEST_SUITE_P(Tools, PortArguments, testing::ValuesIn(port_arguments()), [](const auto &param_info) {
    std::string name = param_info.param.tool + "_" + param_info.param.name;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
});

}  // namespace
