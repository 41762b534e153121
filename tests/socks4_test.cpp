// tovrel-socks4server as a process: the request forms, SOCKS 4a and the
// rejections against the recording fake proxy, refusals, and a SOCKS 4 and
// a SOCKS 5 client on one server at once with real curl.
#include "fake_proxy.h"
#include "servers.h"
#include "socks_support.h"

using namespace sockstest;

namespace {

// SOCKS 4 and 4a requests; every reply is the 8-byte SOCKS 4 one.
std::vector<SocksCase> socks4_cases()
{
    return {
        {"IPv4 with a user id", socks4_request(1, 80, {192, 168, 1, 2}, "bob"), socks4_reply(0x5a, 80, {192, 168, 1, 2}),
         "192.168.1.2:80", false},
        {"empty user id", socks4_request(1, 443, {10, 0, 0, 5}, ""), socks4_reply(0x5a, 443, {10, 0, 0, 5}),
         "10.0.0.5:443", false},
        {"user id of 255 bytes", socks4_request(1, 0xffff, {10, 1, 2, 3}, std::string(255, 'u')),
         socks4_reply(0x5a, 0xffff, {10, 1, 2, 3}), "10.1.2.3:65535", false},
        {"user id over 255 bytes", socks4_request(1, 80, {10, 1, 2, 3}, std::string(256, 'u')),
         socks4_reply(0x5b, 80, {10, 1, 2, 3}), "", true},
        {"SOCKS 4a user id over 255 bytes", socks4a_request(80, std::string(256, 'u'), "example.org"),
         socks4_reply(0x5b, 80, {0, 0, 0, 1}), "", true},
        {"SOCKS 4a host name", socks4a_request(8080, "alice", "example.org"), socks4_reply(0x5a, 8080, {0, 0, 0, 1}),
         "example.org:8080", false},
        {"SOCKS 4a name of 255 bytes is read whole", socks4a_request(80, "", std::string(255, 'h')),
         socks4_reply(0x5b, 80, {0, 0, 0, 1}), "", true, "connect_host_to_proxy: ERROR\n"},
        {"SOCKS 4a name over 255 bytes", socks4a_request(80, "", std::string(256, 'h')),
         socks4_reply(0x5b, 80, {0, 0, 0, 1}), "", true},
        // A name the proxy would not receive as it was sent: refused before
        // any proxy is asked.
        {"SOCKS 4a name with a colon and a port", socks4a_request(80, "", "example.test:22"),
         socks4_reply(0x5b, 80, {0, 0, 0, 1}), "", true},
        {"SOCKS 4a IPv6 text", socks4a_request(80, "", "2001:db8::1"), socks4_reply(0x5b, 80, {0, 0, 0, 1}), "", true},
        {"SOCKS 4a name with CR LF", socks4a_request(80, "", "evil\r\nX-Injected"),
         socks4_reply(0x5b, 80, {0, 0, 0, 1}), "", true, "connect_host_to_proxy: ERROR\n"},
        {"address 0.0.0.0 is not SOCKS 4a", socks4_request(1, 21, {0, 0, 0, 0}, "x"), socks4_reply(0x5a, 21, {0, 0, 0, 0}),
         "0.0.0.0:21", false},
        {"BIND", socks4_request(2, 21, {10, 0, 0, 1}, "bob"), socks4_reply(0x5b, 21, {10, 0, 0, 1}), "", true},
        {"BIND in the SOCKS 4a form", socks4a_request(21, "bob", "example.org", 2), socks4_reply(0x5b, 21, {0, 0, 0, 1}),
         "", true},
        {"a SOCKS 5 client", socks5_greeting({0}), bytes({5, 1, 0, 0}), "", true, "invalid client protocol version (5)\n"},
    };
}

class Socks4Steps : public testing::TestWithParam<SocksCase> {};

TEST_P(Socks4Steps, RepliesAndRequestsTheProxy)
{
    expect_socks_case(SOCKS4_SERVER, GetParam(), 20s);
}

INSTANTIATE_TEST_SUITE_P(Cases, Socks4Steps, testing::ValuesIn(socks4_cases()), socks_case_name);

// Nothing after the user id's or host name's zero byte is taken as part of
// the request: bytes sent with it reach the remote.
TEST(Socks4Relay, DataRightAfterTheRequestGoesThroughTheTunnel)
{
    EchoServer echo;
    FakeProxy proxy;
    SocksServer server(SOCKS4_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    struct Case {
        const char *label;
        std::string request;
        std::string reply;
    } cases[] = {
        {"SOCKS 4", socks4_request(1, echo.port(), {127, 0, 0, 1}, "user"),
         socks4_reply(0x5a, echo.port(), {127, 0, 0, 1})},
        {"SOCKS 4a", socks4a_request(echo.port(), "user", "localhost"), socks4_reply(0x5a, echo.port(), {0, 0, 0, 1})},
    };
    for (const Case &c : cases) {
        for (bool one_at_a_time : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + ", " + delivery_name(one_at_a_time));
            Fd client = server.connect();
            ASSERT_TRUE(deliver(client.get(), c.request + std::string("early\0bytes", 11), one_at_a_time));
            EXPECT_EQ(read_exactly(client.get(), 8 + 11, 10s), c.reply + std::string("early\0bytes", 11));
        }
    }
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(server.process->err(), "");
}

// A refused or failed tunnel is answered 5B, never 5A, and the server goes
// on serving others.
TEST(Socks4Failures, RefusedAndBrokenTunnelsAreRejected)
{
    EchoServer echo;
    ProxyScript broken;
    broken.read_request().send("HTTP/1.0\r\n\r\n").close();
    FakeProxy proxy({ProxyScript::accept(), ProxyScript::refuse("403"), ProxyScript::refuse("502"), broken,
                     ProxyScript::accept()});
    SocksServer server(SOCKS4_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    std::string request = socks4_request(1, echo.port(), {127, 0, 0, 1}, "");
    std::string granted = socks4_reply(0x5a, echo.port(), {127, 0, 0, 1});
    std::string rejected = socks4_reply(0x5b, echo.port(), {127, 0, 0, 1});

    Fd first = server.connect();
    ASSERT_TRUE(send_all(first.get(), request));
    ASSERT_EQ(read_exactly(first.get(), 8, 10s), granted);
    for (const char *label : {"403", "502", "status line without a space"}) {
        SCOPED_TRACE(label);
        Fd failing = server.connect();
        ASSERT_TRUE(send_all(failing.get(), request));
        EXPECT_EQ(read_exactly(failing.get(), 8, 10s), rejected);
        EXPECT_TRUE(wait_for_close(failing.get()));
        expect_echo(first.get(), "still there", 10s);
    }
    Fd last = server.connect();
    ASSERT_TRUE(send_all(last.get(), request));
    EXPECT_EQ(read_exactly(last.get(), 8, 10s), granted);
    expect_echo(last.get(), "last", 10s);
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(server.process->count_out("connect_host_to_proxy: ERROR\n"), 3u);
    EXPECT_NE(server.out().find("HTTP/1.1 403\n"), std::string::npos);
    EXPECT_NE(server.out().find("parse_http_return_code: bad proxy response.\n"), std::string::npos);
}

// A client that ends in the middle of its user id or host name is closed
// without a tunnel being attempted.
TEST(Socks4Failures, ClientEndingInsideTheRequestIsClosedSilently)
{
    FakeProxy proxy({accept_and_hold()});
    SocksServer server(SOCKS4_SERVER, proxy.port());
    ASSERT_TRUE(server.process);
    for (const std::string &part : {socks4_request(1, 80, {10, 0, 0, 1}, "bob").substr(0, 10),
                                    socks4a_request(80, "bob", "example.org").substr(0, 16)}) {
        Fd client = server.connect();
        ASSERT_TRUE(send_all(client.get(), part));
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_TRUE(wait_for_close(client.get()));
        EXPECT_EQ(read_until_eof(client.get(), 1s), "");
    }
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(proxy.connections(), 0u);
    EXPECT_EQ(server.process->err(), "");
}

// On either server, a client of the other version is turned away with the
// version line while a client of the server's own version fetches its file.
class SocksMixedClients : public testing::TestWithParam<const char *> {};

TEST_P(SocksMixedClients, OtherVersionIsTurnedAwayWhileOwnIsServed)
{
    ASSERT_NE(find_program("curl"), "") << "curl is not installed (Debian package curl)";
    std::string name = GetParam();
    bool socks4_server = name == SOCKS4_SERVER;
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    std::string body = random_bytes(2 << 20, 21);
    HttpServer http(body);
    SocksServer server(name, proxy->port());
    ASSERT_TRUE(server.process);
    TempDir dir;
    std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/file";
    CurlFetch own(socks4_server ? "--socks4" : "--socks5", server.address(), url, dir.file("own"));
    CurlFetch other(socks4_server ? "--socks5" : "--socks4", server.address(), url, dir.file("other"));
    EXPECT_EQ(own.wait(), 0) << own.process->err();
    EXPECT_NE(other.wait(), 0);
    EXPECT_EQ(checksum(file_content(own.output)), checksum(body));
    EXPECT_EQ(server.quit(), 0);
    EXPECT_NE(server.out().find(std::string("invalid client protocol version (") + (socks4_server ? "5" : "4") + ")\n"),
              std::string::npos)
        << server.out();
    // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
    EXPECT_EQ(server.process->count_out("Bidirectional connection stablished\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SocksMixedClients, testing::Values("tovrel-socks4server", "tovrel-socks5server"),
                         [](const testing::TestParamInfo<const char *> &param_info) {
                             return std::string(param_info.param).find('4') != std::string::npos ? "socks4server"
                                                                                           : "socks5server";
                         });

}  // namespace
