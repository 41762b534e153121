// tovrel-dns as a process: its texts, queries over UDP and TCP through real
// tinyproxy and Apache httpd to a real dnsmasq, the exact bytes on the tunnel and back
// through a scripted server, messages up to the largest size, answers in
// pieces and cut short, pipelined and split TCP queries, the slot rules, and
// failures that get SERVFAIL and end one query only.
#include "dns_fixture.h"

#include "listener.h"

#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace testsupport;
using namespace dnstest;
using namespace std::chrono_literals;

namespace {

const std::string USAGE = "Usage: tovrel-dns dns_server proxy_host proxy_port\n\n";
// "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
const std::string TUNNEL_OPENED = "Bidirectional connection stablished\n";
const std::string TUNNEL_FAILED = "connect_host_to_proxy: ERROR\n";
const std::string NO_SLOT = "There are no connections available at this time\n";
const std::string CUT_SHORT = "read: the tunnel ended before the whole answer\n";

// Waits until the relay has read everything the client sent on fd and is
// back in the select of its loop, so that the pass that read the bytes has
// ended. Returns false when that has not happened within the timeout.
bool wait_until_relay_took_everything(const ChildProcess &relay, int fd, milliseconds timeout = 10s)
{
    sockaddr_in client{};
    socklen_t length = sizeof client;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&client), &length) < 0)
        return false;
    // The relay's end of the connection as its network namespace lists it:
    // local port 53 and the client's port in hexadecimal, then the state
    // and the bytes queued to send and not yet read.
    char client_port[8];
    snprintf(client_port, sizeof client_port, "%04X", ntohs(client.sin_port));
    const std::regex relay_end(":0035 [0-9A-F]{8}:" + std::string(client_port) +
                               " [0-9A-F]{2} [0-9A-F]{8}:([0-9A-F]{8})");
    const std::string proc = "/proc/" + std::to_string(relay.pid());
    auto read_proc = [&](const char *name) {
        std::ifstream file(proc + name);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Unread bytes first, the wait second: a select seen after the
        // bytes were taken is the wait after the pass that took them.
        std::smatch unread;
        std::string table = read_proc("/net/tcp");
        if (std::regex_search(table, unread, relay_end) && std::stoul(unread[1].str(), nullptr, 16) == 0) {
            std::istringstream syscall(read_proc("/syscall"));
            long number = -1;
            if ((syscall >> number) && (number == SYS_pselect6 || number == SYS_select))
                return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::string udp_line(const std::string &address, int port)
{
    return "UDP request from " + address + ", port " + std::to_string(port) + "\n";
}

std::string local_port_text(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return std::to_string(ntohs(a.sin_port));
}

// An answer of the given size for a query: its id, then filler, TCP form.
ScriptedAnswer sized_answer(const std::string &query, size_t size)
{
    return ScriptedAnswer{{tcp_form(filler_message(message_id(query), size, static_cast<uint32_t>(size)))}, 0ms, false};
}

// The size dig reports for the answer it took, or -1.
int received_size(const std::string &dig_output)
{
    std::smatch size;
    if (!std::regex_search(dig_output, size, std::regex(R"(MSG SIZE\s+rcvd: (\d+))")))
        return -1;
    return std::stoi(size[1]);
}

bool truncation_flag_shown(const std::string &dig_output)
{
    return std::regex_search(dig_output, std::regex(R"(flags:[a-z ]*\btc\b)"));
}

// A query of 38 bytes without an OPT record: the classic 512-byte limit.
std::string query_of_38_bytes(uint16_t id)
{
    return dns_query(id, "amplified-query.test", TYPE_TXT);
}

TEST(DnsRelayCommandLine, WrongArgumentCountPrintsBannerAndUsage)
{
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"a", "b"}, {"a", "b", "c", "d"}}) {
        args.insert(args.begin(), tool_path("tovrel-dns"));
        ChildProcess p(args);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), expected_banner("tovrel-dns") + USAGE);
        EXPECT_EQ(p.err(), "");
    }
}

TEST(DnsRelayCommandLine, RefusesServerTextThatCouldSplitTheRequest)
{
    for (const std::string &server : {std::string("evil\r\nX-Injected: 1"), std::string("a\nb"), std::string(232, 'h')}) {
        ChildProcess p({tool_path("tovrel-dns"), server, "127.0.0.1", "3128"});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), expected_banner("tovrel-dns"));
        EXPECT_NE(p.err().find("dns_server must not contain CR or LF"), std::string::npos) << p.err();
    }
}

// Every test below runs tovrel-dns on port 53 of a network namespace of its
// own, with its DNS server in a second one.
class DnsRelay : public RelayFixture {};

TEST_F(DnsRelay, StartUpLinesAndStandardInputEndsTheTool)
{
    {
        std::string error;
        auto relay = start_relay(SCRIPTED_ADDRESS, free_tcp_port(), &error);
        ASSERT_TRUE(relay) << error;
        ASSERT_TRUE(relay->write_stdin("\n"));
        EXPECT_EQ(relay->wait_exit(), 0);
        EXPECT_EQ(relay->out(), expected_banner("tovrel-dns") + relay_start_lines());
        EXPECT_EQ(relay->err(), "");
    }
    // End of file on standard input ends it too, in its first pass.
    ChildOptions at_eof;
    at_eof.stdin_at_eof = true;
    ChildProcess p({tool_path("tovrel-dns"), SCRIPTED_ADDRESS, "127.0.0.1", "3128"}, at_eof);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), expected_banner("tovrel-dns") + relay_start_lines());
}

TEST_F(DnsRelay, Port53HeldByAnotherSocketEndsTheStartUp)
{
    struct Case {
        int type;
        std::string out_after_banner;
    } cases[] = {
        {SOCK_STREAM, ""},
        // The TCP listener comes first and stands; the UDP bind fails.
        // "Binded" is the tools' own wording, kept on purpose: scripts reading the output match it.
        {SOCK_DGRAM, "TCP port 53 Binded & Listening\n"},
    };
    for (const Case &c : cases) {
        Fd holder(socket(AF_INET, c.type, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(listen(holder.get(), 1), 0);
        }
        ChildProcess p({tool_path("tovrel-dns"), SCRIPTED_ADDRESS, "127.0.0.1", "3128"});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), expected_banner("tovrel-dns") + c.out_after_banner);
        EXPECT_EQ(p.err(), "bind: Address already in use\n");
    }
}

