// tovrel-inetd as a process: what reaches descriptor 1 on every path, the
// exit statuses, the exchange through the fake proxy, the half-close, and the
// real uses: under openbsd-inetd through tinyproxy, squid and Apache httpd,
// and as the ProxyCommand of OpenSSH logging in to a local sshd through
// tinyproxy.
#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "servers.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The most bytes one relay read takes.
constexpr size_t BUFFER_SIZE_FOR_TEST = 1500;

const std::string USAGE = "Usage: tovrel-inetd remote_host remote_port proxy_host proxy_port\n\n";

std::vector<std::string> inetd_argv(const std::string &host, const std::string &port, const std::string &proxy_port)
{
    return {tool_path("tovrel-inetd"), host, port, "127.0.0.1", proxy_port};
}

// The tool with its descriptors 0 and 1 both on one end of a socket pair, as
// a super-server hands over an accepted connection; the test holds the other.
struct SocketPairInetd {
    Fd client;
    std::unique_ptr<ChildProcess> process;

    explicit SocketPairInetd(const std::vector<std::string> &argv)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        client.reset(ends[0]);
        Fd tool_end(ends[1]);
        ChildOptions options;
        options.stdin_fd = tool_end.get();
        options.stdout_fd = tool_end.get();
        process = std::make_unique<ChildProcess>(argv, options);
    }
};

TEST(InetdCommandLine, WrongArgumentCountPrintsBannerAndUsage)
{
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"a", "b", "c"}, {"a", "b", "c", "d", "e"}}) {
        args.insert(args.begin(), tool_path("tovrel-inetd"));
        ChildProcess p(args);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), expected_banner("tovrel-inetd") + USAGE);
        EXPECT_EQ(p.err(), "");
    }
}

TEST(InetdCommandLine, RefusesDestinationsThatCouldSplitOrOverflowTheRequest)
{
    FakeProxy proxy;
    struct Case {
        std::string host;
        std::string port;
    } cases[] = {
        {"evil\r\nX-Injected: 1", "80"},
        {"host", "80\n"},
        {"host\r", "80"},
        {std::string(231, 'h'), "443"},  // 234 characters together
    };
    for (const Case &c : cases) {
        ChildProcess p(inetd_argv(c.host, c.port, proxy.port_text()));
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), "");
        EXPECT_NE(p.err().find("must not contain CR or LF (nor blanks or other control characters) and may have at most 233 "
                              "characters together"), std::string::npos)
            << p.err();
    }
    EXPECT_EQ(proxy.connections(), 0u);

    // 233 characters together still fit: the request is 497 bytes.
    std::string host(230, 'h');
    ChildOptions at_eof;
    at_eof.stdin_at_eof = true;
    ProxyScript refuse = ProxyScript::refuse("403", "");
    FakeProxy refusing({refuse});
    ChildProcess p(inetd_argv(host, "443", refusing.port_text()), at_eof);
    EXPECT_EQ(p.wait_exit(), 1);
    ASSERT_TRUE(refusing.wait_for_requests(1));
    EXPECT_EQ(refusing.requests().at(0), connect_request_for(host + ":443"));
}

TEST(InetdExchange, NormalRunCarriesNothingButRelayedBytes)
{
    EchoServer echo;
    FakeProxy proxy;
    ChildProcess p(inetd_argv("127.0.0.1", std::to_string(echo.port()), proxy.port_text()));
    ASSERT_TRUE(p.write_stdin("hello\n"));
    ASSERT_TRUE(p.wait_for_out("hello\n"));
    ASSERT_TRUE(p.write_stdin("second line\n"));
    ASSERT_TRUE(p.wait_for_out("second line\n"));
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), "hello\nsecond line\n");
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(proxy.requests().at(0), connect_request_for("127.0.0.1:" + std::to_string(echo.port())));
}

TEST(InetdExchange, ProxyPortIsItsDecimalNumber)
{
    // The proxy opens the tunnel and ends it at once, as a remote that
    // closes: nothing is connected beyond the loopback proxy.
    ProxyScript opens_and_ends;
    opens_and_ends.read_request().send("HTTP/1.0 200 Connection established\r\n\r\n").close();
    FakeProxy proxy({opens_and_ends});
    ChildOptions at_eof;
    at_eof.stdin_at_eof = true;
    // Descriptor 0 at end of file from the start: the tunnel opens, the end
    // of stream is passed on, and the remote's close ends the tool with 0.
    const std::string texts[] = {proxy.port_text(), "00" + proxy.port_text()};
    size_t expected_requests = 0;
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        ChildProcess p(inetd_argv("10.0.0.5", "443", text), at_eof);
        EXPECT_EQ(p.wait_exit(), 0);
        ASSERT_TRUE(proxy.wait_for_requests(++expected_requests));
        EXPECT_EQ(p.out(), "");
    }
    // The exact request of 53 bytes.
    EXPECT_EQ(proxy.requests().at(0), connect_request_for("10.0.0.5:443"));
}

