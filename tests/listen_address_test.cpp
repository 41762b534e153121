// The listen address of every listening tool: local_port as PORT listens on
// every address, as ADDRESS:PORT on that address only; a malformed address,
// or one no connection can reach, is refused before any socket, and one that
// is not this machine's fails at bind as a taken port does.
#include "relaying_tools.h"
#include "socks_support.h"

#include <cerrno>
#include <cstdlib>

namespace {

using namespace sockstest;

// Every tool of the table that listens on a local port.
struct ListeningTool {
    std::string name;
    Entry entry;
};

void PrintTo(const ListeningTool &tool, std::ostream *out) { *out << tool.name; }

const std::vector<ListeningTool> &listening_tools()
{
    static const std::vector<ListeningTool> rows = [] {
        std::vector<ListeningTool> made;
        for (const RelayingTool &tool : relaying_tool_table())
            if (!tool.per_connection)
                made.push_back({tool.name, tool.entry});
        return made;
    }();
    return rows;
}

std::string test_name(const testing::TestParamInfo<ListeningTool> &row) { return test_name_part(row.param.name); }

class ListenAddress : public testing::TestWithParam<ListeningTool> {
protected:
    // The tool's arguments with local as its local_port.
    std::vector<std::string> arguments(const std::string &local) const
    {
        return tool_arguments(GetParam().name, std::to_string(echo.port()), proxy.port_text(), local);
    }
    // The same with the tool's path in front, a command line.
    std::vector<std::string> command(const std::string &local) const
    {
        std::vector<std::string> argv = arguments(local);
        argv.insert(argv.begin(), tool_path(GetParam().name));
        return argv;
    }

    // What the tool prints before it opens its listener: the banner alone.
    std::string banner() const { return expected_banner(GetParam().name); }

    // Empty when a client at host:port gets through the tool to the echo
    // server and back; otherwise what went wrong.
    std::string echo_through(const std::string &host, int port) const
    {
        Fd client = connect_tcp(host, port, 2s);
        if (!client.valid())
            return "no connection to " + host;
        if (GetParam().entry == Entry::SOCKS5 &&
            socks5_connect(client.get(), socks5_ipv4(127, 0, 0, 1, echo.port())) != socks5_reply(0))
            return "no SOCKS 5 tunnel through " + host;
        if (GetParam().entry == Entry::SOCKS4 &&
            (!send_all(client.get(), socks4_request(1, echo.port(), {127, 0, 0, 1}, "")) ||
             read_exactly(client.get(), 8, 10s) != socks4_reply(0x5a, echo.port(), {127, 0, 0, 1})))
            return "no SOCKS 4 tunnel through " + host;
        if (!send_all(client.get(), "ping") || read_exactly(client.get(), 4, 10s) != "ping")
            return "no echo through " + host;
        return "";
    }

    EchoServer echo;
    FakeProxy proxy;
};

// 127.0.0.2 is a loopback address as 127.0.0.1 is, and a distinct one: a
// listener on either is not reached through the other.
TEST_P(ListenAddress, ListensOnTheAddressGivenAndAPlainPortOnEvery)
{
    struct Form {
        const char *prefix;  // before the port
        bool on_127_0_0_1;
        bool on_127_0_0_2;
    } forms[] = {
        {"", true, true},
        {"0.0.0.0:", true, true},
        {"127.0.0.2:", false, true},
        {"127.0.0.1:", true, false},
    };
    for (const Form &form : forms) {
        int port = free_tcp_port();
        std::string local = form.prefix + std::to_string(port);
        SCOPED_TRACE(local);
        auto tool = start_listening_tool(GetParam().name, arguments(local), port);
        ASSERT_TRUE(tool) << "it did not listen";
        for (auto [host, listens] : {std::pair{"127.0.0.1", form.on_127_0_0_1}, {"127.0.0.2", form.on_127_0_0_2}}) {
            if (listens)
                EXPECT_EQ(echo_through(host, port), "");
            else
                EXPECT_EQ(connect_errno(host, port), ECONNREFUSED) << host;
        }
        tool->write_stdin("\n");
        EXPECT_EQ(tool->wait_exit(), 0);
        // The port alone, as for a plain port: the lines stay as they are.
        std::string listening = GetParam().entry == Entry::PLAIN
                                    ? "Listening in port " + std::to_string(port) + "\n"
                                    : "TCP port " + std::to_string(port) + " Binded & Listening\n";
        EXPECT_EQ(tool->out().substr(0, banner().size() + listening.size()), banner() + listening);
        EXPECT_EQ(tool->err(), "");
    }
}

TEST_P(ListenAddress, MalformedAddressesAreRefusedBeforeAnySocket)
{
    std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/test installs it)";
    TempDir dir;
    // LeakSanitizer cannot run under a tracer; the sanitized build's tool
    // would fail at its exit for that alone.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    // What no connection can reach is refused as malformed: multicast, the
    // broadcast, the rest of 240.0.0.0/4 and of 0.0.0.0/8 by the address
    // alone; the broadcast of a local network (loopback's here) only once a
    // datagram socket's connect has been refused, with no TCP socket made.
    struct Bad {
        std::string text;
        const char *never_made;  // in the trace of socket calls
    };
    std::vector<Bad> rows;
    for (const std::string text :
         {"1.2.3:80", "256.1.1.1:80", "1.2.3.4.5:80", "127.0.0.01:80", "127.0.0.1.:80", " 127.0.0.1:80", ":80",
          "127.0.0.1:", "host:80", "localhost:80", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:99999",
          "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:12a", "127.0.0.1:80:80", "127.0.0.1: 80", "::1:80", ":",
          "224.0.0.1:80", "239.255.255.250:1900", "255.255.255.255:80", "240.0.0.1:80", "0.1.2.3:80"})
        rows.push_back({text, "socket("});
    rows.push_back({"127.255.255.255:80", "SOCK_STREAM"});
    for (const auto &[bad, never_made] : rows) {
        SCOPED_TRACE("'" + bad + "'");
        std::vector<std::string> argv = {"/usr/bin/env", no_leak_check, strace, "-f", "-qq", "-o",
                                         dir.file("trace"), "-e", "trace=socket"};
        for (const std::string &word : command(bad))
            argv.push_back(word);
        ChildProcess p(argv);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.err(), GetParam().name + ": local_port must be ADDRESS:PORT, a dotted IPv4 address and a number "
                                             "from 1 to 65535, not '" + bad + "'\n");
        EXPECT_EQ(p.out(), banner());
        EXPECT_EQ(dir.read("trace").find(never_made), std::string::npos) << dir.read("trace");
    }
    EXPECT_EQ(proxy.connections(), 0u);
}

TEST_P(ListenAddress, AnAddressNotOnThisMachineFailsAtBind)
{
    // 192.0.2.0/24 is set aside for documentation and never assigned.
    ChildProcess p(command("192.0.2.1:" + std::to_string(free_tcp_port())));
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.err(), "bind: Cannot assign requested address\n")
        << "(a machine with net.ipv4.ip_nonlocal_bind=1 binds any address)";
    EXPECT_EQ(p.out(), banner());
}

INSTANTIATE_TEST_SUITE_P(Tools, ListenAddress, testing::ValuesIn(listening_tools()), test_name);

}  // namespace