TEST_F(DnsRelay, DigResolvesOverUdpAndTcpThroughTinyproxyAndDnsmasq)
{
    start_real_parts();
    if (HasFatalFailure())
        return;

    std::string udp = run_dig({"+notcp", ALPHA_NAME});
    EXPECT_NE(udp.find("status: NOERROR"), std::string::npos) << udp;
    EXPECT_TRUE(std::regex_search(udp, std::regex(std::string(ALPHA_NAME) + R"(\.\s+\d+\s+IN\s+A\s+)" + ALPHA_ADDRESS)))
        << udp;
    std::string tcp = run_dig({"+tcp", BETA_NAME});
    EXPECT_TRUE(std::regex_search(tcp, std::regex(std::string(BETA_NAME) + R"(\.\s+\d+\s+IN\s+A\s+)" + BETA_ADDRESS)))
        << tcp;

    // The TXT answer of about 2 KB comes whole over TCP.
    std::string big = run_dig({"+tcp", BIG_TXT_NAME, "TXT"});
    EXPECT_GT(received_size(big), 1500) << big;
    EXPECT_FALSE(truncation_flag_shown(big)) << big;
    for (int i = 0; i < BIG_TXT_STRINGS; ++i)
        EXPECT_NE(big.find(big_txt_string(i)), std::string::npos) << "string " << i;

    // Several queries on one kept-open connection, each answered; the
    // server's own NXDOMAIN passes unchanged.
    size_t accepted_before = relay_->count_out("TCP request from 127.0.0.1");
    std::string kept = run_dig({"+tcp", "+keepopen", ALPHA_NAME, "nothere.test", GAMMA_NAME});
    EXPECT_TRUE(std::regex_search(kept, std::regex(std::string(ALPHA_NAME) + R"(\.\s+\d+\s+IN\s+A\s+)" + ALPHA_ADDRESS)))
        << kept;
    EXPECT_TRUE(std::regex_search(kept, std::regex(std::string(GAMMA_NAME) + R"(\.\s+\d+\s+IN\s+A\s+)" + GAMMA_ADDRESS)))
        << kept;
    EXPECT_NE(kept.find("status: NXDOMAIN"), std::string::npos) << kept;

    // A tunnel per query: 1 over UDP, 5 over TCP on 3 connections.
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, 6)) << relay_->out();
    EXPECT_EQ(relay_->count_out(TUNNEL_OPENED), 6u);
    EXPECT_EQ(relay_->count_out("UDP request from 127.0.0.1, port "), 1u);
    EXPECT_EQ(relay_->count_out("TCP request from 127.0.0.1, port "), accepted_before + 1);
    EXPECT_EQ(accepted_before, 2u);
    EXPECT_EQ(relay_->err(), "");
}

// Apache httpd refuses a CONNECT without a Host line; with it, queries over
// both transports pass.
TEST_F(DnsRelay, DigResolvesOverUdpAndTcpThroughApacheHttpd)
{
    start_real_parts("apache");
    if (HasFatalFailure())
        return;
    for (const char *transport : {"+notcp", "+tcp"}) {
        std::string answer = run_dig({transport, ALPHA_NAME});
        EXPECT_TRUE(
            std::regex_search(answer, std::regex(std::string(ALPHA_NAME) + R"(\.\s+\d+\s+IN\s+A\s+)" + ALPHA_ADDRESS)))
            << transport << "\n" << answer;
    }
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, 2)) << relay_->out();
    EXPECT_EQ(relay_->count_out("HTTP/1.1 "), 0u) << relay_->out();
    EXPECT_EQ(relay_->err(), "");
}

TEST_F(DnsRelay, PipelinedAndSplitTcpQueriesToDnsmasqAreAnsweredInOrder)
{
    start_real_parts();
    if (HasFatalFailure())
        return;
    const std::pair<const char *, const char *> names[] = {
        {ALPHA_NAME, ALPHA_ADDRESS}, {BETA_NAME, BETA_ADDRESS}, {GAMMA_NAME, GAMMA_ADDRESS}};

    // Three queries in one segment, as resolvers with use-vc send them.
    TcpClient client;
    ASSERT_TRUE(client.connected());
    std::string batch;
    for (uint16_t i = 0; i < 3; ++i)
        batch += tcp_form(dns_query(static_cast<uint16_t>(0x100 + i), names[i].first, TYPE_A));
    ASSERT_TRUE(client.send(batch));
    for (uint16_t i = 0; i < 3; ++i) {
        auto answer = client.read_message();
        ASSERT_TRUE(answer) << "answer " << i;
        EXPECT_EQ(message_id(*answer), 0x100 + i);
        EXPECT_EQ(first_a_address(*answer), names[i].second);
    }

    // Two whole queries and the head of a third, then its tail.
    std::string next;
    for (uint16_t i = 0; i < 3; ++i)
        next += tcp_form(dns_query(static_cast<uint16_t>(0x200 + i), names[i].first, TYPE_A));
    size_t cut = next.size() - 7;
    ASSERT_TRUE(client.send(next.substr(0, cut)));
    for (uint16_t i = 0; i < 2; ++i) {
        auto answer = client.read_message();
        ASSERT_TRUE(answer);
        EXPECT_EQ(message_id(*answer), 0x200 + i);
    }
    EXPECT_TRUE(stays_silent(client.fd(), 300ms));
    ASSERT_TRUE(client.send(next.substr(cut)));
    auto last = client.read_message();
    ASSERT_TRUE(last);
    EXPECT_EQ(message_id(*last), 0x202);
    EXPECT_EQ(first_a_address(*last), GAMMA_ADDRESS);
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, 6));
    EXPECT_EQ(relay_->count_out(TUNNEL_OPENED), 6u);
}

