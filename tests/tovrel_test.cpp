// tovrel as a process: its texts byte for byte, the relay through the fake
// proxy and through real tinyproxy, squid and Apache httpd, the slot rules,
// and failures that end one client's connection only.
#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "relay_checks.h"
#include "servers.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Starts tovrel as a child process, connects TCP clients to its local port and checks both the
// relayed bytes and the exact text it prints. Echo or fixed-content servers play the remote end,
// and a scripted or real HTTP proxy sits between them and the tool. The order of construction
// matters: the remote server and the proxy must be listening first, because their ports become the
// tool's arguments. A test that uses the wrapper asserts its process pointer before connecting,
// since a failed start shows only there. Expected lines carry a slot number in parentheses, which
// is how a test tells one client's traffic from another's.
const std::string USAGE = "Usage: tovrel remote_host remote_port proxy_host proxy_port local_port\n\n";

// tovrel on a free local port in front of a proxy, forwarding to target_port.
struct Tovrel {
    // Must stay declared before the process: members are initialised in declaration order, and the
    // constructor passes this port to the tool.
    int local_port = free_tcp_port();
    std::unique_ptr<ChildProcess> process;

    // The tool takes the remote address before the proxy's, while the parameters here start with
    // the proxy port. The remote host is only text for the CONNECT request, so tests can leave it
    // at its default.
    Tovrel(int proxy_port, int target_port, const std::string &remote_host = "127.0.0.1")
    {
        process = start_listening_tool("tovrel",
                                       {remote_host, std::to_string(target_port), "127.0.0.1",
                                        std::to_string(proxy_port), std::to_string(local_port)},
                                       local_port);
    }
    Fd connect() const { return connect_tcp("127.0.0.1", local_port); }
};

TEST(TovrelCommandLine, WrongArgumentCountPrintsBannerAndUsage)
{
    // Five arguments are required, so zero, four and six cover none, one too few and one too many.
    // Each list is copied because the program path is inserted in front of it.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"a", "b", "c", "d"}, {"a", "b", "c", "d", "e", "f"}}) {
        args.insert(args.begin(), tool_path("tovrel"));
        ChildProcess p(args);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), expected_banner("tovrel") + USAGE);
    }
}

TEST(TovrelCommandLine, RefusesRemoteTextsThatCouldSplitTheRequest)
{
    int port = free_tcp_port();
    // The remote host becomes part of the CONNECT request, where a line break would begin a new
    // header line. Both CR LF and a bare LF must be refused.
    for (const char *host : {"evil\r\nX-Injected: 1", "evil\nhost"}) {
        ChildProcess p({tool_path("tovrel"), host, "80", "127.0.0.1", "3128", std::to_string(port)});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_NE(p.err().find("must not contain CR or LF"), std::string::npos);
        // Exact equality also shows that the usage text is not printed here, unlike for a wrong
        // argument count.
        EXPECT_EQ(p.out(), expected_banner("tovrel"));
    }
    // An overlong host: 231 characters, or 235 once ":443" is appended. Only the exit status is
    // checked.
    ChildProcess p({tool_path("tovrel"), std::string(231, 'h'), "443", "127.0.0.1", "3128", std::to_string(port)});
    EXPECT_EQ(p.wait_exit(), 1);
}

TEST(TovrelCommandLine, StartUpLinesAndStandardInputEndsTheTool)
{
    struct Case {
        const char *label;
        bool send_line;
    } cases[] = {{"a line", true}, {"end of file", false}};
    for (const Case &c : cases) {
        int port = free_tcp_port();
        auto p = start_listening_tool("tovrel", {"10.0.0.5", "443", "127.0.0.1", "1", std::to_string(port)}, port);
        ASSERT_TRUE(p) << c.label;
        if (c.send_line)
            p->write_stdin("\n");
        else
            p->close_stdin();
        EXPECT_EQ(p->wait_exit(), 0) << c.label;
        // Compared as a whole after the exit, so any connection line in the output would fail the
        // test too.
        EXPECT_EQ(p->out(), expected_banner("tovrel") + "Listening in port " + std::to_string(port) +
                                "\nPress ENTER to Quit\n")
            << c.label;
    }
}

TEST(TovrelRelay, PrintsEveryLineOfAConnectionAsItHappens)
{
    EchoServer echo;
    FakeProxy proxy;
    Tovrel tovrel(proxy.port(), echo.port());
    ASSERT_TRUE(tovrel.process);
    ChildProcess &p = *tovrel.process;

    Fd client = tovrel.connect();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The tool prints the client's own port, which the kernel picks at connect time. It comes back
    // in network byte order, hence the ntohs below.
    getsockname(client.get(), reinterpret_cast<sockaddr *>(&local), &length);
    expect_echo(client.get(), "hello");
    // Standard output is a pipe here: these lines show only because the tool flushes.
    std::string echo_port = std::to_string(echo.port());
    // The byte count has to be printed before the client closes, or the end-of-connection line
    // could overtake it and break the expected order.
    ASSERT_TRUE(p.wait_for_out("proxy -> local (0)  5 bytes\n"));
    client.reset();
    ASSERT_TRUE(p.wait_for_out("local -> proxy (0)End of connection\n"));

    // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
    std::string expected = "Connection request from 127.0.0.1, port " + std::to_string(ntohs(local.sin_port)) +
                           "\nConnecting to http proxy (127.0.0.1:" + proxy.port_text() +
                           ")\nBidirectional connection stablished\n(127.0.0.1:" + echo_port +
                           ") <-> (localhost)\nlocal -> proxy (0) 5 bytes\nproxy -> local (0)  5 bytes\n"
                           "local -> proxy (0)End of connection\n";
    // A substring search, because the banner and the start-up lines come before this block.
    EXPECT_NE(p.out().find(expected), std::string::npos) << p.out();
    EXPECT_EQ(proxy.requests().at(0), connect_request_for("127.0.0.1:" + echo_port));
    EXPECT_EQ(p.err(), "");
}

