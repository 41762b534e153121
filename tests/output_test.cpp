// What the tools print reaches a file or a pipe as it happens and
// in order: the start-up lines once the listener is ready, a refused page
// after its status line, every line before a SIGTERM stops the tool.
#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "relaying_tools.h"
#include "servers.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls the file until it holds the text; the tool writes it from another
// process, so there is no event to wait on but the bytes themselves.
bool wait_for_file_text(const std::string &path, const std::string &text, milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (file_text(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct Sink {
    const char *name;
    bool to_file;
};

class ToolOutput : public testing::TestWithParam<std::tuple<std::string, Sink>> {};

// One refused client, then one served client, then SIGTERM: every line is
// there, in the order it happened.
TEST_P(ToolOutput, EveryLineArrivesInOrderBeforeASignal)
{
    const std::string tool = std::get<0>(GetParam());
    const Sink sink = std::get<1>(GetParam());
    bool direct = tool == "braidel";
    EchoServer echo;
    FakeProxy proxy({ProxyScript::refuse("403", "<html>no way</html>"), ProxyScript::accept()});
    int local = free_tcp_port();
    std::string local_text = std::to_string(local), echo_text = std::to_string(echo.port());
    std::vector<std::string> args = tool_arguments(tool, echo_text, proxy.port_text(), local_text);
    std::string path = std::filesystem::temp_directory_path() / ("tovrel-output-" + std::to_string(getpid()) + "-" + tool);
    std::string command = "exec " + tool_path(tool);
    for (const std::string &a : args)
        command += " " + a;
    if (sink.to_file)
        command += " > " + path;
    // stdin stays an open pipe: the tool runs until the signal.
    ChildProcess p({"/bin/sh", "-c", command});
    auto output = [&] { return sink.to_file ? file_text(path) : p.out(); };
    auto wait_for = [&](const std::string &text) {
        return sink.to_file ? wait_for_file_text(path, text, 10s) : p.wait_for_out(text).has_value();
    };

    ASSERT_TRUE(wait_for("Press ENTER to Quit\n")) << "the start-up lines show once the listener is ready";
    auto serve = [&](bool refused) {
        Fd client = connect_tcp("127.0.0.1", local);
        if (tool == "tovrel-socks5server") {
            send_all(client.get(), bytes_of({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
            read_exactly(client.get(), 12, 10s);
        } else if (tool == "tovrel-socks4server") {
            send_all(client.get(), bytes_of({4, 1, echo.port() >> 8, echo.port() & 0xff, 127, 0, 0, 1, 0}));
            read_exactly(client.get(), 8, 10s);
        }
        if (refused) {
            EXPECT_TRUE(wait_for_close(client.get(), 10s));
            return;
        }
        ASSERT_TRUE(send_all(client.get(), "ping"));
        EXPECT_EQ(read_exactly(client.get(), 4, 10s), "ping");
    };
    std::vector<std::string> in_order = {expected_banner(tool), "Press ENTER to Quit\n", "Connection request from"};
    if (!direct) {
        serve(true);
        in_order.push_back("HTTP/1.1 403\nContent-Type: text/plain\r\n\r\n<html>no way</html>\n");
        in_order.push_back(tool == "tovrel" ? "End of connection\n" : "connect_host_to_proxy: ERROR\n");
        in_order.push_back("Connection request from");
    }
    serve(false);
    // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
    in_order.push_back(tool == "braidel" ? " 4 Bytes\n" : tool == "tovrel" ? " 4 bytes\n" : "Bidirectional connection stablished\n");
    ASSERT_TRUE(wait_for(in_order.back()));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);

    std::string text = output();
    size_t at = 0;
    for (const std::string &piece : in_order) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\nin:\n" << text;
        at = found + piece.size();
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolOutput,
    testing::Combine(testing::Values("tovrel", "tovrel-socks5server", "tovrel-socks4server", "braidel"),
                     testing::Values(Sink{"file", true}, Sink{"pipe", false})),
    [](const auto &param_info) {
        std::string name = std::get<0>(param_info.param) + "_" + std::get<1>(param_info.param).name;
        for (char &c : name)
            if (c == '-')
                c = '_';
        return name;
    });

// Standard output and standard error into one file keep the order in which
// their lines were written: each start-up refusal stands after the banner
// and the lines before it, each failure of a client after that client's
// lines. The tools run through the shell, both streams redirected to the
// file, as a service manager or a user's "> log 2>&1" runs them.
// A name the tool cannot resolve, with lookups kept to /etc/hosts.
const std::string UNKNOWN_HOST = "no-such-proxy.invalid";

struct OrderCase {
    const char *label;
    std::string tool;
    // The arguments; LOCAL stands for a free port, DEAD for a port nothing
    // listens on, TAKEN for one a socket of the test holds.
    std::vector<std::string> args;
    // What the file must hold in this order, the banner first; for a
    // client's failure, what is there once the last piece has come.
    std::vector<std::string> in_order;
    enum { START_UP, CLIENT, SOCKS5_CLIENT } run;
    int descriptor_limit = 0;        // 0: as inherited
    bool lookups_kept_local = false; // needs root: a mount namespace
};

void PrintTo(const OrderCase &c, std::ostream *out) { *out << c.label; }

const std::string RANGE = " must be a number from 1 to 65535, not 'x'\n";

const std::vector<OrderCase> &order_cases()
{
    static const std::vector<OrderCase> cases = {
        {"TovrelProxyPort", "tovrel", {"a", "1", "b", "x", "80"}, {"tovrel: proxy_port" + RANGE}, OrderCase::START_UP},
        {"TovrelUnreachableListenAddress", "tovrel", {"a", "1", "b", "8080", "224.0.0.1:80"},
         {"tovrel: local_port must be ADDRESS:PORT, a dotted IPv4 address and a number from 1 to 65535, not "
          "'224.0.0.1:80'\n"},
         OrderCase::START_UP},
        {"TovrelRemoteHost", "tovrel", {"a b", "1", "b", "8080", "80"}, {"tovrel: remote_host and remote_port"},
         OrderCase::START_UP},
        {"TovrelDescriptorLimit", "tovrel", {"127.0.0.1", "1", "127.0.0.1", "8080", "LOCAL"},
         {"Listening in port ", "tovrel: the descriptor limit of 5 is too low"}, OrderCase::START_UP, 5},
        {"TovrelPortTaken", "tovrel", {"127.0.0.1", "1", "127.0.0.1", "8080", "TAKEN"},
         {"bind: Address already in use\n"}, OrderCase::START_UP},
        {"Socks5ProxyPort", "tovrel-socks5server", {"127.0.0.1", "x", "1080"}, {"tovrel-socks5server: proxy_port" + RANGE},
         OrderCase::START_UP},
        {"Socks4DescriptorLimit", "tovrel-socks4server", {"127.0.0.1", "8080", "LOCAL"},
         {" Binded & Listening\n", "tovrel-socks4server: the descriptor limit of 6 is too low"}, OrderCase::START_UP, 6},
        {"BraidelRemotePort", "braidel", {"127.0.0.1", "x", "80"}, {"braidel: remote_port" + RANGE}, OrderCase::START_UP},
        {"DnsProxyPort", "tovrel-dns", {"192.0.2.53", "127.0.0.1", "x"}, {"tovrel-dns: proxy_port" + RANGE},
         OrderCase::START_UP},
        {"DnsServerText", "tovrel-dns", {"a b", "127.0.0.1", "8080"}, {"tovrel-dns: dns_server must not contain"},
         OrderCase::START_UP},
        {"DnsProxyName", "tovrel-dns", {"192.0.2.53", UNKNOWN_HOST, "8080"}, {"gethostbyname: Unknown host\n"},
         OrderCase::START_UP, 0, true},
        {"InetdProxyPort", "tovrel-inetd", {"a", "1", "b", "x"}, {"tovrel-inetd: proxy_port" + RANGE}, OrderCase::START_UP},
        {"TovrelProxyRefusesTheConnect", "tovrel", {"127.0.0.1", "1", "127.0.0.1", "DEAD", "LOCAL"},
         {"Connection request from 127.0.0.1", "Connecting to http proxy (127.0.0.1:", "connect: Connection refused\n",
          "End of connection\n"},
         OrderCase::CLIENT},
        {"TovrelProxyName", "tovrel", {"127.0.0.1", "1", UNKNOWN_HOST, "8080", "LOCAL"},
         {"Connection request from 127.0.0.1", "Connecting to http proxy (" + UNKNOWN_HOST + ":8080)\n",
          "gethostbyname: Unknown host\n", "End of connection\n"},
         OrderCase::CLIENT, 0, true},
        {"BraidelRemoteName", "braidel", {UNKNOWN_HOST, "1", "LOCAL"},
         {"Connection request from 127.0.0.1", "Connecting to remote host (" + UNKNOWN_HOST + ":1)\n",
          "gethostbyname: Unknown host\n", "End of connection\n"},
         OrderCase::CLIENT, 0, true},
        {"Socks5ProxyName", "tovrel-socks5server", {UNKNOWN_HOST, "8080", "LOCAL"},
         {"Connection request from 127.0.0.1", "gethostbyname: Unknown host\n", "connect_host_to_proxy: ERROR\n"},
         OrderCase::SOCKS5_CLIENT, 0, true},
    };
    return cases;
}

class StreamOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(StreamOrder, OneFileKeepsTheOrderOfBothStreams)
{
    const OrderCase &c = GetParam();
    if (c.lookups_kept_local && geteuid() != 0) {
        const char *ci = getenv("CI");
        ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "needs root under CI=true";
        GTEST_SKIP() << "needs root: runs the tool in a mount namespace of its own to keep lookups local";
    }
    TempDir dir;
    std::string log = dir.file("log");
    int local = free_tcp_port();
    // A listener that takes no connection: its port is taken, and a
    // connect to a port freed just before is refused.
    int taken_port = 0;
    Fd taken = listen_tcp_loopback(&taken_port);
    int dead = free_tcp_port();
    std::string command = "exec ";
    // LeakSanitizer needs a descriptor of its own at the exit, which such a
    // limit leaves none of; the sanitized build's tool would fail for that.
    const char *asan = getenv("ASAN_OPTIONS");
    if (c.descriptor_limit > 0)
        command += find_program("env") + " 'ASAN_OPTIONS=" + (asan != nullptr ? asan : "") + ":detect_leaks=0' " +
                   find_program("prlimit") + " --nofile=" + std::to_string(c.descriptor_limit) + " ";
    command += tool_path(c.tool);
    for (const std::string &a : c.args)
        command += " '" + (a == "LOCAL" ? std::to_string(local) : a == "DEAD" ? std::to_string(dead)
                           : a == "TAKEN" ? std::to_string(taken_port)
                                          : a) + "'";
    command += " > " + log + " 2>&1";
    if (c.lookups_kept_local) {
        std::ofstream(dir.file("nsswitch.conf")) << "hosts: files\n";
        command = "mount --bind " + dir.file("nsswitch.conf") + " /etc/nsswitch.conf && " + command;
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", command};
    if (c.lookups_kept_local)
        argv.insert(argv.begin(), {find_program("unshare"), "--mount"});
    ChildProcess p(argv);

    if (c.run == OrderCase::START_UP) {
        EXPECT_EQ(p.wait_exit(), 1);
    } else {
        ASSERT_TRUE(wait_for_tcp_listen(local, START_WAIT)) << file_text(log);
        Fd client = connect_tcp("127.0.0.1", local);
        if (c.run == OrderCase::SOCKS5_CLIENT)
            send_all(client.get(), bytes_of({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
        EXPECT_TRUE(wait_for_file_text(log, c.in_order.back(), 20s)) << file_text(log);
        EXPECT_TRUE(wait_for_close(client.get(), 10s));
        p.write_stdin("\n");
        EXPECT_EQ(p.wait_exit(), 0);
    }
    std::string text = file_text(log);
    // tovrel-inetd prints its banner only with its usage text.
    std::string first = c.tool == "tovrel-inetd" ? "" : expected_banner(c.tool);
    EXPECT_EQ(text.substr(0, first.size()), first) << text;
    size_t at = first.size();
    for (const std::string &piece : c.in_order) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\nin:\n" << text;
        at = found + piece.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamOrder, testing::ValuesIn(order_cases()),
                         [](const testing::TestParamInfo<OrderCase> &row) { return std::string(row.param.label); });

}  // namespace