TEST_F(DnsRelay, UdpQueriesReachTheTunnelInTcpFormAndAnswersComeBackWhole)
{
    // Query size -> answer size; the largest a datagram can carry included.
    // Each query allows the largest answer (OPT 65535), padded to its size.
    const std::map<size_t, size_t> sizes = {{40, 45}, {300, 512}, {513, 4000}, {4000, 65507}, {65507, 1200}};
    start_scripted([&](const std::string &query) { return sized_answer(query, sizes.at(query.size())); });
    if (HasFatalFailure())
        return;
    // From another loopback address, so that the answer's way is visible.
    UdpClient client("127.0.0.7");
    size_t done = 0;
    for (const auto &[query_size, answer_size] : sizes) {
        SCOPED_TRACE("query of " + std::to_string(query_size) + " bytes");
        std::string query = edns_query(static_cast<uint16_t>(query_size), "a.test", TYPE_A, 65535, query_size);
        ASSERT_EQ(query.size(), query_size);
        ASSERT_TRUE(client.send_to_relay(query));
        auto answer = client.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->bytes, filler_message(static_cast<uint16_t>(query_size), answer_size,
                                                static_cast<uint32_t>(answer_size)));
        EXPECT_EQ(answer->from_address, "127.0.0.1");
        EXPECT_EQ(answer->from_port, 53);
        auto exchanges = server_->wait_for_exchanges(++done);
        ASSERT_EQ(exchanges.size(), done);
        // The prefix is the length, most significant byte first.
        EXPECT_EQ(exchanges.back().received, tcp_form(query));
        EXPECT_EQ(static_cast<unsigned char>(exchanges.back().received[0]), query_size >> 8);
        // The query's tunnel is closed once it is answered.
        EXPECT_TRUE(exchanges.back().closed_after_answer);
    }
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, sizes.size()));
    EXPECT_EQ(relay_->count_out(udp_line("127.0.0.7", client.port())), sizes.size());
    EXPECT_EQ(relay_->count_out(TUNNEL_OPENED), sizes.size());
    for (const std::string &request : proxy_->requests())
        EXPECT_EQ(request, connect_request_for("198.18.0.3:53"));
    EXPECT_EQ(relay_->err(), "");
}

TEST_F(DnsRelay, TcpQueriesPassWithTheClientsPrefixAndAnswersKeepTheServers)
{
    const std::map<size_t, size_t> sizes = {{29, 45}, {510, 513}, {65535, 65535}, {1000, 0}};
    start_scripted([&](const std::string &query) { return sized_answer(query, sizes.at(query.size())); });
    if (HasFatalFailure())
        return;
    TcpClient client;
    ASSERT_TRUE(client.connected());
    size_t done = 0;
    for (const auto &[query_size, answer_size] : sizes) {
        SCOPED_TRACE("query of " + std::to_string(query_size) + " bytes");
        std::string query = filler_message(static_cast<uint16_t>(query_size), query_size, 9);
        ASSERT_TRUE(client.send(tcp_form(query)));
        auto answer = client.read_message();
        ASSERT_TRUE(answer);
        EXPECT_EQ(tcp_form(*answer), tcp_form(filler_message(static_cast<uint16_t>(query_size), answer_size,
                                                              static_cast<uint32_t>(answer_size))));
        auto exchanges = server_->wait_for_exchanges(++done);
        ASSERT_EQ(exchanges.size(), done);
        EXPECT_EQ(exchanges.back().received, tcp_form(query));
        // Closed although the client keeps its connection.
        EXPECT_TRUE(exchanges.back().closed_after_answer);
    }
    EXPECT_TRUE(stays_silent(client.fd(), 200ms));
    EXPECT_EQ(relay_->count_out("TCP request from 127.0.0.1, port " + local_port_text(client.fd()) + "\n"), 1u);
}

TEST_F(DnsRelay, LargestQueryFollowedAtOnceByAnotherIsKeptApart)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    TcpClient client;
    ASSERT_TRUE(client.connected());
    std::string largest = filler_message(0x0a0a, 65535, 3);
    std::string small = dns_query(0x0b0b, ALPHA_NAME, TYPE_A);
    std::string both = tcp_form(largest) + tcp_form(small);
    // Sent while answers come back, so neither side's buffers must hold all.
    std::thread sender([&] { client.send(both); });
    auto first = client.read_message();
    auto second = client.read_message();
    sender.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->size(), 65535u);
    EXPECT_EQ(message_id(*first), 0x0a0a);
    EXPECT_EQ(message_id(*second), 0x0b0b);
    auto exchanges = server_->wait_for_exchanges(2);
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].received, tcp_form(largest));
    EXPECT_EQ(exchanges[1].received, tcp_form(small));
}

TEST_F(DnsRelay, TcpQueryArrivingInPiecesIsRelayedOnceComplete)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    std::string framed = tcp_form(dns_query(0x4242, BETA_NAME, TYPE_A));
    struct Case {
        const char *label;
        std::vector<size_t> cuts;  // where the pieces begin
    } cases[] = {
        {"first prefix byte, second prefix byte, message", {1, 2}},
        {"prefix and half the message, then the rest", {framed.size() / 2}},
        {"one byte at a time", {}},
    };
    size_t done = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.cuts.empty())
            for (size_t i = 1; i < framed.size(); ++i)
                c.cuts.push_back(i);
        c.cuts.push_back(framed.size());
        TcpClient client;
        ASSERT_TRUE(client.connected());
        size_t from = 0;
        for (size_t cut : c.cuts) {
            ASSERT_TRUE(client.send(framed.substr(from, cut - from)));
            from = cut;
            if (from < framed.size() && c.cuts.size() < 5) {
                // Nothing goes out before the query is complete.
                ASSERT_TRUE(wait_until_relay_took_everything(*relay_, client.fd()));
                EXPECT_EQ(server_->connections(), done);
            }
        }
        auto answer = client.read_message();
        ASSERT_TRUE(answer);
        EXPECT_EQ(message_id(*answer), 0x4242);
        auto exchanges = server_->wait_for_exchanges(++done);
        ASSERT_EQ(exchanges.size(), done);
        EXPECT_EQ(exchanges.back().received, framed);
    }
}

