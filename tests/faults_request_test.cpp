// The CONNECT request cannot be split or extended from any input: through
// every entry point (SOCKS 5 names, SOCKS 4a names, the command-line hosts
// and ports of tovrel and tovrel-inetd, the DNS server argument of
// tovrel-dns) each hostile text either never reaches the proxy or reaches it
// as exactly the request line, its Host line and the empty line; the fake
// proxy records the exact bytes.
#include "soak_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace soak;
using namespace std::chrono_literals;

namespace {

std::string request_for(const std::string &host, const std::string &port)
{
    return connect_request_for(host + ":" + port);
}

// A host text and what the proxy must receive for it: the exact request, or
// nothing at all.
struct HostCase {
    const char *label;
    std::string host;
    std::string passed_as;  // the host text the proxy sees; empty: refused
};

const std::vector<HostCase> &host_cases()
{
    static const std::vector<HostCase> cases = {
        {"plain name", "example.com", "example.com"},
        {"CR LF and a header", "evil.example\r\nProxy-Authorization: Basic eA==", ""},
        {"CR LF CR LF and a second request", "a\r\n\r\nCONNECT b:22 HTTP/1.1", ""},
        {"LF alone", "evil.example\nX: 1", ""},
        {"CR alone", "evil.example\rX: 1", ""},
        {"blank and a second target", "a.example:443 HTTP/1.1 b.example", ""},
        {"tab", "a.example\tb", ""},
        {"other control byte", "a.example\x01", ""},
        {"DEL", "a.example\x7f", ""},
        {"format directives pass literally", "%s%n%x.example", "%s%n%x.example"},
        {"longest that fits with port 80", std::string(231, 'h'), std::string(231, 'h')},
        {"one too long with port 80", std::string(232, 'h'), ""},
    };
    return cases;
}

class ProxyRecorder {
public:
    ProxyRecorder() : proxy_({refusal()}) {}
    FakeProxy &proxy() { return proxy_; }
    // Every case gets a refusal: only the request bytes matter here.
    static ProxyScript refusal() { return ProxyScript::refuse("403", "no\n"); }

private:
    FakeProxy proxy_;
};

// SOCKS 5: the name as ATYP 3 with port 80, after the greeting.
TEST(RequestIntegrity, Socks5NamesPassWholeOrNotAtAll)
{
    FakeProxy proxy({ProxyRecorder::refusal()});
    auto tool = tool_row("tovrel-socks5server").start(proxy.port(), 80);
    ASSERT_TRUE(tool);
    size_t expected_requests = 0;
    for (const HostCase &c : host_cases()) {
        SCOPED_TRACE(c.label);
        if (c.host.size() > 255)
            continue;
        Fd fd = tool->connect_raw();
        std::string request = bytes_of({5, 1, 0, 3, static_cast<int>(c.host.size())}) + c.host + bytes_of({0, 80});
        std::string reply = socks5_connect(fd.get(), request);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_NE(reply[1], 0) << "a tunnel reported for a refused request";
        if (!c.passed_as.empty()) {
            ++expected_requests;
            ASSERT_TRUE(proxy.wait_for_requests(expected_requests));
            EXPECT_EQ(proxy.requests().back(), request_for(c.passed_as, "80"));
        }
        EXPECT_TRUE(wait_for_close(fd.get(), 10s));
    }
    // A zero byte cannot travel in the host text, and a colon would move
    // part of the name into the port: neither name reaches the proxy.
    for (const std::string &name : {std::string("exa\0mple.com", 12), std::string("example.com:22")}) {
        Fd fd = tool->connect_raw();
        std::string request = bytes_of({5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes_of({1, 187});
        EXPECT_EQ(socks5_connect(fd.get(), request), bytes_of({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(wait_for_close(fd.get(), 10s));
    }
    EXPECT_EQ(proxy.connections(), expected_requests);
    EXPECT_TRUE(tool->process()->running());
}

// SOCKS 4a: DSTIP 0.0.0.9, a user id, then the name up to its zero byte.
TEST(RequestIntegrity, Socks4aNamesPassWholeOrNotAtAll)
{
    FakeProxy proxy({ProxyRecorder::refusal()});
    auto tool = tool_row("tovrel-socks4server").start(proxy.port(), 80);
    ASSERT_TRUE(tool);
    size_t expected_requests = 0;
    for (const HostCase &c : host_cases()) {
        SCOPED_TRACE(c.label);
        Fd fd = tool->connect_raw();
        std::string request = bytes_of({4, 1, 0, 80, 0, 0, 0, 9}) + "user" + '\0' + c.host + '\0';
        std::string reply = socks4_connect(fd.get(), request);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[1], 0x5b);
        if (!c.passed_as.empty()) {
            ++expected_requests;
            ASSERT_TRUE(proxy.wait_for_requests(expected_requests));
            EXPECT_EQ(proxy.requests().back(), request_for(c.passed_as, "80"));
        }
        EXPECT_TRUE(wait_for_close(fd.get(), 10s));
    }
    EXPECT_EQ(proxy.requests().size(), expected_requests);
    EXPECT_TRUE(tool->process()->running());
}

// tovrel and tovrel-inetd take remote_host and remote_port from the command
// line; a hostile text ends the start-up before any connection to the proxy.
struct CommandLineTool {
    const char *name;
    // The arguments for remote host and port through the proxy on proxy_port.
    std::vector<std::string> (*arguments)(const std::string &host, const std::string &port, int proxy_port);
};

const CommandLineTool COMMAND_LINE_TOOLS[] = {
    {"tovrel",
     [](const std::string &host, const std::string &port, int proxy_port) {
         return std::vector<std::string>{host, port, "127.0.0.1", std::to_string(proxy_port),
                                         std::to_string(free_tcp_port())};
     }},
    {"tovrel-inetd",
     [](const std::string &host, const std::string &port, int proxy_port) {
         return std::vector<std::string>{host, port, "127.0.0.1", std::to_string(proxy_port)};
     }},
};

TEST(RequestIntegrity, CommandLineHostsAndPortsPassWholeOrEndTheStartUp)
{
    for (const CommandLineTool &tool : COMMAND_LINE_TOOLS) {
        SCOPED_TRACE(tool.name);
        FakeProxy proxy({ProxyRecorder::refusal()});
        size_t expected_requests = 0;
        std::vector<std::pair<std::string, std::string>> texts;
        for (const HostCase &c : host_cases())
            texts.emplace_back(c.host, "80");
        // The port text is inserted as it is too.
        texts.emplace_back("example.com", "80\r\nX-Injected: 1");
        texts.emplace_back("example.com", "80 HTTP/1.0");
        for (size_t i = 0; i < texts.size(); ++i) {
            const auto &[host, port] = texts[i];
            bool refused = i < host_cases().size() ? host_cases()[i].passed_as.empty() : true;
            SCOPED_TRACE(i < host_cases().size() ? host_cases()[i].label : port.c_str());
            std::vector<std::string> argv = tool.arguments(host, port, proxy.port());
            argv.insert(argv.begin(), tool_path(tool.name));
            ChildProcess p(argv);
            if (refused) {
                EXPECT_EQ(p.wait_exit(10s), 1);
                EXPECT_NE(p.err().find("must not contain CR or LF"), std::string::npos) << p.err();
                EXPECT_EQ(proxy.connections(), expected_requests) << "the tool reached the proxy";
                continue;
            }
            ++expected_requests;
            if (std::string(tool.name) == "tovrel") {
                // tovrel asks the proxy only for a client, and closes the
                // client once the proxy refuses.
                ASSERT_TRUE(wait_for_tcp_listen(std::stoi(argv[5]), START_WAIT));
                Fd client = connect_tcp("127.0.0.1", std::stoi(argv[5]));
                EXPECT_TRUE(wait_for_close(client.get(), 10s));
            }
            ASSERT_TRUE(proxy.wait_for_requests(expected_requests));
            EXPECT_EQ(proxy.requests().back(), request_for(host, port));
            p.kill_now();
        }
        EXPECT_EQ(proxy.requests().size(), expected_requests);
    }
}

// tovrel-dns puts its dns_server argument into every request; a hostile one
// ends the start-up before port 53 is bound (so this needs no root).
TEST(RequestIntegrity, DnsServerArgumentThatCouldSplitTheRequestEndsTheStartUp)
{
    for (const HostCase &c : host_cases()) {
        if (!c.passed_as.empty())
            continue;
        SCOPED_TRACE(c.label);
        FakeProxy proxy({ProxyRecorder::refusal()});
        ChildProcess p({tool_path("tovrel-dns"), c.host, "127.0.0.1", proxy.port_text()});
        EXPECT_EQ(p.wait_exit(10s), 1);
        EXPECT_NE(p.err().find("dns_server must not contain CR or LF"), std::string::npos) << p.err();
        // "Binded" is the tools' own wording of the listener line, kept on purpose.
        EXPECT_EQ(p.out().find("Binded"), std::string::npos);
        EXPECT_EQ(proxy.connections(), 0u);
    }
}

}  // namespace