TEST(InetdExchange, ReplyLinesAreNeverForwardedAndEarlyRemoteBytesSurvive)
{
    // A line before the status line is dropped; the remote's first bytes
    // arrive in the same segment as the empty line, or byte by byte after it.
    const std::string reply = "Junk before the status\r\nHTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n";
    const std::string greeting = "SSH-2.0-remote\r\n";
    ProxyScript whole;
    whole.read_request().send(reply + greeting).hold_open();
    ProxyScript slowly;
    slowly.read_request().send_slowly(reply + greeting, 1ms).hold_open();
    for (const ProxyScript &script : {whole, slowly}) {
        FakeProxy proxy({script});
        ChildProcess p(inetd_argv("127.0.0.1", "22", proxy.port_text()));
        ASSERT_TRUE(p.wait_for_out(greeting));
        EXPECT_EQ(p.out(), greeting);
        EXPECT_TRUE(p.running());
    }
}

TEST(InetdExchange, RefusalPrintsTheStatusLineThenCopiesTheReply)
{
    FakeProxy proxy({ProxyScript::refuse("403", "no way\n")});
    ChildProcess p(inetd_argv("127.0.0.1", "22", proxy.port_text()));
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.out(), "HTTP/1.1 403\nContent-Type: text/plain\r\n\r\nno way\n");
    // Standard error is not the connection here, as under ssh: it says why.
    EXPECT_EQ(p.err(), "tovrel-inetd: the proxy refused CONNECT 127.0.0.1:22: HTTP/1.1 403\n");
}

// A proxy whose reply lines end in LF alone (ffproxy's 400, for one): its 200
// opens the tunnel with the remote's first bytes intact, and its refusal is
// a refusal, not a broken reply.
TEST(InetdExchange, RepliesWithLinesEndingInLfAloneOpenOrRefuse)
{
    const std::string greeting = "SSH-2.0-remote\r\n";
    ProxyScript opens;
    opens.read_request().send("HTTP/1.0 200 Connection established\nProxy-agent: fake\n\n" + greeting).hold_open();
    FakeProxy opening({opens});
    ChildProcess opened(inetd_argv("127.0.0.1", "22", opening.port_text()));
    ASSERT_TRUE(opened.wait_for_out(greeting));
    EXPECT_EQ(opened.out(), greeting);
    EXPECT_TRUE(opened.running());

    const std::string page = "Content-Type: text/html\n\n<p>bad request</p>\n";
    FakeProxy refusing({ProxyScript::reply_then_close("HTTP/1.0 400 Bad Request\n" + page)});
    ChildProcess refused(inetd_argv("127.0.0.1", "22", refusing.port_text()));
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_EQ(refused.out(), "HTTP/1.1 400\n" + page);
    EXPECT_EQ(refused.err(), "tovrel-inetd: the proxy refused CONNECT 127.0.0.1:22: HTTP/1.1 400\n");
}

// Under a super-server descriptors 1 and 2 are the client's connection:
// nothing is added to what the client receives.
TEST(InetdExchange, FailuresAddNothingWhenStandardErrorIsTheConnection)
{
    FakeProxy proxy({ProxyScript::refuse("403", "no way\n")});
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Fd client(ends[0]), tool_end(ends[1]);
    ChildOptions options;
    options.stdin_fd = tool_end.get();
    options.stdout_fd = tool_end.get();
    options.stderr_to_stdout = true;
    ChildProcess p(inetd_argv("127.0.0.1", "22", proxy.port_text()), options);
    tool_end.reset();
    EXPECT_EQ(read_until_eof(client.get(), 10s), "HTTP/1.1 403\nContent-Type: text/plain\r\n\r\nno way\n");
    EXPECT_EQ(p.wait_exit(), 1);
}