TEST_F(DnsRelay, ZeroLengthQueryClosesTheConnectionUnrelayed)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    TcpClient alone;
    ASSERT_TRUE(alone.connected());
    ASSERT_TRUE(alone.send(std::string("\0\0", 2)));
    EXPECT_TRUE(alone.closed_by_relay());

    // Behind an answered query in the same segment.
    TcpClient behind;
    ASSERT_TRUE(behind.connected());
    ASSERT_TRUE(behind.send(tcp_form(dns_query(0x0707, ALPHA_NAME, TYPE_A)) + std::string("\0\0", 2)));
    auto answer = behind.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(message_id(*answer), 0x0707);
    EXPECT_TRUE(behind.closed_by_relay());
    EXPECT_EQ(server_->connections(), 1u);
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, 1));
    EXPECT_EQ(relay_->count_out(TUNNEL_OPENED), 1u);
    EXPECT_EQ(relay_->err(), "");
}

TEST_F(DnsRelay, AnswerArrivingInPiecesIsDeliveredWhole)
{
    start_scripted([](const std::string &query) {
        std::string answer = tcp_form(filler_message(message_id(query), 3000, 11));
        return ScriptedAnswer{{answer.substr(0, 1), answer.substr(1, 1), answer.substr(2, 100), answer.substr(102, 1000),
                               answer.substr(1102)},
                              50ms, false};
    });
    if (HasFatalFailure())
        return;
    std::string expected = filler_message(0x3131, 3000, 11);
    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(edns_query(0x3131, ALPHA_NAME, TYPE_A, 4096)));
    auto datagram = udp.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, expected);

    TcpClient tcp;
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.send(tcp_form(dns_query(0x3131, ALPHA_NAME, TYPE_A))));
    auto message = tcp.read_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, expected);
}

TEST_F(DnsRelay, AnswerCutShortGetsServfailAndTheConnectionStaysOpen)
{
    // The query id chooses how much of the answer the server sends before
    // it ends the stream: 1 = one prefix byte, 2 = prefix and part of the
    // message; any other id gets its whole answer.
    start_scripted([](const std::string &query) {
        std::string whole = tcp_form(filler_message(message_id(query), 100, 5));
        switch (message_id(query)) {
        case 1:
            return ScriptedAnswer{{whole.substr(0, 1)}, 0ms, true};
        case 2:
            return ScriptedAnswer{{whole.substr(0, 52)}, 0ms, true};
        default:
            return ScriptedAnswer{{whole}, 0ms, false};
        }
    });
    if (HasFatalFailure())
        return;
    TcpClient tcp;
    ASSERT_TRUE(tcp.connected());
    for (uint16_t id : std::initializer_list<uint16_t>{1, 2}) {
        SCOPED_TRACE("id " + std::to_string(id));
        std::string query = dns_query(id, ALPHA_NAME, TYPE_A);
        UdpClient udp;
        size_t from = relay_->err().size();
        ASSERT_TRUE(udp.send_to_relay(query));
        ASSERT_TRUE(relay_->wait_for_err(CUT_SHORT, 5s, from));
        auto datagram = udp.receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->bytes, servfail_reply(query));

        ASSERT_TRUE(tcp.send(tcp_form(query)));
        EXPECT_EQ(tcp.read_message(), servfail_reply(query));
    }
    EXPECT_TRUE(relay_->wait_for_err(CUT_SHORT, 5s, 3 * CUT_SHORT.size()));
    EXPECT_EQ(relay_->err(), std::string(CUT_SHORT).append(CUT_SHORT).append(CUT_SHORT).append(CUT_SHORT));
    // The relay goes on serving both ways, the same TCP connection too.
    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(dns_query(9, ALPHA_NAME, TYPE_A)));
    auto datagram = udp.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, filler_message(9, 100, 5));
    ASSERT_TRUE(tcp.send(tcp_form(dns_query(9, ALPHA_NAME, TYPE_A))));
    EXPECT_EQ(tcp.read_message(), filler_message(9, 100, 5));
}

TEST_F(DnsRelay, EmptyDatagramIsIgnoredAndDatagramsTogetherEachGetATunnel)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    UdpClient client;
    ASSERT_TRUE(client.send_to_relay(""));
    for (uint16_t id : std::initializer_list<uint16_t>{21, 22, 23})
        ASSERT_TRUE(client.send_to_relay(dns_query(id, GAMMA_NAME, TYPE_A)));
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto answer = client.receive();
        ASSERT_TRUE(answer) << "answer " << i;
        ids.push_back(message_id(answer->bytes));
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{21, 22, 23}));
    EXPECT_FALSE(client.receive(300ms));
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, 3));
    EXPECT_EQ(relay_->count_out(udp_line("127.0.0.1", client.port())), 3u);
    EXPECT_EQ(server_->connections(), 3u);
    EXPECT_EQ(relay_->err(), "");
}

TEST_F(DnsRelay, NineTcpClientsAtOnceTheTenthWaitsAndUdpIsStillServed)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    std::vector<TcpClient> clients(9);
    for (const TcpClient &c : clients)
        ASSERT_TRUE(c.connected());
    ASSERT_TRUE(wait_for_count(*relay_, "TCP request from ", 9));
    TcpClient tenth;
    ASSERT_TRUE(tenth.connected());  // in the listen queue
    ASSERT_TRUE(tenth.send(tcp_form(dns_query(0x1010, ALPHA_NAME, TYPE_A))));
    // Said once; the listener rests until a slot frees.
    ASSERT_TRUE(wait_for_count(*relay_, NO_SLOT, 1)) << relay_->out();

    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(dns_query(0x2020, ALPHA_NAME, TYPE_A)));
    auto datagram = udp.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(message_id(datagram->bytes), 0x2020);
    // Each of the nine is served while the tenth waits.
    ASSERT_TRUE(clients[8].send(tcp_form(dns_query(0x3030, ALPHA_NAME, TYPE_A))));
    auto served = clients[8].read_message();
    ASSERT_TRUE(served);
    EXPECT_EQ(message_id(*served), 0x3030);
    EXPECT_TRUE(stays_silent(tenth.fd(), 200ms));
    EXPECT_EQ(relay_->count_out("TCP request from "), 9u);
    EXPECT_EQ(relay_->count_out(NO_SLOT), 1u);

    // One leaves: the tenth is taken and its waiting query answered.
    clients[4].close();
    auto answer = tenth.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(message_id(*answer), 0x1010);
    // The answer and the relay's line come by different paths, in no set order.
    const std::string accepted = "TCP request from 127.0.0.1, port " + local_port_text(tenth.fd()) + "\n";
    ASSERT_TRUE(relay_->wait_for_out(accepted)) << relay_->out();
    EXPECT_EQ(relay_->count_out(accepted), 1u);
}

