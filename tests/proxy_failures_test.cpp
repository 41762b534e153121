// One client's broken or refused CONNECT exchange, against every tool that
// speaks to the proxy: a tool that serves many clients ends that client's
// connection only (the first client's tunnel stays up, a third client is
// served afterwards) and prints what it printed for the failure; tovrel-inetd,
// one process per connection, ends that process with status 1 and what it
// printed on descriptor 1.
#include "relay_checks.h"
#include "soak_support.h"

#include <gtest/gtest.h>

using namespace soak;
using namespace std::chrono_literals;

namespace {

const std::string OVERRUN = "wait_for_crlf: BUFFER OVERRUN!\n";
const std::string REFUSAL_PAGE = "Content-Type: text/plain\r\n\r\nno way\n";

struct FailureCase {
    const char *label;
    ProxyScript script;
    // What the tool prints for this client's failure.
    std::string printed;
    bool refusal = false;
};

std::vector<FailureCase> failure_cases()
{
    ProxyScript too_long;
    too_long.read_request().send(reply_line_of_length("HTTP/1.0 200 ", LONGEST_REPLY_LINE + 1)).hold_open();
    return {
        {"refusal", ProxyScript::refuse("403", "no way\n"), "HTTP/1.1 403\n" + REFUSAL_PAGE, true},
        {"closed before any byte", ProxyScript::reply_then_close(""), OVERRUN},
        {"closed inside the status line", ProxyScript::reply_then_close("HTTP/1.0 20"), OVERRUN},
        {"closed before the empty line", ProxyScript::reply_then_close("HTTP/1.0 200 OK\r\n"), OVERRUN},
        {"lines ending in LF alone, closed before the empty line",
         ProxyScript::reply_then_close("HTTP/1.0 200 OK\nVia: 1.0 fake\n"), OVERRUN},
        // Held open after it, so that only the line's length can end it.
        {"line one byte too long", too_long, OVERRUN},
        {"status line without a space", ProxyScript::reply_then_close("HTTP/1.0\r\n\r\n"),
         "parse_http_return_code: bad proxy response.\n"},
        {"reset", ProxyScript::reset_after_request(), OVERRUN},
    };
}

// The failing client's side of the exchange: for a SOCKS server its request
// and the refusal it must get (REP 2 for a refusal, 1 for a broken tunnel;
// SOCKS 4 rejects both with 5B); for tovrel nothing.
void expect_refused_request(const std::string &tool, int fd, int target_port, bool refusal)
{
    if (tool == SOCKS5) {
        std::string reply = socks5_connect(fd, socks5_ipv4_request(target_port));
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], refusal ? 2 : 1);
    } else if (tool == SOCKS4) {
        std::string reply = socks4_connect(fd, socks4_ipv4_request(target_port));
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(static_cast<unsigned char>(reply[1]), 0x5b);
    }
}

// tovrel-inetd: the process of the failing connection alone.
void expect_inetd_failure(const FailureCase &c)
{
    FakeProxy proxy({c.script});
    ChildProcess p({tool_path(INETD), "127.0.0.1", "22", "127.0.0.1", proxy.port_text()});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.out(), c.printed);
    EXPECT_EQ(p.err(), c.refusal ? "tovrel-inetd: the proxy refused CONNECT 127.0.0.1:22: HTTP/1.1 403\n"
                                 : "tovrel-inetd: the proxy's reply is broken or late for CONNECT 127.0.0.1:22: "
                                   "no valid reply\n");
}

class ProxyFailures : public testing::TestWithParam<std::string> {};

TEST_P(ProxyFailures, OneClientsFailureEndsThatConnectionOnly)
{
    const std::string tool = GetParam();
    for (const FailureCase &c : failure_cases()) {
        SCOPED_TRACE(c.label);
        if (tool == INETD) {
            expect_inetd_failure(c);
            continue;
        }
        EchoServer echo;
        FakeProxy proxy({ProxyScript::accept(), c.script, ProxyScript::accept()});
        std::unique_ptr<RelayTool> relay = tool_row(tool).start(proxy.port(), echo.port());
        ASSERT_TRUE(relay);
        ChildProcess &p = *relay->process();
        std::string error;

        Fd first = relay->open_stream(&error);
        ASSERT_TRUE(first.valid()) << error;
        expect_echo(first.get(), "first", 10s);
        Fd second = relay->connect_raw();
        expect_refused_request(tool, second.get(), echo.port(), c.refusal);
        EXPECT_TRUE(wait_for_close(second.get()));
        expect_echo(first.get(), "still there", 10s);
        Fd third = relay->open_stream(&error);
        ASSERT_TRUE(third.valid()) << error;
        expect_echo(third.get(), "third", 10s);
        EXPECT_TRUE(p.running());
        // ENTER ends the tool; its output, buffered until then for the SOCKS
        // servers, is whole.
        p.write_stdin("\n");
        EXPECT_EQ(p.wait_exit(10s), 0);
        const std::string after = tool == TOVREL ? "End of connection\n" : "connect_host_to_proxy: ERROR\n";
        EXPECT_NE(p.out().find(c.printed + after), std::string::npos) << p.out();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ProxyFailures, testing::Values(TOVREL, SOCKS5, SOCKS4, INETD),
                         [](const testing::TestParamInfo<std::string> &row) { return test_name_part(row.param); });

}  // namespace
