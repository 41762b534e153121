// tovrel-socks5server as a process: its texts, the negotiation and request
// forms against the recording fake proxy, the replies for refused and
// failed tunnels, the slot rules, and real curl through tinyproxy, squid and
// Apache httpd.
// The shared loop's pass rules are also checked in-process.
#include "fake_proxy.h"
#include "servers.h"
#include "socks4.h"
#include "socks5.h"
#include "soak_support.h"
#include "socks_support.h"

#include <unistd.h>

using namespace sockstest;

namespace {

TEST(SocksCommandLine, WrongArgumentCountPrintsBannerAndUsage)
{
    for (const std::string &name : {SOCKS5_SERVER, SOCKS4_SERVER}) {
        for (std::vector<std::string> args : {std::vector<std::string>{}, {"a", "b"}, {"a", "b", "c", "d"}}) {
            args.insert(args.begin(), tool_path(name));
            ChildProcess p(args);
            EXPECT_EQ(p.wait_exit(), 1) << name;
            EXPECT_EQ(p.out(), expected_banner(name) + usage_of(name));
        }
    }
}

TEST(SocksCommandLine, StartUpLinesAndStandardInputEndsTheServerWithZero)
{
    for (const std::string &name : {SOCKS5_SERVER, SOCKS4_SERVER}) {
        for (bool end_of_file : {false, true}) {
            SCOPED_TRACE(name + (end_of_file ? ": end of file" : ": a line"));
            EchoServer echo;
            FakeProxy proxy;
            SocksServer server(name, proxy.port());
            ASSERT_TRUE(server.process);
            // With a client in the middle of its tunnel.
            Fd client = server.connect();
            std::string request = name == SOCKS5_SERVER ? socks5_ipv4(127, 0, 0, 1, echo.port())
                                                        : socks4_request(1, echo.port(), {127, 0, 0, 1}, "");
            if (name == SOCKS5_SERVER)
                ASSERT_EQ(socks5_connect(client.get(), request), socks5_reply(0));
            else
                ASSERT_TRUE(send_all(client.get(), request) && read_exactly(client.get(), 8, 5s).size() == 8);
            expect_echo(client.get(), "ping", 10s);
            if (end_of_file)
                server.process->close_stdin();
            else
                server.process->write_stdin("\n");
            EXPECT_EQ(server.process->wait_exit(), 0);
            EXPECT_TRUE(wait_for_close(client.get()));
            // "Binded" and "stablished" are the tools' own texts, kept on purpose: scripts match them.
            std::string start = expected_banner(name) + "TCP port " + std::to_string(server.local_port) +
                                " Binded & Listening\nPress ENTER to Quit\nConnection request from 127.0.0.1, port ";
            EXPECT_EQ(server.out().substr(0, start.size()), start);
            EXPECT_EQ(server.process->count_out("Bidirectional connection stablished\n"), 1u);
        }
    }
}

// SOCKS 5 negotiations and requests, each with the method reply and the
// request's reply the client must get.
std::vector<SocksCase> socks5_cases()
{
    const std::string ok = bytes({5, 0});
    std::string long_name(255, 'n');
    return {
        {"IPv4", socks5_greeting({0}) + socks5_ipv4(192, 168, 1, 2, 80), ok + socks5_reply(0), "192.168.1.2:80",
         false},
        {"method 0 after another, domain name", socks5_greeting({2, 0}) + socks5_domain("example.org", 443),
         ok + socks5_reply(0), "example.org:443", false},
        {"request VER and RSV are ignored", socks5_greeting({0}) + socks5_request(1, 1, bytes({10, 0, 0, 5}), 0xffff, 4, 1),
         ok + socks5_reply(0), "10.0.0.5:65535", false},
        {"empty domain name, port 0", socks5_greeting({0}) + socks5_domain("", 0), ok + socks5_reply(0), ":0", false},
        {"IPv6 in brackets",
         socks5_greeting({0}) + socks5_request(1, 4, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 22),
         ok + socks5_reply(0), "[2001:db8::1]:22", false},
        {"CR LF in a name never reaches the proxy",
         socks5_greeting({0}) + socks5_domain("evil\r\nX-Injected", 80), ok + socks5_reply(1), "", true,
         "connect_host_to_proxy: ERROR\n"},
        // A name the proxy would not receive as it was sent: refused before
        // any proxy is asked.
        {"NUL inside a name", socks5_greeting({0}) + socks5_domain(std::string("exa\0mple.test", 13), 80),
         ok + socks5_reply(1), "", true},
        {"NUL at the end of a name", socks5_greeting({0}) + socks5_domain(std::string("example.test\0", 13), 80),
         ok + socks5_reply(1), "", true},
        {"colon and a port in a name", socks5_greeting({0}) + socks5_domain("example.test:22", 80),
         ok + socks5_reply(1), "", true},
        {"IPv6 text as a name", socks5_greeting({0}) + socks5_domain("2001:db8::1", 80), ok + socks5_reply(1), "",
         true},
        {"255-byte name is too long for a request", socks5_greeting({0}) + socks5_domain(long_name, 80),
         ok + socks5_reply(1), "", true, "connect_host_to_proxy: ERROR\n"},
        {"BIND", socks5_greeting({0}) + socks5_ipv4(10, 0, 0, 1, 21, 2), ok + socks5_reply(7), "", true},
        {"UDP ASSOCIATE", socks5_greeting({0}) + socks5_ipv4(0, 0, 0, 0, 0, 3), ok + socks5_reply(7), "", true},
        {"address type 5", socks5_greeting({0}) + bytes({5, 1, 0, 5}), ok + socks5_reply(8), "", true},
        {"user name and password only", socks5_greeting({2}), bytes({5, 0xff}), "", true},
        {"empty method list", bytes({5, 0}), bytes({5, 0xff}), "", true},
        {"a SOCKS 4 client", socks4_request(1, 80, {10, 0, 0, 1}, "bob"), bytes({5, 1, 0, 0}), "", true,
         "invalid client protocol version (4)\n"},
    };
}

class Socks5Steps : public testing::TestWithParam<SocksCase> {};

TEST_P(Socks5Steps, RepliesAndRequestsTheProxy)
{
    expect_socks_case(SOCKS5_SERVER, GetParam(), 10s);
}

INSTANTIATE_TEST_SUITE_P(Cases, Socks5Steps, testing::ValuesIn(socks5_cases()), socks_case_name);

// The reply comes only once the tunnel is open, and bytes the client sends
// with its request, in the same segment, reach the remote unchanged.
TEST(Socks5Relay, DataRightAfterTheRequestGoesThroughTheTunnel)
{
    EchoServer echo;
    FakeProxy proxy;
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    for (bool one_at_a_time : {false, true}) {
        SCOPED_TRACE(delivery_name(one_at_a_time));
        Fd client = server.connect();
        ASSERT_TRUE(deliver(client.get(), socks5_greeting({0}) + socks5_ipv4(127, 0, 0, 1, echo.port()) + "early",
                            one_at_a_time));
        EXPECT_EQ(read_exactly(client.get(), 12 + 5, 10s), bytes({5, 0}) + socks5_reply(0) + "early");
    }
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(server.process->err(), "");
}

// A refusal's status decides REP; the client is then closed and the server
// serves the next one.
TEST(Socks5Failures, RefusalsMapToReplyCodes)
{
    struct Case {
        const char *code;
        int rep;
    } cases[] = {{"403", 2}, {"407", 2}, {"502", 4}, {"503", 4}, {"504", 4}, {"500", 1}, {"404", 1}};
    std::vector<ProxyScript> scripts;
    for (const Case &c : cases)
        scripts.push_back(ProxyScript::refuse(c.code, std::string("body of ") + c.code + "\n"));
    FakeProxy proxy(scripts);
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Fd client = server.connect();
        EXPECT_EQ(socks5_connect(client.get(), socks5_domain("refused.example", 443)), socks5_reply(c.rep));
        EXPECT_TRUE(wait_for_close(client.get(), 5s));
    }
    EXPECT_EQ(server.quit(), 0);
    for (const Case &c : cases) {
        EXPECT_NE(server.out().find(std::string("HTTP/1.1 ") + c.code + "\n"), std::string::npos) << c.code;
        EXPECT_NE(server.out().find(std::string("body of ") + c.code + "\n"), std::string::npos) << c.code;
    }
    EXPECT_EQ(server.process->count_out("connect_host_to_proxy: ERROR\n"), std::size(cases));
}