// With the descriptor table one short of a TCP client (room for its own
// socket but not for the tunnel its query takes), the client waits in the
// queue rather than being accepted and its query failing; its query is
// answered once another client releases its descriptor.
TEST_F(DnsRelay, TcpClientWaitsForTheDescriptorOfItsTunnel)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    TcpClient holder;
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(wait_for_count(*relay_, "TCP request from ", 1));
    std::string error;
    ASSERT_TRUE(leave_descriptors(relay_->pid(), DESCRIPTORS_PER_CLIENT_WITHOUT_LOOKUP - 1, &error)) << error;

    TcpClient waiting;
    ASSERT_TRUE(waiting.connected());  // in the listen queue
    ASSERT_TRUE(waiting.send(tcp_form(dns_query(0x4242, GAMMA_NAME, TYPE_A))));
    ASSERT_TRUE(relay_->wait_for_err("accept: Too many open files\n")) << relay_->err();
    holder.close();
    auto answer = waiting.read_message();
    ASSERT_TRUE(answer) << relay_->err();
    EXPECT_EQ(message_id(*answer), 0x4242);
    EXPECT_EQ(relay_->count_out("TCP request from "), 2u);
    EXPECT_EQ(relay_->out().find(TUNNEL_FAILED), std::string::npos) << relay_->out();
    EXPECT_EQ(relay_->err().find("socket:"), std::string::npos) << relay_->err();
}

TEST_F(DnsRelay, ClientResettingItsConnectionClosesItsSlotOnly)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    TcpClient waiting;
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(tcp_form(dns_query(0x5555, BETA_NAME, TYPE_A)).substr(0, 5)));
    for (int round = 0; round < 2; ++round) {
        TcpClient resetting;
        ASSERT_TRUE(resetting.connected());
        ASSERT_TRUE(wait_for_count(*relay_, "TCP request from ", static_cast<size_t>(round + 2)));
        if (round == 1) {
            ASSERT_TRUE(resetting.send(std::string("\0", 1)));  // half a prefix first
        }
        size_t from = relay_->err().size();
        resetting.reset();
        ASSERT_TRUE(relay_->wait_for_err("read: Connection reset by peer\n", 5s, from));
    }
    ASSERT_TRUE(relay_->running());
    ASSERT_TRUE(waiting.send(tcp_form(dns_query(0x5555, BETA_NAME, TYPE_A)).substr(5)));
    auto answer = waiting.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(message_id(*answer), 0x5555);
}

TEST_F(DnsRelay, RefusedOrBrokenTunnelGetsServfailAndTheRelayGoesOn)
{
    struct Case {
        const char *label;
        ProxyScript script;
        std::vector<std::string> printed;  // on standard output, in this order
    };
    const Case cases[] = {
        // The refused reply's page comes between its status and the failure.
        {"refused", ProxyScript::refuse("403", "no DNS for you\n"), {"HTTP/1.1 403\n", "no DNS for you\n" + TUNNEL_FAILED}},
        {"status line without a space", ProxyScript().read_request().send("HTTP/1.0200\r\n\r\n").close(),
         {"parse_http_return_code: bad proxy response.\n" + TUNNEL_FAILED}},
        {"closed in the middle of the reply line", ProxyScript().read_request().send("HTTP/1.0 20").close(),
         {"wait_for_crlf: BUFFER OVERRUN!\n" + TUNNEL_FAILED}},
    };
    // True when each text of printed appears after the one before, from the
    // offset on.
    auto printed_in_order = [&](const Case &c, size_t from) {
        for (const std::string &text : c.printed) {
            from = relay_->out().find(text, from);
            if (from == std::string::npos)
                return false;
            from += text.size();
        }
        return true;
    };
    // Each case fails one UDP query and one TCP query; then the proxy lets
    // the next query through.
    std::vector<ProxyScript> scripts;
    for (const Case &c : cases) {
        scripts.push_back(c.script);
        scripts.push_back(c.script);
    }
    scripts.push_back(ProxyScript::accept());
    start_scripted(echo_answer, scripts);
    if (HasFatalFailure())
        return;
    size_t failures = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        UdpClient udp;
        size_t from = relay_->out().size();
        std::string udp_query = dns_query(1, ALPHA_NAME, TYPE_A);
        ASSERT_TRUE(udp.send_to_relay(udp_query));
        ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_FAILED, ++failures)) << relay_->out();
        EXPECT_NE(relay_->out().find(udp_line("127.0.0.1", udp.port()), from), std::string::npos);
        EXPECT_TRUE(printed_in_order(c, from)) << relay_->out().substr(from);
        auto datagram = udp.receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->bytes, servfail_reply(udp_query));

        TcpClient tcp;
        ASSERT_TRUE(tcp.connected());
        from = relay_->out().size();
        std::string tcp_query = dns_query(2, ALPHA_NAME, TYPE_A);
        ASSERT_TRUE(tcp.send(tcp_form(tcp_query)));
        EXPECT_EQ(tcp.read_message(), servfail_reply(tcp_query));
        ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_FAILED, ++failures));
        EXPECT_TRUE(printed_in_order(c, from)) << relay_->out().substr(from);
    }
    // The refusal's reply is copied to standard output.
    EXPECT_NE(relay_->out().find("no DNS for you\n"), std::string::npos);
    EXPECT_EQ(server_->connections(), 0u);

    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(dns_query(3, ALPHA_NAME, TYPE_A)));
    auto answer = udp.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(message_id(answer->bytes), 3);
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_OPENED, 1));
}