TEST(TovrelRelay, RemoteThatSpeaksFirstLosesNothing)
{
    // The proxy's empty line and the remote's first bytes arrive in one segment.
    ProxyScript script;
    // Everything after the empty line already belongs to the tunnel. If the tool dropped what it
    // had read past the headers, the client would miss the greeting.
    script.read_request().send("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nSSH-2.0-remote\r\n").hold_open();
    FakeProxy proxy({script});
    // The script answers by itself and opens no connection to a target, so port 9 appears only in
    // the CONNECT line.
    Tovrel tovrel(proxy.port(), 9);
    ASSERT_TRUE(tovrel.process);
    Fd client = tovrel.connect();
    EXPECT_EQ(read_exactly(client.get(), 16, 5s), "SSH-2.0-remote\r\n");
}

TEST(TovrelRelay, RemoteEndClosesTheClientAfterItsLastByte)
{
    std::string content = random_bytes(100000, 3);
    FixedContentServer server(content);
    FakeProxy proxy;
    Tovrel tovrel(proxy.port(), server.port());
    ASSERT_TRUE(tovrel.process);
    Fd client = tovrel.connect();
    // Reading returns only once the tool closes the client's connection, so this checks both the
    // close and that no byte was lost before it. Comparing checksums keeps a failure message
    // short.
    EXPECT_EQ(checksum(read_until_eof(client.get())), checksum(content));
    EXPECT_TRUE(tovrel.process->wait_for_out("proxy -> local (0) End of connection\n"));
}

TEST(TovrelRelay, TrafficLabelShowsWhileTheToolWaitsOnAClient)
{
    // The client reads nothing at first, so tovrel's write to it must wait.
    std::string content = random_bytes(32 << 20, 5);
    // 32 << 20 is 33,554,432 bytes, meant to be more than the socket buffers on the way can absorb
    // while the client is not reading.
    FixedContentServer server(content);
    FakeProxy proxy;
    Tovrel tovrel(proxy.port(), server.port());
    ASSERT_TRUE(tovrel.process);
    ChildProcess &p = *tovrel.process;
    Fd client = tovrel.connect();

    // Ends in a single space. A finished write continues the line with " 5 bytes", for example,
    // which gives the two spaces seen in complete lines; output that stops at the label therefore
    // means the write has not returned.
    const std::string label = "proxy -> local (0) ";
    auto waits_after_label = [&] {
        std::string out = p.out();
        return out.size() >= label.size() && out.compare(out.size() - label.size(), label.size(), label) == 0;
    };
    // Two looks a while apart that both end in the label: the tool is stuck
    // in that write, and the label shows.
    bool waiting = false;
    // At most 40 looks of 250 ms, so about ten seconds before giving up.
    for (int i = 0; i < 40 && !waiting; ++i) {
        size_t before = p.out_size();
        std::this_thread::sleep_for(250ms);
        // An unchanged size rules out that the label belongs to a later write that happened to be
        // caught at the same point.
        waiting = waits_after_label() && p.out_size() == before;
    }
    // Shows the last 200 characters. The size test keeps the unsigned subtraction from wrapping
    // when the output is shorter.
    EXPECT_TRUE(waiting) << p.out().substr(p.out().size() > 200 ? p.out().size() - 200 : 0);
    // Reading now releases the stalled write, and the whole content must still arrive intact.
    EXPECT_EQ(checksum(read_until_eof(client.get())), checksum(content));
}

