// A descriptor limit that holds no client is said at start-up, and a limit
// that holds one client serves the next as soon as the first has gone.
// Each tool starts under prlimit, its limit fixed before it opens anything.
#include "socks_support.h"

#include <unistd.h>

#include <cstdlib>

namespace {

using namespace sockstest;

// With descriptors 0 to 2 open, every listening tool needs this limit for
// one client: its listener (tovrel-dns: two), the client's socket and what
// its tunnel takes.
constexpr int LIMIT_FOR_ONE_CLIENT = 7;

struct LimitedTool {
    std::string name;
    // The arguments, with PROXY for the fake proxy's port, TARGET for the
    // echo server's and LOCAL for local_port.
    std::vector<std::string> args;
};

void PrintTo(const LimitedTool &tool, std::ostream *out) { *out << tool.name; }

std::string limited_tool_name(const testing::TestParamInfo<LimitedTool> &row)
{
    return test_name_part(row.param.name);
}

bool running_under_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

class DescriptorLimit : public testing::TestWithParam<LimitedTool> {
protected:
    // The command line: prlimit, then the tool; tovrel-dns, which always
    // takes port 53, in a network namespace of its own. A shell first closes
    // every descriptor above 2 that the test's runner may have left open, so
    // that the tool starts with 0, 1 and 2 only, as from a terminal.
    std::vector<std::string> command(int limit, const std::string &local) const
    {
        std::vector<std::string> argv = {
            find_program("bash"), "-c",
            "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec $n<&-\"; fi; done; "
            "exec \"$@\"",
            "bash"};
        // LeakSanitizer needs a descriptor of its own at the exit, which a
        // limit below one client's leaves none of; the sanitized build's
        // tool would fail at its exit for that alone.
        const char *asan = getenv("ASAN_OPTIONS");
        argv.push_back(find_program("env"));
        argv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
        if (GetParam().name == "tovrel-dns") {
            argv.push_back(find_program("unshare"));
            argv.push_back("--net");
        }
        argv.push_back(find_program("prlimit"));
        argv.push_back("--nofile=" + std::to_string(limit));
        argv.push_back(tool_path(GetParam().name));
        for (const std::string &a : GetParam().args)
            argv.push_back(a == "PROXY" ? proxy.port_text() : a == "TARGET" ? std::to_string(echo.port())
                                                            : a == "LOCAL"  ? local
                                                                            : a);
        return argv;
    }

    EchoServer echo;
    FakeProxy proxy;
};

// Below the limit for one client the tool says so and ends before it says
// it is ready; a tool that started would never serve anyone.
TEST_P(DescriptorLimit, TooLowForOneClientEndsTheStartUp)
{
    if (GetParam().name == "tovrel-dns" && geteuid() != 0) {
        ASSERT_FALSE(running_under_ci()) << "needs root under CI=true";
        GTEST_SKIP() << "needs root: runs tovrel-dns on port 53 in a network namespace of its own";
    }
    for (int limit : {4, 5, 6}) {
        SCOPED_TRACE("--nofile=" + std::to_string(limit));
        ChildProcess p(command(limit, std::to_string(free_tcp_port())));
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.err(), GetParam().name + ": the descriptor limit of " + std::to_string(limit) +
                               " is too low for one client: raise it to at least " +
                               std::to_string(LIMIT_FOR_ONE_CLIENT) + " (ulimit -n)\n");
        EXPECT_EQ(p.out().find("Press ENTER to Quit"), std::string::npos) << p.out();
    }
}

// At the limit for one client a second client waits in the queue while the
// first is served (a SOCKS client still in its handshake counts the tunnel
// it will need), and is served once the first has gone: the listener wakes
// on the pass that frees the first client's descriptors.
// (tovrel-dns: DnsRelay.TcpClientWaitsForTheDescriptorOfItsTunnel.)
class DescriptorLimitOfRelay : public DescriptorLimit {};

TEST_P(DescriptorLimitOfRelay, AtTheLimitTheSecondClientIsServedOnceTheFirstEnds)
{
    int port = free_tcp_port();
    ChildProcess tool(command(LIMIT_FOR_ONE_CLIENT, std::to_string(port)));
    ASSERT_TRUE(tool.wait_for_out("Press ENTER to Quit\n")) << tool.err();
    const std::string &name = GetParam().name;
    bool socks = name == SOCKS5_SERVER || name == SOCKS4_SERVER;
    // Served end to end: the SOCKS request, then an echo.
    auto serve = [&](int fd) {
        if (name == SOCKS5_SERVER) {
            ASSERT_EQ(socks5_connect(fd, socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0));
        } else if (name == SOCKS4_SERVER) {
            ASSERT_TRUE(send_all(fd, socks4_request(1, echo.port(), {127, 0, 0, 1}, "")));
            ASSERT_EQ(read_exactly(fd, 8, 10s), socks4_reply(0x5a, echo.port(), {127, 0, 0, 1}));
        }
        expect_echo(fd, "served", 10s);
    };

    Fd first = connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(tool.wait_for_out("Connection request from")) << tool.err();
    // A forwarder's first client has its tunnel by now; a SOCKS client is
    // still in its handshake.
    if (!socks)
        serve(first.get());
    Fd second = connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(tool.wait_for_err("accept: Too many open files\n")) << tool.err();
    if (socks)
        serve(first.get());
    first.reset();
    serve(second.get());

    ASSERT_TRUE(tool.write_stdin("\n"));
    EXPECT_EQ(tool.wait_exit(), 0);
    EXPECT_EQ(tool.count_out("Connection request from"), 2u) << tool.out();
    EXPECT_EQ(tool.err(), "accept: Too many open files\n") << "once, and nothing else failed";
}

const std::vector<LimitedTool> RELAYING_TOOLS = {
    {"tovrel", {"127.0.0.1", "TARGET", "127.0.0.1", "PROXY", "LOCAL"}},
    {"tovrel-socks5server", {"127.0.0.1", "PROXY", "LOCAL"}},
    {"tovrel-socks4server", {"127.0.0.1", "PROXY", "LOCAL"}},
    {"braidel", {"127.0.0.1", "TARGET", "LOCAL"}},
};
const LimitedTool DNS_RELAY = {"tovrel-dns", {"192.0.2.53", "127.0.0.1", "PROXY"}};

INSTANTIATE_TEST_SUITE_P(Tools, DescriptorLimit,
                         testing::ValuesIn([] {
                             std::vector<LimitedTool> all = RELAYING_TOOLS;
                             all.push_back(DNS_RELAY);
                             return all;
                         }()),
                         limited_tool_name);
INSTANTIATE_TEST_SUITE_P(Tools, DescriptorLimitOfRelay, testing::ValuesIn(RELAYING_TOOLS), limited_tool_name);

}  // namespace