TEST_F(DnsRelay, UnreachableProxyGetsServfailAndTheRelayGoesOn)
{
    std::string error;
    relay_ = start_relay(SCRIPTED_ADDRESS, free_tcp_port(), &error);
    ASSERT_TRUE(relay_) << error;
    UdpClient udp;
    std::string udp_query = dns_query(1, ALPHA_NAME, TYPE_A);
    ASSERT_TRUE(udp.send_to_relay(udp_query));
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_FAILED, 1));
    EXPECT_TRUE(relay_->wait_for_err("connect: Connection refused\n", 5s));
    EXPECT_EQ(relay_->err(), "connect: Connection refused\n");
    auto datagram = udp.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, servfail_reply(udp_query));
    TcpClient tcp;
    std::string tcp_query = dns_query(2, ALPHA_NAME, TYPE_A);
    ASSERT_TRUE(tcp.send(tcp_form(tcp_query)));
    EXPECT_EQ(tcp.read_message(), servfail_reply(tcp_query));
    ASSERT_TRUE(wait_for_count(*relay_, TUNNEL_FAILED, 2));
    EXPECT_TRUE(relay_->running());
}

bool wait_for_tunnels(ScriptedDnsServer &server, size_t count, milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.connections() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(DnsRelay, DigOverUdpGetsATruncatedAnswerBeyondItsSizeAndRetriesOverTcp)
{
    start_real_parts();
    if (HasFatalFailure())
        return;
    // The TXT answer is about 2 KB; truncated it is the header and the
    // question: 12 + 14 bytes, and the relay's OPT record of 11 bytes when
    // the query has one. dig announces 1232 bytes unless told.
    const size_t header_and_question_size = 26;
    const size_t with_opt_size = header_and_question_size + 11;
    struct Case {
        const char *label;
        std::vector<std::string> args;
        bool truncated;
        size_t size = with_opt_size;
    } cases[] = {
        {"EDNS 1232 (dig's default)", {BIG_TXT_NAME, "TXT"}, true},
        {"no EDNS: 512", {"+noedns", BIG_TXT_NAME, "TXT"}, true, header_and_question_size},
        {"EDNS 1500", {"+bufsize=1500", BIG_TXT_NAME, "TXT"}, true},
        {"EDNS 1232 and DO", {"+dnssec", BIG_TXT_NAME, "TXT"}, true},
        {"EDNS 4096", {"+bufsize=4096", BIG_TXT_NAME, "TXT"}, false},
        {"no EDNS, a small answer", {"+noedns", ALPHA_NAME}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"+notcp", "+ignore"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out = run_dig(args);
        EXPECT_EQ(truncation_flag_shown(out), c.truncated) << out;
        if (c.truncated) {
            EXPECT_EQ(received_size(out), static_cast<int>(c.size)) << out;
            EXPECT_NE(out.find("ANSWER: 0,"), std::string::npos) << out;
            // dig shows the relay's OPT record, and DO when it asked for it.
            bool edns = c.size == with_opt_size;
            EXPECT_EQ(out.find("; EDNS: version: 0, flags:") != std::string::npos, edns) << out;
            EXPECT_EQ(out.find("udp: 1232") != std::string::npos, edns) << out;
            EXPECT_EQ(out.find("flags: do;") != std::string::npos, c.args.front() == "+dnssec") << out;
        } else if (c.args.back() == "TXT") {
            EXPECT_GT(received_size(out), 1500) << out;
            EXPECT_NE(out.find(big_txt_string(BIG_TXT_STRINGS - 1)), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(ALPHA_ADDRESS), std::string::npos) << out;
        }
    }

    // Without +ignore dig asks again over TCP and shows the whole answer.
    size_t tcp_before = relay_->count_out("TCP request from ");
    std::string retried = run_dig({"+notcp", BIG_TXT_NAME, "TXT"});
    EXPECT_NE(retried.find("Truncated, retrying in TCP mode"), std::string::npos) << retried;
    EXPECT_GT(received_size(retried), 1500) << retried;
    for (int i = 0; i < BIG_TXT_STRINGS; ++i)
        EXPECT_NE(retried.find(big_txt_string(i)), std::string::npos) << "string " << i;
    EXPECT_EQ(relay_->count_out("TCP request from "), tcp_before + 1);

    // The same query raw: over UDP exactly the TCP answer's header with TC
    // and its question; with room announced, the whole answer.
    std::string query = dns_query(0x7777, BIG_TXT_NAME, TYPE_TXT);
    TcpClient tcp;
    ASSERT_TRUE(tcp.send(tcp_form(query)));
    auto whole = tcp.read_message();
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->size(), 1500u);
    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(query));
    auto cut = udp.receive();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes, truncated_reply(*whole));
    EXPECT_EQ(cut->bytes.size(), header_and_question_size);
    ASSERT_TRUE(udp.send_to_relay(edns_query(0x7778, BIG_TXT_NAME, TYPE_TXT, 65535)));
    auto roomy = udp.receive();
    ASSERT_TRUE(roomy);
    EXPECT_GT(roomy->bytes.size(), 1500u);
    EXPECT_EQ(static_cast<unsigned char>(roomy->bytes[2]) & 0x02, 0) << "TC set";
    EXPECT_EQ(relay_->err(), "");
}