// The broken replies are in the table every proxy-facing tool runs
// (proxy_failures_test).
TEST(InetdExchange, LongestLineIsTakenAndAnUnreachableProxyEndsWithStatusOne)
{
    // A line of exactly the longest length, CR LF included, is still a line.
    ProxyScript long_header;
    long_header.read_request()
        .send("HTTP/1.0 200 OK\r\n" + reply_line_of_length("X: ", LONGEST_REPLY_LINE) + "\r\ntunnel\n")
        .hold_open();
    FakeProxy accepting({long_header});
    ChildProcess accepted(inetd_argv("127.0.0.1", "22", accepting.port_text()));
    EXPECT_TRUE(accepted.wait_for_out("tunnel\n"));

    ChildProcess p(inetd_argv("127.0.0.1", "22", std::to_string(free_tcp_port())));
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.out(), "\n");
    EXPECT_EQ(p.err(), "connect: Connection refused\n"
                       "tovrel-inetd: the proxy cannot be reached for CONNECT 127.0.0.1:22: Connection refused\n");
}

TEST(InetdRelay, AnswerAfterTheClientsEndOfStreamIsDelivered)
{
    // printf 'GET / HTTP/1.0\r\n\r\n' | tovrel-inetd ...: standard input ends
    // right after the request, long before the answer comes.
    std::string body = random_bytes(200000, 7);
    HttpServer http(body);
    FakeProxy proxy;
    ChildProcess p(inetd_argv("127.0.0.1", std::to_string(http.port()), proxy.port_text()));
    ASSERT_TRUE(p.write_stdin("GET / HTTP/1.0\r\n\r\n"));
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(30000ms), 0);
    std::string out = p.out();
    size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(out.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(checksum(out.substr(head_end + 4)), checksum(body));
    EXPECT_EQ(out.size() - head_end - 4, body.size());
}

TEST(InetdRelay, StreamsBothWaysArriveByteExactOnASuperServersSocket)
{
    EchoServer echo;
    FakeProxy proxy;
    SocketPairInetd inetd(inetd_argv("127.0.0.1", std::to_string(echo.port()), proxy.port_text()));
    ASSERT_TRUE(inetd.process);
    std::string payload = random_bytes(4 << 20, 11);
    std::string received;
    std::thread reader([&] { received = read_until_eof(inetd.client.get(), 60s); });
    EXPECT_TRUE(send_all(inetd.client.get(), payload, 60s));
    // The client's half-close reaches the echo server, whose own end of
    // stream comes back after the last echoed byte.
    shutdown(inetd.client.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_EQ(checksum(received), checksum(payload));
    EXPECT_EQ(inetd.process->wait_exit(), 0);
    EXPECT_EQ(inetd.process->err(), "");
}

TEST(InetdRelay, RemoteEndOfStreamEndsTheToolAfterItsLastByte)
{
    std::string content = random_bytes(3 << 20, 5);
    FixedContentServer server(content);
    FakeProxy proxy;
    SocketPairInetd inetd(inetd_argv("127.0.0.1", std::to_string(server.port()), proxy.port_text()));
    ASSERT_TRUE(inetd.process);
    // The client's side stays open; the remote's close alone ends the tool.
    std::string received = read_until_eof(inetd.client.get(), 30s);
    EXPECT_EQ(received.size(), content.size());
    EXPECT_EQ(checksum(received), checksum(content));
    EXPECT_EQ(inetd.process->wait_exit(), 0);
}

// On a pipe, as under ssh, a relayed chunk costs the wait, the read and one
// write: no socket call on descriptor 1 fails before the write.
TEST(InetdRelay, AChunkToAPipeCostsOneWrite)
{
    std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed (scripts/test installs it)";
    std::string content = random_bytes(1 << 20, 9);
    FixedContentServer server(content);
    FakeProxy proxy;
    char trace_path[] = "/tmp/tovrel-inetd-trace-XXXXXX";
    Fd trace_file(mkstemp(trace_path));
    ASSERT_TRUE(trace_file.valid());
    // LeakSanitizer cannot run under a tracer; the sanitized build's tool
    // would fail at its exit for that alone.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    std::vector<std::string> argv = {"/usr/bin/env", no_leak_check, strace, "-qq", "-s", "0", "-o", trace_path,
                                     "-e", "trace=read,write,sendto,select,pselect6"};
    for (const std::string &a : inetd_argv("127.0.0.1", std::to_string(server.port()), proxy.port_text()))
        argv.push_back(a);
    ChildProcess p(argv);
    ASSERT_TRUE(p.wait_for_out(content.substr(content.size() - 64), 30s));
    ASSERT_EQ(p.wait_exit(30s), 0);
    EXPECT_EQ(p.out(), content);

    std::ifstream trace_stream(trace_path);
    std::string trace((std::istreambuf_iterator<char>(trace_stream)), std::istreambuf_iterator<char>());
    unlink(trace_path);
    size_t writes = 0, failed_on_stdout = 0, calls = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("write(1,", 0) == 0)
            ++writes;
        if ((line.rfind("sendto(1,", 0) == 0 || line.rfind("write(1,", 0) == 0) && line.find("= -1") != std::string::npos)
            ++failed_on_stdout;
        ++calls;
    }
    std::cout << "1 MiB to a pipe: " << writes << " chunks, " << calls << " calls, " << failed_on_stdout
              << " failed calls on descriptor 1\n";
    // The wait, the read and the write of each chunk, and some for the start
    // (more in a sanitized build), the exchange and the end.
    EXPECT_LE(calls, 3 * writes + 100);
    EXPECT_EQ(failed_on_stdout, 0u);
    EXPECT_EQ(trace.find("sendto(1,"), std::string::npos);
    EXPECT_GE(writes, content.size() / BUFFER_SIZE_FOR_TEST);
}