// A proxy whose reply lines end in LF alone opens the tunnel, or refuses
// with its status line and page shown and a refusal's REP; a refused page
// whose length is given ends the exchange though the proxy keeps the
// connection open.
TEST(Socks5Failures, RepliesWithLinesEndingInLfAloneOpenOrRefuse)
{
    ProxyScript opens, refuses, refuses_keeping_open;
    opens.read_request().send("HTTP/1.0 200 Connection established\nProxy-agent: fake\n\n").tunnel();
    refuses.read_request().send("HTTP/1.0 400 Bad Request\nContent-Type: text/html\n\n<p>bad request</p>\n").close();
    refuses_keeping_open.read_request()
        .send("HTTP/1.1 403 Forbidden\r\nContent-Length: 10\n\nforbidden\n")
        .hold_open();
    FakeProxy proxy({opens, refuses, refuses_keeping_open});
    EchoServer echo;
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    std::string to_echo = socks5_ipv4(127, 0, 0, 1, echo.port());

    Fd opened = server.connect();
    ASSERT_EQ(socks5_connect(opened.get(), to_echo), socks5_reply(0));
    expect_echo(opened.get(), "through an LF-only reply", 10s);
    for (int rep : {1, 2}) {
        Fd refused = server.connect();
        EXPECT_EQ(socks5_connect(refused.get(), to_echo), socks5_reply(rep));
        EXPECT_TRUE(wait_for_close(refused.get(), 10s));
    }
    expect_echo(opened.get(), "still there", 10s);
    EXPECT_EQ(server.quit(), 0);
    EXPECT_NE(server.out().find("HTTP/1.1 400\nContent-Type: text/html\n\n<p>bad request</p>\n"), std::string::npos)
        << server.out();
    EXPECT_NE(server.out().find("HTTP/1.1 403\nContent-Length: 10\n\nforbidden\n"), std::string::npos)
        << server.out();
    EXPECT_EQ(server.process->count_out("connect_host_to_proxy: ERROR\n"), 2u);
}