TEST_F(DnsRelay, UdpAnswersLargerThanTheQueryAllowsAreCutToHeaderAndQuestion)
{
    struct Case {
        const char *label;
        std::string query;
        std::string answer;
        bool cut;
    };
    std::vector<Case> cases = {
        {"no OPT: 512 bytes pass", query_of_38_bytes(1), "", false},
        {"no OPT: 513 bytes are cut", query_of_38_bytes(2), "", true},
        {"no OPT: 4,000 bytes", query_of_38_bytes(3), "", true},
        {"no OPT: 65,000 bytes", query_of_38_bytes(4), "", true},
        {"no OPT: 65,535 bytes, more than a datagram holds", query_of_38_bytes(5), "", true},
        {"OPT 1232: 1232 bytes pass", edns_query(6, ALPHA_NAME, TYPE_A, 1232), "", false},
        {"OPT 1232: 1233 bytes are cut", edns_query(7, ALPHA_NAME, TYPE_A, 1232), "", true},
        {"OPT 100 counts as 512", edns_query(8, ALPHA_NAME, TYPE_A, 100), "", true},
        {"OPT 65535: 65,507 bytes pass", edns_query(9, ALPHA_NAME, TYPE_A, 65535), "", false},
        {"OPT 65535: 65,535 bytes are cut", edns_query(10, ALPHA_NAME, TYPE_A, 65535), "", true},
    };
    const size_t sizes[] = {512, 513, 4000, 65000, 65535, 1232, 1233, 513, 65507, 65535};
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].answer = sized_reply(cases[i].query, sizes[i]);
    // A query whose counts run past its end allows 512 only, whatever its
    // OPT record says.
    std::string good = edns_query(11, ALPHA_NAME, TYPE_A, 4096);
    std::string bad = good;
    bad[5] = 3;  // QDCOUNT 3, one question there
    cases.push_back({"malformed query: 512", bad, sized_reply(good, 1000), true});
    // An answer whose question cannot be read: its header alone, QDCOUNT 0.
    std::string unreadable = sized_reply(query_of_38_bytes(12), 12).substr(0, 12) + std::string(600, '\x40');
    cases.push_back({"malformed answer: header alone", query_of_38_bytes(12), unreadable, true});
    std::string header_alone = unreadable.substr(0, 12);
    header_alone[2] = static_cast<char>(header_alone[2] | 0x02);
    header_alone.replace(4, 8, std::string(8, '\0'));

    std::map<uint16_t, std::string> answers;
    for (const Case &c : cases)
        answers[message_id(c.query)] = c.answer;
    start_scripted([&](const std::string &query) {
        return ScriptedAnswer{{tcp_form(answers.at(message_id(query)))}, 0ms, false};
    });
    if (HasFatalFailure())
        return;
    UdpClient client;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(client.send_to_relay(c.query));
        auto datagram = client.receive();
        ASSERT_TRUE(datagram) << "no datagram";
        std::string expected = !c.cut ? c.answer : c.answer == unreadable ? header_alone : truncated_reply(c.answer, c.query);
        EXPECT_EQ(datagram->bytes.size(), expected.size());
        EXPECT_EQ(datagram->bytes, expected);
        EXPECT_EQ(datagram->from_port, 53);
    }
    EXPECT_EQ(relay_->err(), "");
}

TEST_F(DnsRelay, AnswerTrickledPastTheDeadlineGetsServfailAfter10SecondsThenOthersAreServed)
{
    constexpr uint16_t TRICKLED = 0x0dd0;
    start_scripted([](const std::string &query) {
        if (message_id(query) != TRICKLED)
            return echo_answer(query);
        // A byte every 2 s: no single read waits anywhere near 10 s, and the
        // whole answer would take about a minute.
        std::vector<std::string> bytes;
        for (char byte : tcp_form(echoed(query)))
            bytes.emplace_back(1, byte);
        return ScriptedAnswer{bytes, 2s, false};
    });
    if (HasFatalFailure())
        return;
    UdpClient victim;
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(victim.send_to_relay(dns_query(TRICKLED, ALPHA_NAME, TYPE_A)));
    ASSERT_TRUE(wait_for_tunnels(*server_, 1));
    // Two others ask while the relay waits for the trickle.
    TcpClient tcp;
    ASSERT_TRUE(tcp.connected());
    std::string tcp_query = dns_query(0x0101, BETA_NAME, TYPE_A);
    ASSERT_TRUE(tcp.send(tcp_form(tcp_query)));
    UdpClient udp;
    std::string udp_query = dns_query(0x0202, GAMMA_NAME, TYPE_A);
    ASSERT_TRUE(udp.send_to_relay(udp_query));

    // The others are served once the trickled query has failed, 10 s after
    // it was sent; the whole trickle would have held them for a minute.
    EXPECT_EQ(tcp.read_message(90s), echoed(tcp_query));
    double others_waited = seconds_since(sent);
    auto datagram = udp.receive(10s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, echoed(udp_query));
    printf("the others were answered %.1f s after the trickled query\n", others_waited);
    EXPECT_GE(others_waited, 10.0);
    EXPECT_LT(others_waited, 20.0);
    // The victim has had SERVFAIL once its deadline passed.
    auto failed = victim.receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->bytes, servfail_reply(dns_query(TRICKLED, ALPHA_NAME, TYPE_A)));
    EXPECT_EQ(relay_->err(), "read: Connection timed out\n");
}

// A proxy that takes the CONNECT and never answers it holds a query no
// longer than a DNS server that never answers: the answer deadline bounds
// the tunnel and its exchange too. The stalled client gets SERVFAIL while
// the proxy still holds its connection (it closes it only after 25 s, so a
// relay that waited for the proxy would report the close as an overrun),
// and a client that asked meanwhile is served after it.
TEST_F(DnsRelay, StalledConnectGetsServfailWithinTheAnswerDeadlineThenOthersAreServed)
{
    start_scripted(echo_answer, {ProxyScript().read_request().stall(25s).close(), ProxyScript::accept()});
    if (HasFatalFailure())
        return;
    UdpClient victim;
    std::string victim_query = dns_query(0x0dd1, ALPHA_NAME, TYPE_A);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(victim.send_to_relay(victim_query));
    ASSERT_TRUE(proxy_->wait_for_requests(1));
    TcpClient other;
    ASSERT_TRUE(other.connected());
    std::string other_query = dns_query(0x0102, BETA_NAME, TYPE_A);
    ASSERT_TRUE(other.send(tcp_form(other_query)));

    auto failed = victim.receive(30s);
    ASSERT_TRUE(failed) << relay_->out();
    double answered_after = seconds_since(sent);
    EXPECT_EQ(failed->bytes, servfail_reply(victim_query));
    EXPECT_EQ(other.read_message(30s), echoed(other_query));
    printf("the stalled CONNECT's client had SERVFAIL after %.2f s\n", answered_after);
    EXPECT_EQ(relay_->err(), "wait_for_crlf: Connection timed out\n");
    EXPECT_NE(relay_->out().find(TUNNEL_FAILED), std::string::npos) << relay_->out();
    EXPECT_EQ(relay_->out().find("BUFFER OVERRUN"), std::string::npos) << relay_->out();
}