// openbsd-inetd on a loopback port of its own, starting tovrel-inetd for
// every client with a tunnel through a real proxy to a local echo server.
class InetdUnderSuperServer : public testing::TestWithParam<const char *> {};

TEST_P(InetdUnderSuperServer, EveryClientGetsItsOwnTunnel)
{
    std::string inetd_program = find_program("inetd");
    ASSERT_FALSE(inetd_program.empty()) << "openbsd-inetd is not installed (Debian package openbsd-inetd)";
    std::string error;
    auto proxy = start_real_proxy(GetParam(), &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;

    TempDir dir;
    int port = free_tcp_port();
    dir.write("inetd.conf", "127.0.0.1:" + std::to_string(port) + " stream tcp4 nowait " + current_user() + " " +
                                tool_path("tovrel-inetd") + " tovrel-inetd 127.0.0.1 " +
                                std::to_string(echo.port()) + " 127.0.0.1 " + proxy->port_text() + "\n");
    ChildProcess inetd({inetd_program, "-d", "-i", "-R", "10000", dir.file("inetd.conf")});
    ASSERT_TRUE(wait_for_tcp_listen(port, START_WAIT)) << inetd.err();

    constexpr int CLIENTS = 4;
    for (const auto &e : echo_streams_at_once(port, CLIENTS, 1 << 20, 200))
        EXPECT_EQ(e, "");
    EXPECT_GE(echo.connections(), static_cast<size_t>(CLIENTS));
}

INSTANTIATE_TEST_SUITE_P(Proxies, InetdUnderSuperServer, testing::Values("tinyproxy", "squid", "apache"),
                         [](const testing::TestParamInfo<const char *> &param_info) { return std::string(param_info.param); });

TEST(InetdAsProxyCommand, OpenSshLogsInThroughTinyproxy)
{
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    auto sshd = LocalSshd::start(&error);
    ASSERT_TRUE(sshd) << error;
    auto client = sshd->login(proxy->port(), "echo logged-in-as-$(id -un); printf tunnel-%s ok");
    EXPECT_EQ(client->wait_exit(30000ms), 0) << client->err();
    EXPECT_EQ(client->out(), "logged-in-as-" + current_user() + "\ntunnel-ok");
}

// A proxy that allows CONNECT to port 443 only refuses the ssh port: ssh's
// user reads why on standard error, not only that the connection closed.
TEST(InetdAsProxyCommand, RefusalByTinyproxyIsExplainedToTheSshUser)
{
    std::string error;
    auto proxy = Tinyproxy::start(&error, "ConnectPort 443\n");
    ASSERT_TRUE(proxy) << error;
    auto sshd = LocalSshd::start(&error);
    ASSERT_TRUE(sshd) << error;
    auto client = sshd->login(proxy->port(), "true");
    EXPECT_EQ(client->wait_exit(30000ms), 255);
    EXPECT_NE(client->err().find("tovrel-inetd: the proxy refused CONNECT 127.0.0.1:" + std::to_string(sshd->port()) +
                                 ": HTTP/1.1 403\n"),
              std::string::npos)
        << client->err();
}

}  // namespace