TEST(Socks5Failures, UnreachableProxyAndResettingClientFailOneSlot)
{
    EchoServer echo;
    {
        SocksServer server(SOCKS5_SERVER, free_tcp_port());
        ASSERT_TRUE(server.process);
        for (int i = 0; i < 2; ++i) {
            Fd client = server.connect();
            EXPECT_EQ(socks5_connect(client.get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(1));
            EXPECT_TRUE(wait_for_close(client.get()));
        }
        EXPECT_TRUE(server.process->wait_for_err("connect: Connection refused\n"));
        EXPECT_EQ(server.quit(), 0);
        EXPECT_EQ(server.process->count_out("connect_host_to_proxy: ERROR\n"), 2u);
    }
    FakeProxy proxy;
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    Fd resetting = server.connect();
    Fd other = server.connect();
    ASSERT_EQ(socks5_connect(resetting.get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0));
    ASSERT_EQ(socks5_connect(other.get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0));
    close_with_reset(resetting);
    // One in the middle of its greeting goes too.
    Fd half = server.connect();
    ASSERT_TRUE(send_all(half.get(), bytes({5, 3, 0})));
    half.reset();
    expect_echo(other.get(), "the other tunnel goes on", 10s);
    EXPECT_TRUE(server.process->running());
}

// A proxy that never answers holds the loop until the exchange's deadline;
// then that client gets its failure and the others go on.
TEST(Socks5Failures, StalledProxyFailsThatSlotAfterTheDeadline)
{
    EchoServer echo;
    ProxyScript stall;
    stall.read_request().stall(60s).close();
    FakeProxy proxy({ProxyScript::accept(), stall, ProxyScript::accept()});
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    std::string to_echo = socks5_ipv4(127, 0, 0, 1, echo.port());
    Fd first = server.connect();
    ASSERT_EQ(socks5_connect(first.get(), to_echo), socks5_reply(0));
    Fd second = server.connect();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(socks5_connect(second.get(), to_echo), socks5_reply(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_TRUE(wait_for_close(second.get()));
    expect_echo(first.get(), "after the stall", 10s);
    Fd third = server.connect();
    ASSERT_EQ(socks5_connect(third.get(), to_echo), socks5_reply(0));
    expect_echo(third.get(), "third", 10s);
    EXPECT_EQ(server.quit(), 0);
    // The reply was late, not too long.
    EXPECT_EQ(server.process->err(), "wait_for_crlf: Connection timed out\n");
    EXPECT_NE(server.out().find("connect_host_to_proxy: ERROR\n"), std::string::npos);
    EXPECT_EQ(server.out().find("BUFFER OVERRUN"), std::string::npos);
}

TEST(Socks5Slots, EleventhClientWaitsUntilASlotFrees)
{
    EchoServer echo;
    FakeProxy proxy;
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    ChildProcess &p = *server.process;
    std::string to_echo = socks5_ipv4(127, 0, 0, 1, echo.port());

    std::vector<Fd> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(server.connect());
        ASSERT_EQ(socks5_connect(clients.back().get(), to_echo), socks5_reply(0)) << i;
    }
    Fd eleventh = server.connect();
    ASSERT_TRUE(send_all(eleventh.get(), socks5_greeting({0})));
    const std::string none = "There are no connections available at this time\n";
    ASSERT_TRUE(p.wait_for_out(none));
    EXPECT_TRUE(stays_silent(eleventh.get(), 200ms));
    expect_echo(clients[4].get(), "the ten go on relaying", 10s);

    clients[7].reset();
    EXPECT_EQ(read_exactly(eleventh.get(), 2, 10s), bytes({5, 0}));
    ASSERT_TRUE(send_all(eleventh.get(), to_echo));
    EXPECT_EQ(read_exactly(eleventh.get(), 10, 10s), socks5_reply(0));
    expect_echo(eleventh.get(), "eleventh", 10s);
    EXPECT_EQ(p.count_out(none), 1u) << "the waiting client's message is printed once, not every pass";
    EXPECT_EQ(server.quit(), 0);
}

// The client's end closes its slot silently; the remote's end, passed on by
// the proxy, closes it with "End of connection". Large streams go through
// in chunks of at most 1500 bytes over many passes, byte-exact.
TEST(Socks5Slots, EndsOfStreamAndLargeStreams)
{
    EchoServer echo;
    std::string content = random_bytes(1 << 20, 7);
    FixedContentServer fixed(content);
    FakeProxy proxy;
    SocksServer server(SOCKS5_SERVER, proxy.port());
    ASSERT_TRUE(server.process);

    Fd echoing = server.connect();
    ASSERT_EQ(socks5_connect(echoing.get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0));
    std::string payload = random_bytes(3 << 20, 8);
    std::string echoed;
    std::thread reader([&] { echoed = read_exactly(echoing.get(), payload.size(), 60s); });
    EXPECT_TRUE(send_all(echoing.get(), payload, 60s));
    reader.join();
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_EQ(checksum(echoed), checksum(payload));
    echoing.reset();

    Fd receiving = server.connect();
    ASSERT_EQ(socks5_connect(receiving.get(), socks5_ipv4(127, 0, 0, 1, fixed.port())), socks5_reply(0));
    EXPECT_EQ(checksum(read_until_eof(receiving.get(), 30s)), checksum(content));

    // The slots are free again: a new client is served.
    Fd next = server.connect();
    ASSERT_EQ(socks5_connect(next.get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0));
    expect_echo(next.get(), "next", 10s);
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(server.process->count_out("End of connection\n"), 1u) << server.out();
    EXPECT_EQ(server.process->err(), "");
}

// Nine clients that stop at different points before their request is
// complete hold the other nine slots, and a curl client waits in the listen
// queue behind them. Once the handshake deadline has passed, the nine are
// closed without anything reaching the proxy and curl is served; the tunnel
// in the first slot, quiet all that time, still relays.
class SocksHandshakeDeadline : public testing::TestWithParam<std::string> {};

TEST_P(SocksHandshakeDeadline, SilentClientsAreClosedWhileAQuietTunnelStays)
{
    ASSERT_NE(find_program("curl"), "") << "curl is not installed (Debian package curl)";
    const std::string name = GetParam();
    const bool socks5 = name == SOCKS5_SERVER;
    EchoServer echo;
    std::string body = random_bytes(256 << 10, 31);
    HttpServer http(body);
    FakeProxy proxy;
    SocksServer server(name, proxy.port());
    ASSERT_TRUE(server.process);
    const pid_t pid = server.process->pid();
    const int idle_descriptors = soak::descriptor_count(pid);

    Fd tunnel = server.connect();
    if (socks5) {
        ASSERT_EQ(socks5_connect(tunnel.get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0));
    } else {
        ASSERT_TRUE(send_all(tunnel.get(), socks4_request(1, echo.port(), {127, 0, 0, 1}, "")));
        ASSERT_EQ(read_exactly(tunnel.get(), 8, 10s), socks4_reply(0x5a, echo.port(), {127, 0, 0, 1}));
    }
    expect_echo(tunnel.get(), "before the silence", 10s);

    const std::string user_id_without_zero = socks4_request(1, 80, {10, 0, 0, 1}, "bob");
    const std::string name_without_zero = socks4a_request(80, "bob", "example.org");
    const std::vector<std::string> stops =
        socks5 ? std::vector<std::string>{"", bytes({5}), bytes({5, 2, 0}), socks5_greeting({0}),
                                          socks5_greeting({0}) + bytes({5, 1, 0}),
                                          socks5_greeting({0}) + bytes({5, 1, 0, 3, 12}) + "examp"}
               : std::vector<std::string>{"", bytes({4}), bytes({4, 1}), bytes({4, 1, 0, 80, 10}),
                                          user_id_without_zero.substr(0, user_id_without_zero.size() - 1),
                                          name_without_zero.substr(0, name_without_zero.size() - 1)};
    const auto started = std::chrono::steady_clock::now();
    std::vector<Fd> silent;
    for (int i = 0; i < MAX_CONNECTIONS - 1; ++i) {
        silent.push_back(server.connect());
        ASSERT_TRUE(send_all(silent.back().get(), stops[static_cast<size_t>(i) % stops.size()]));
    }
    // Every slot is taken (ten clients and the tunnel's proxy socket open in
    // the server) before curl queues behind them.
    ASSERT_TRUE(soak::wait_for_descriptor_count(pid, idle_descriptors + MAX_CONNECTIONS + 1, 10s));
    TempDir dir;
    CurlFetch fetch(socks5 ? "--socks5-hostname" : "--socks4a", server.address(),
                    "http://localhost:" + std::to_string(http.port()) + "/file", dir.file("body"));

    // One deadline for all nine: they are closed together.
    const auto closed_by = std::chrono::steady_clock::now() + 60s;
    for (size_t i = 0; i < silent.size(); ++i) {
        auto left = std::chrono::duration_cast<milliseconds>(closed_by - std::chrono::steady_clock::now());
        EXPECT_TRUE(wait_for_close(silent[i].get(), std::max(left, 0ms))) << "silent client " << i << " was kept";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(HANDSHAKE_TIMEOUT_SECONDS));
    EXPECT_EQ(fetch.wait(), 0) << fetch.process->err();
    EXPECT_EQ(checksum(file_content(fetch.output)), checksum(body));
    expect_echo(tunnel.get(), "after the deadline", 10s);
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{connect_line("127.0.0.1:" + std::to_string(echo.port())),
                                                          connect_line("localhost:" + std::to_string(http.port()))}));
    EXPECT_EQ(server.process->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, SocksHandshakeDeadline, testing::Values(SOCKS5_SERVER, SOCKS4_SERVER),
                         [](const testing::TestParamInfo<std::string> &param_info) { return param_info.param.substr(7); });

// curl fetches through the gateway and a real proxy, several at once.
struct CurlCase {
    const char *proxy;
    const char *option;
    const char *host;  // how curl names the target
};

void PrintTo(const CurlCase &c, std::ostream *os)
{
    *os << c.proxy << " " << c.option;
}

std::string curl_case_name(const testing::TestParamInfo<CurlCase> &info)
{
    std::string name = std::string(info.param.proxy) + "_" + (info.param.option + 2);
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

class SocksCurl : public testing::TestWithParam<CurlCase> {};

TEST_P(SocksCurl, SeveralFetchesAtOnceArriveByteExact)
{
    const CurlCase &c = GetParam();
    ASSERT_NE(find_program("curl"), "") << "curl is not installed (Debian package curl)";
    std::string error;
    auto proxy = start_real_proxy(c.proxy, &error);
    ASSERT_TRUE(proxy) << error;
    std::string body = random_bytes(3 << 20, 11);
    HttpServer http(body);
    std::string option = c.option;
    SocksServer server(option.find("socks5") != std::string::npos ? SOCKS5_SERVER : SOCKS4_SERVER, proxy->port());
    ASSERT_TRUE(server.process);
    expect_curl_fetches(option, server.address(),
                        "http://" + std::string(c.host) + ":" + std::to_string(http.port()) + "/file", 4, body);
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(server.process->count_out("Bidirectional connection stablished\n"), 4u);
}

INSTANTIATE_TEST_SUITE_P(Clients, SocksCurl,
                         testing::Values(CurlCase{"tinyproxy", "--socks5", "127.0.0.1"},
                                         CurlCase{"tinyproxy", "--socks5-hostname", "localhost"},
                                         CurlCase{"tinyproxy", "--socks4", "127.0.0.1"},
                                         CurlCase{"tinyproxy", "--socks4a", "localhost"},
                                         CurlCase{"squid", "--socks5", "127.0.0.1"},
                                         CurlCase{"squid", "--socks5-hostname", "localhost"},
                                         CurlCase{"squid", "--socks4", "127.0.0.1"},
                                         CurlCase{"squid", "--socks4a", "localhost"},
                                         CurlCase{"apache", "--socks5", "127.0.0.1"},
                                         CurlCase{"apache", "--socks5-hostname", "localhost"},
                                         CurlCase{"apache", "--socks4", "127.0.0.1"},
                                         CurlCase{"apache", "--socks4a", "localhost"}),
                         curl_case_name);

// In-process: the shared loop's pass on socket pairs, without select.
class SocksPass : public testing::Test {
protected:
    void SetUp() override
    {
        init_connection_slots();
        FD_ZERO(&master_set);
        FD_ZERO(&read_set);
        max_fd = 0;
    }
    void TearDown() override
    {
        for (int slot = 0; slot < MAX_CONNECTIONS; ++slot)
            if (slot_free[slot] == SLOT_IN_USE)
                close_connection(slot);
    }
    // Puts one end of a fresh socket pair into the slot in AWAIT_VERSION;
    // returns the other end.
    Fd occupy(int slot)
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        client_fd[slot] = fds[0];
        slot_free[slot] = SLOT_IN_USE;
        slot_state[slot] = AWAIT_VERSION;
        begin_field(slot, 0);
        watch_descriptor(fds[0]);
        return Fd(fds[1]);
    }
    // One pass in which every client in master_set counts as readable.
    void pass(const step_table &steps)
    {
        read_set = master_set;
        serve_slots(steps);
    }
};

// Each slot's handshake deadline runs from its own start; a relaying slot
// has none.
TEST_F(SocksPass, OverdueHandshakesAreClosedAndTunnelsKept)
{
    Fd early = occupy(0);
    start_handshake_clock(0, 3600);
    Fd late = occupy(1);
    start_handshake_clock(1, 7200);
    Fd relaying = occupy(2);
    start_handshake_clock(2, 0);
    int proxy_ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, proxy_ends), 0);
    Fd proxy_peer(proxy_ends[1]);
    proxy_fd[2] = proxy_ends[0];
    slot_state[2] = RELAYING;

    close_overdue_handshakes();
    EXPECT_EQ(slot_free[0], SLOT_IN_USE);
    start_handshake_clock(0, 0);
    close_overdue_handshakes();
    EXPECT_EQ(slot_state[0], CLOSED);
    EXPECT_EQ(slot_free[0], SLOT_FREE);
    EXPECT_TRUE(wait_for_close(early.get(), 1s));
    EXPECT_EQ(slot_free[1], SLOT_IN_USE);
    start_handshake_clock(1, 0);
    close_overdue_handshakes();
    EXPECT_EQ(slot_free[1], SLOT_FREE);
    EXPECT_EQ(slot_state[2], RELAYING);
    EXPECT_EQ(slot_free[2], SLOT_IN_USE);
}