// A proxy whose reply lines end in LF alone, or in LF and CR LF mixed,
// opens the tunnel; its refusal in such lines ends that connection with the
// status line and the page shown.
TEST(TovrelFailures, RepliesWithLinesEndingInLfAloneOpenOrRefuse)
{
    ProxyScript lf_alone, mixed, refuses;
    lf_alone.read_request().send("HTTP/1.0 200 Connection established\nProxy-agent: fake\n\n").tunnel();
    // The headers end with CR LF followed by a bare LF, so the empty line must be recognised
    // although the line before it ended differently.
    mixed.read_request().send("HTTP/1.1 200 OK\r\nProxy-agent: fake\nVia: 1.1 fake\r\n\n").tunnel();
    refuses.read_request().send("HTTP/1.0 400 Bad Request\nContent-Type: text/html\n\n<p>bad request</p>\n").close();
    EchoServer echo;
    FakeProxy proxy({lf_alone, mixed, refuses});
    Tovrel tovrel(proxy.port(), echo.port());
    ASSERT_TRUE(tovrel.process);
    ChildProcess &p = *tovrel.process;

    Fd first = tovrel.connect();
    expect_echo(first.get(), "through an LF-only reply");
    Fd second = tovrel.connect();
    expect_echo(second.get(), "through a mixed reply");
    Fd third = tovrel.connect();
    EXPECT_TRUE(wait_for_close(third.get()));
    // The proxy sent "HTTP/1.0 400 Bad Request", but the tool prints a status line of its own with
    // just the code. The header and page lines that follow keep their LF endings.
    ASSERT_TRUE(p.wait_for_out("HTTP/1.1 400\nContent-Type: text/html\n\n<p>bad request</p>\n"));
    ASSERT_TRUE(p.wait_for_out("End of connection\n"));
    expect_echo(first.get(), "still there");
    expect_echo(second.get(), "and there");
    EXPECT_TRUE(p.running());
}

TEST(TovrelFailures, UnreachableProxyAndResettingClientEndOneConnection)
{
    EchoServer echo;
    // A port with no listener, so the tool's connect is refused at once.
    int nothing_there = free_tcp_port();
    {
        Tovrel tovrel(nothing_there, echo.port());
        ASSERT_TRUE(tovrel.process);
        Fd client = tovrel.connect();
        EXPECT_TRUE(wait_for_close(client.get()));
        // No tunnel lines appear between the connect attempt and the end of the connection, only
        // an empty line; the reason goes to standard error.
        ASSERT_TRUE(tovrel.process->wait_for_out("Connecting to http proxy (127.0.0.1:" +
                                                 std::to_string(nothing_there) + ")\n\nEnd of connection\n"));
        EXPECT_TRUE(tovrel.process->wait_for_err("connect: Connection refused\n"));
        EXPECT_TRUE(tovrel.process->running());
    }
    FakeProxy proxy;
    Tovrel tovrel(proxy.port(), echo.port());
    ASSERT_TRUE(tovrel.process);
    Fd resetting = tovrel.connect();
    Fd other = tovrel.connect();
    // Both echoes must succeed first, so that the reset hits an established tunnel while another
    // one is in use.
    expect_echo(resetting.get(), "x");
    expect_echo(other.get(), "y");
    close_with_reset(resetting);
    ASSERT_TRUE(tovrel.process->wait_for_out("End of connection\n"));
    expect_echo(other.get(), "the other tunnel goes on");
}

TEST(TovrelSlots, EleventhClientWaitsAndTakesTheLowestFreedSlot)
{
    EchoServer echo;
    FakeProxy proxy;
    Tovrel tovrel(proxy.port(), echo.port());
    ASSERT_TRUE(tovrel.process);
    // The shared slot check receives this tool's line formats as functions. For slot 3 and 5 bytes
    // the first gives "proxy -> local (3)  5 bytes", with two spaces before the count.
    expect_slot_rules(*tovrel.process, [&] { return tovrel.connect(); },
                      {[](int slot, int count) {
                           return "proxy -> local (" + std::to_string(slot) + ")  " + std::to_string(count) + " bytes\n";
                       },
                       [](int slot) { return "local -> proxy (" + std::to_string(slot) + ")End of connection\n"; }});
}

// Ten clients at once, each sending and receiving at the same time.
void relay_ten_streams(int proxy_port, size_t bytes_per_client)
{
    EchoServer echo;
    Tovrel tovrel(proxy_port, echo.port());
    // A failed assertion returns from this helper only, which is why it returns void; the calling
    // test goes on.
    ASSERT_TRUE(tovrel.process);
    // One text comes back per stream, empty when it succeeded, so a failure prints its own reason.
    for (const auto &e : echo_streams_at_once(tovrel.local_port, 10, bytes_per_client, 100, 120s))
        EXPECT_EQ(e, "");
    EXPECT_TRUE(tovrel.process->running());
    EXPECT_EQ(tovrel.process->err(), "");
}

class TovrelRealProxy : public testing::TestWithParam<const char *> {};

TEST_P(TovrelRealProxy, TenClientsAtOnceArriveByteExact)
{
    std::string error;
    auto proxy = start_real_proxy(GetParam(), &error);
    ASSERT_TRUE(proxy) << error;
    // 4 << 20 is 4,194,304 bytes per client, so the ten clients send 40 MiB in total and expect
    // the same back.
    relay_ten_streams(proxy->port(), 4 << 20);
}

// The proxy's name doubles as the test's name suffix. GoogleTest allows only letters, digits and
// underscores there, so a new name with a hyphen would need converting.
INSTANTIATE_TEST_SUITE_P(Proxies, TovrelRealProxy, testing::Values("tinyproxy", "squid", "apache"),
                         [](const testing::TestParamInfo<const char *> &param_info) { return std::string(param_info.param); });

}  // namespace