TEST_F(DnsRelay, PipelinedQueriesOfOneClientTakeTurnsWithOtherClients)
{
    // Each answer comes 300 ms after its query, so the others ask while the
    // first of the pipelined queries is being relayed.
    start_scripted([](const std::string &query) {
        ScriptedAnswer answer = echo_answer(query);
        answer.pieces.insert(answer.pieces.begin(), "");
        answer.gap = 300ms;
        return answer;
    });
    if (HasFatalFailure())
        return;
    TcpClient pipelining, other;
    ASSERT_TRUE(pipelining.connected());
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(wait_for_count(*relay_, "TCP request from ", 2));
    constexpr uint16_t FIRST = 0x100, COUNT = 6, OTHER = 0x200, DATAGRAM = 0x300;
    std::string batch;
    for (uint16_t i = 0; i < COUNT; ++i)
        batch += tcp_form(dns_query(static_cast<uint16_t>(FIRST + i), ALPHA_NAME, TYPE_A));
    ASSERT_TRUE(pipelining.send(batch));
    ASSERT_TRUE(wait_for_tunnels(*server_, 1));
    ASSERT_TRUE(other.send(tcp_form(dns_query(OTHER, BETA_NAME, TYPE_A))));
    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(dns_query(DATAGRAM, GAMMA_NAME, TYPE_A)));

    for (uint16_t i = 0; i < COUNT; ++i) {
        auto answer = pipelining.read_message(15s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(message_id(*answer), FIRST + i);
    }
    auto answer = other.read_message(15s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(message_id(*answer), OTHER);
    auto datagram = udp.receive(15s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(message_id(datagram->bytes), DATAGRAM);

    // The order the tunnels reached the server in: the others' queries come
    // before the pipelining client's last ones, not after all of them.
    auto exchanges = server_->wait_for_exchanges(COUNT + 2);
    ASSERT_EQ(exchanges.size(), COUNT + 2u);
    std::map<uint16_t, size_t> order;
    for (const auto &exchange : exchanges)
        order[message_id(exchange.received.substr(2))] = exchange.accepted_as;
    printf("tunnels in order: the other TCP client's %zu, the datagram's %zu, the pipelined %zu to %zu\n",
           order[OTHER] + 1, order[DATAGRAM] + 1, order[FIRST] + 1, order[FIRST + COUNT - 1] + 1);
    EXPECT_LT(order[OTHER], order[FIRST + COUNT - 1]);
    EXPECT_LT(order[DATAGRAM], order[FIRST + COUNT - 1]);
    for (uint16_t i = 1; i < COUNT; ++i)
        EXPECT_LT(order[static_cast<uint16_t>(FIRST + i - 1)], order[static_cast<uint16_t>(FIRST + i)]);
}

TEST_F(DnsRelay, BufferedQueriesAreRelayedWithoutWaitingForTheLoopsTimeout)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    TcpClient client;
    ASSERT_TRUE(client.connected());
    constexpr uint16_t COUNT = 20;
    std::string batch;
    for (uint16_t i = 0; i < COUNT; ++i)
        batch += tcp_form(dns_query(static_cast<uint16_t>(0x400 + i), ALPHA_NAME, TYPE_A));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(batch));
    for (uint16_t i = 0; i < COUNT; ++i) {
        auto answer = client.read_message(15s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(message_id(*answer), 0x400 + i);
    }
    // Waiting the loop's half second before each buffered query would take
    // 9.5 s; relaying them costs a few milliseconds each.
    EXPECT_LT(seconds_since(sent), 5.0);
}

TEST_F(DnsRelay, TcpClientsIdleFor30SecondsAreClosedAndTheirSlotsServeOthers)
{
    start_scripted();
    if (HasFatalFailure())
        return;
    auto start = std::chrono::steady_clock::now();
    std::string framed = tcp_form(dns_query(0x0505, ALPHA_NAME, TYPE_A));
    // Nine slots: four silent, one with half a prefix, one with part of a
    // query, one trickling a query a byte every 4 s, one answered and then
    // silent, and one answered now and again 15 s later.
    std::vector<TcpClient> silent(4);
    TcpClient half_prefix, part_query, trickling, answered_once, active;
    for (TcpClient *c : {&half_prefix, &part_query, &trickling, &answered_once, &active})
        ASSERT_TRUE(c->connected());
    ASSERT_TRUE(wait_for_count(*relay_, "TCP request from ", 9));
    ASSERT_TRUE(half_prefix.send(framed.substr(0, 1)));
    ASSERT_TRUE(part_query.send(framed.substr(0, 10)));
    for (TcpClient *c : {&answered_once, &active}) {
        ASSERT_TRUE(c->send(framed));
        ASSERT_TRUE(c->read_message());
    }
    // The tenth waits in the listen queue with its query.
    TcpClient tenth;
    ASSERT_TRUE(tenth.connected());
    std::string tenth_query = dns_query(0x1010, BETA_NAME, TYPE_A);
    ASSERT_TRUE(tenth.send(tcp_form(tenth_query)));

    std::atomic<bool> trickle_done{false};
    std::thread trickle([&] {
        for (size_t i = 0; i < framed.size() - 1 && !trickle_done; ++i) {
            if (!trickling.send(framed.substr(i, 1)))
                return;
            for (int tick = 0; tick < 40 && !trickle_done; ++tick)
                std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(15s);
    ASSERT_TRUE(active.send(framed));
    ASSERT_TRUE(active.read_message());

    for (TcpClient *c : {&silent[0], &silent[1], &silent[2], &silent[3], &half_prefix, &part_query, &trickling,
                         &answered_once}) {
        EXPECT_TRUE(c->closed_by_relay(30s));
        EXPECT_GE(seconds_since(start), 30.0);
    }
    trickle_done = true;
    trickle.join();
    // The tenth takes a freed slot and is answered; the active client, 15 s
    // past its latest answer, is still served.
    EXPECT_EQ(tenth.read_message(10s), echoed(tenth_query));
    ASSERT_TRUE(active.send(framed));
    EXPECT_TRUE(active.read_message());
    EXPECT_EQ(relay_->err(), "");
}

}  // namespace