TEST_F(SocksPass, AcceptTakesTheLowestFreeSlot)
{
    int port = 0;
    Fd listener = listen_tcp_loopback(&port);
    listen_fd = listener.get();
    Fd zero = occupy(0);
    Fd two = occupy(2);
    Fd client = connect_tcp("127.0.0.1", port);
    testing::internal::CaptureStdout();
    accept_client();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(slot_free[1], SLOT_IN_USE);
    EXPECT_EQ(slot_state[1], AWAIT_VERSION);
    EXPECT_TRUE(FD_ISSET(client_fd[1], &master_set));
    EXPECT_EQ(slot_free[3], SLOT_FREE);
    EXPECT_EQ(printed.rfind("Connection request from 127.0.0.1, port ", 0), 0u) << printed;
}

// A greeting and request that arrived in one segment still take one step
// per pass; the slot's state after each pass is checked.
TEST_F(SocksPass, StepsAdvanceOnePerPass)
{
    struct Case {
        const char *label;
        const step_table &steps;
        std::string sent;
        std::vector<int> states;  // after each pass
    } cases[] = {
        {"SOCKS 5", socks5::steps,
         socks5_greeting({1, 0}) + bytes({5, 7, 0, 1}),
         {socks5::AWAIT_NMETHODS, socks5::AWAIT_METHODS, AWAIT_REQUEST, CLOSED}},
        // Header, name length, then name and port; the tunnel then fails
        // since no proxy listens.
        {"SOCKS 5 domain name", socks5::steps,
         socks5_greeting({0}) + socks5_domain("abc", 80),
         {socks5::AWAIT_NMETHODS, socks5::AWAIT_METHODS, AWAIT_REQUEST, AWAIT_REQUEST, AWAIT_REQUEST, CLOSED}},
        {"SOCKS 4", socks4::steps, socks4_request(2, 80, {1, 2, 3, 4}, "user"),
         {socks4::AWAIT_COMMAND, AWAIT_REQUEST, AWAIT_REQUEST, CLOSED}},
    };
    std::string no_proxy = std::to_string(free_tcp_port());
    proxy_host = "127.0.0.1";
    proxy_port = no_proxy.c_str();
    tunnel_proxy = proxy_named(proxy_host, proxy_port);
    testing::internal::CaptureStdout();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Fd peer = occupy(3);
        ASSERT_TRUE(send_all(peer.get(), c.sent));
        for (size_t i = 0; i < c.states.size(); ++i) {
            pass(c.steps);
            EXPECT_EQ(slot_state[3], c.states[i]) << "after pass " << i + 1;
        }
        EXPECT_EQ(slot_free[3], SLOT_FREE);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect_host_to_proxy: ERROR\n");
}

}  // namespace
