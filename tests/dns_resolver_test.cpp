// tovrel-dns as a network's resolver, the way an administrator sets it up:
// /etc/resolv.conf pointing at the relay itself (a resolv.conf of the
// test's own, in its mount namespace), the proxy given by a name, clients
// that fail fast on SERVFAIL when upstream gives no answer (dig, glibc,
// dnsmasq in front), and tunnels that leave no TIME_WAIT behind.
#include "dns_fixture.h"

#include "real_proxies.h"
#include "real_proxy_config.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>

using namespace testsupport;
using namespace dnstest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The proxy's name, which only the DNS servers of the test know.
constexpr const char *PROXY_NAME = "proxy.test";
// How long the clients below wait for an answer before they give up; a
// client that fails sooner has had one.
constexpr int CLIENT_TIMEOUT_SECONDS = 5;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The test's own /etc/resolv.conf: every program the test starts reads the
// file written last.
class ResolvConf {
public:
    bool point_at(const std::string &name_server, std::string *error)
    {
        dir_.write("resolv.conf", "nameserver " + name_server + "\noptions timeout:" +
                                      std::to_string(CLIENT_TIMEOUT_SECONDS) + " attempts:1\n");
        if (!mount_)
            mount_ = BoundFile::create(dir_.file("resolv.conf"), "/etc/resolv.conf", error);
        return mount_ != nullptr;
    }

private:
    TempDir dir_;
    std::unique_ptr<BoundFile> mount_;
};

// What a client printed, how it ended and how long it took.
struct ClientRun {
    std::string output;
    int status;
    double seconds;
};

ClientRun run_client(const std::vector<std::string> &argv)
{
    auto start = Clock::now();
    ClientRun run;
    run.status = run_command(argv, &run.output, milliseconds(30000));
    run.seconds = seconds_since(start);
    return run;
}

// dig with the name server of /etc/resolv.conf, or the one given.
ClientRun dig(const std::string &name, const std::vector<std::string> &server = {})
{
    std::vector<std::string> argv = {find_program("dig"), "+tries=1",
                                     "+time=" + std::to_string(CLIENT_TIMEOUT_SECONDS)};
    argv.insert(argv.end(), server.begin(), server.end());
    argv.push_back(name);
    return run_client(argv);
}

// glibc's resolver, through getaddrinfo for IPv4.
ClientRun getent(const std::string &name)
{
    return run_client({find_program("getent"), "ahostsv4", name});
}

bool answered_with(const ClientRun &run, const std::string &address)
{
    return run.output.find(address) != std::string::npos;
}

class DnsAsResolver : public RelayFixture {
protected:
    ResolvConf resolv_conf_;
};

// The proxy's name resolves through dnsmasq when the relay starts; then the
// machine's resolver is the relay itself, as the README sets it up, and
// every lookup is answered: the relay never asks itself for its proxy.
TEST_F(DnsAsResolver, ProxyNameResolvedAtStartThenTheRelayIsTheMachinesResolver)
{
    std::string error;
    dnsmasq_ = Dnsmasq::start(*network_, &error, {std::string(PROXY_NAME) + ",127.0.0.1"});
    ASSERT_TRUE(dnsmasq_) << error;
    real_proxy_ = Tinyproxy::start(&error);
    ASSERT_TRUE(real_proxy_) << error;
    ASSERT_TRUE(resolv_conf_.point_at(DNSMASQ_ADDRESS, &error)) << error;
    relay_ = start_relay(DNSMASQ_ADDRESS, real_proxy_->port(), &error, PROXY_NAME);
    ASSERT_TRUE(relay_) << error;

    ASSERT_TRUE(resolv_conf_.point_at("127.0.0.1", &error)) << error;
    ClientRun udp = dig(ALPHA_NAME);
    EXPECT_TRUE(std::regex_search(udp.output, std::regex(std::string(ALPHA_NAME) + R"(\.\s+\d+\s+IN\s+A\s+)" +
                                                         ALPHA_ADDRESS)))
        << udp.output;
    EXPECT_NE(udp.output.find("SERVER: 127.0.0.1#53"), std::string::npos) << udp.output;
    ClientRun tcp = dig(BETA_NAME, {"+tcp"});
    EXPECT_TRUE(answered_with(tcp, BETA_ADDRESS)) << tcp.output;
    ClientRun glibc = getent(GAMMA_NAME);
    EXPECT_EQ(glibc.status, 0) << glibc.output;
    EXPECT_TRUE(answered_with(glibc, GAMMA_ADDRESS)) << glibc.output;
    // And the proxy's own name, through the proxy it names.
    ClientRun proxy = getent(PROXY_NAME);
    EXPECT_TRUE(answered_with(proxy, "127.0.0.1")) << proxy.output;

    EXPECT_TRUE(wait_for_count(*relay_, "Bidirectional connection stablished\n", 4));
    EXPECT_EQ(relay_->count_out("connect_host_to_proxy: ERROR\n"), 0u);
    EXPECT_EQ(relay_->err(), "");
}

// A proxy name that does not resolve ends the start-up at once, before any
// listener opens, with the resolver's reason and status 1: the unit
// restarts it, where a relay that started would never answer anything.
TEST_F(DnsAsResolver, ProxyNameThatDoesNotResolveEndsTheStartUpAtOnce)
{
    std::string error;
    dnsmasq_ = Dnsmasq::start(*network_, &error);
    ASSERT_TRUE(dnsmasq_) << error;
    struct Case {
        const char *label;
        const char *name_server;
        const char *reason;  // empty: any reason the resolver gives
    } cases[] = {
        {"only the relay itself could answer", "127.0.0.1", ""},
        {"the name server does not know the name", DNSMASQ_ADDRESS, "Unknown host"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(resolv_conf_.point_at(c.name_server, &error)) << error;
        auto start = Clock::now();
        ChildProcess relay({tool_path("tovrel-dns"), DNSMASQ_ADDRESS, PROXY_NAME, "3128"});
        EXPECT_EQ(relay.wait_exit(milliseconds(30000)), 1);
        double took = seconds_since(start);
        printf("%s: ended after %.3f s with %s", c.label, took, relay.err().c_str());
        EXPECT_LT(took, CLIENT_TIMEOUT_SECONDS);
        EXPECT_EQ(relay.out(), expected_banner("tovrel-dns"));
        if (*c.reason != '\0')
            EXPECT_EQ(relay.err(), std::string("gethostbyname: ") + c.reason + "\n");
        else
            EXPECT_TRUE(std::regex_match(relay.err(), std::regex("gethostbyname: [^\n]+\n"))) << relay.err();
    }
}

// --- SERVFAIL at once ------------------------------------------------------

enum class Upstream {
    SQUID_443_ONLY,      // the common corporate squid: CONNECT to port 443 only
    PROXY_NOT_LISTENING,
    SERVER_NEVER_ANSWERS,  // the tunnel opens, the answer never comes
};

struct ServfailCase {
    const char *name;
    Upstream upstream;
};

void PrintTo(const ServfailCase &c, std::ostream *out)
{
    *out << c.name;
}

class DnsServfail : public DnsAsResolver, public testing::WithParamInterface<ServfailCase> {
protected:
    void start_upstream()
    {
        std::string error;
        int proxy_port = 0;
        switch (GetParam().upstream) {
        case Upstream::SQUID_443_ONLY:
            real_proxy_ = Squid::start_with_rules(realproxy::SQUID_SSL_PORTS_ONLY, &error);
            ASSERT_TRUE(real_proxy_) << error;
            proxy_port = real_proxy_->port();
            break;
        case Upstream::PROXY_NOT_LISTENING:
            proxy_port = free_tcp_port();
            break;
        case Upstream::SERVER_NEVER_ANSWERS:
            // Connections complete in the listen queue, and nothing is ever
            // read or sent.
            silent_server_.reset(network_->socket_inside(SOCK_STREAM, DNSMASQ_ADDRESS, DNS_PORT));
            ASSERT_TRUE(silent_server_.valid());
            ASSERT_EQ(listen(silent_server_.get(), 16), 0);
            real_proxy_ = Tinyproxy::start(&error);
            ASSERT_TRUE(real_proxy_) << error;
            proxy_port = real_proxy_->port();
            break;
        }
        relay_ = start_relay(DNSMASQ_ADDRESS, proxy_port, &error);
        ASSERT_TRUE(relay_) << error;
    }

    bool at_once() const { return GetParam().upstream != Upstream::SERVER_NEVER_ANSWERS; }

    // Whether the time a query waited for its SERVFAIL is what the case
    // allows: before any client would time out, or once the relay's own
    // deadline for the answer has passed.
    void expect_waited(double seconds) const
    {
        if (at_once()) {
            EXPECT_LT(seconds, CLIENT_TIMEOUT_SECONDS);
        } else {
            EXPECT_GE(seconds, 10.0);
            EXPECT_LT(seconds, 10.0 + CLIENT_TIMEOUT_SECONDS);
        }
    }

    Fd silent_server_;
};

TEST_P(DnsServfail, EveryQueryGetsServfailOverUdpAndTcpAndTheConnectionStaysOpen)
{
    start_upstream();
    if (HasFatalFailure())
        return;
    UdpClient udp;
    std::string query = dns_query(0x5e5e, ALPHA_NAME, TYPE_A);
    auto start = Clock::now();
    ASSERT_TRUE(udp.send_to_relay(query));
    auto datagram = udp.receive(20s);
    double udp_waited = seconds_since(start);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, servfail_reply(query));
    expect_waited(udp_waited);

    TcpClient tcp;
    ASSERT_TRUE(tcp.connected());
    std::vector<double> tcp_waited;
    for (uint16_t id : std::initializer_list<uint16_t>{0x7e01, 0x7e02}) {
        std::string tcp_query = edns_query(id, BETA_NAME, TYPE_A, 1232);
        start = Clock::now();
        ASSERT_TRUE(tcp.send(tcp_form(tcp_query)));
        EXPECT_EQ(tcp.read_message(20s), servfail_reply(tcp_query)) << "query " << id;
        tcp_waited.push_back(seconds_since(start));
        expect_waited(tcp_waited.back());
    }
    printf("SERVFAIL after %.1f ms over UDP, %.1f and %.1f ms over TCP on one connection\n", udp_waited * 1000,
           tcp_waited[0] * 1000, tcp_waited[1] * 1000);
    EXPECT_TRUE(relay_->running());
}

// The upstreams whose failure the relay learns of at once.
class DnsServfailAtOnce : public DnsServfail {};

// Each client ends with SERVFAIL at once rather than waiting out its own
// timeout: dig, glibc, and dnsmasq in front of the relay.
TEST_P(DnsServfailAtOnce, DigGlibcAndDnsmasqInFrontFailAtOnce)
{
    start_upstream();
    if (HasFatalFailure())
        return;
    std::string error;
    ASSERT_TRUE(resolv_conf_.point_at("127.0.0.1", &error)) << error;
    constexpr int IN_FRONT_PORT = 5353;
    ChildProcess in_front({find_program("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                           "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                           "--port=" + std::to_string(IN_FRONT_PORT), "--server=127.0.0.1#53", "--cache-size=0",
                           "--pid-file="});
    ASSERT_TRUE(wait_for_udp_bound(IN_FRONT_PORT, 10s)) << in_front.out() << in_front.err();

    ClientRun from_dig = dig(ALPHA_NAME);
    EXPECT_NE(from_dig.output.find("status: SERVFAIL"), std::string::npos) << from_dig.output;
    ClientRun from_glibc = getent(ALPHA_NAME);
    EXPECT_EQ(from_glibc.status, 2) << from_glibc.output;
    ClientRun through_dnsmasq = dig(ALPHA_NAME, {"@127.0.0.1", "-p", std::to_string(IN_FRONT_PORT)});
    EXPECT_NE(through_dnsmasq.output.find("status: SERVFAIL"), std::string::npos) << through_dnsmasq.output;
    for (const ClientRun *run : {&from_dig, &from_glibc, &through_dnsmasq})
        EXPECT_LT(run->seconds, CLIENT_TIMEOUT_SECONDS) << run->output;
    printf("failed after: dig %.1f ms, glibc %.1f ms, dig through dnsmasq %.1f ms\n", from_dig.seconds * 1000,
           from_glibc.seconds * 1000, through_dnsmasq.seconds * 1000);
}

const ServfailCase REFUSED_BY_SQUID{"RefusedBySquid443Only", Upstream::SQUID_443_ONLY};
const ServfailCase PROXY_NOT_LISTENING{"ProxyNotListening", Upstream::PROXY_NOT_LISTENING};
const ServfailCase SERVER_NEVER_ANSWERS{"ServerNeverAnswers", Upstream::SERVER_NEVER_ANSWERS};
std::string case_name(const testing::TestParamInfo<ServfailCase> &info)
{
    return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Upstreams, DnsServfail,
                         testing::Values(REFUSED_BY_SQUID, PROXY_NOT_LISTENING, SERVER_NEVER_ANSWERS), case_name);
INSTANTIATE_TEST_SUITE_P(Upstreams, DnsServfailAtOnce, testing::Values(REFUSED_BY_SQUID, PROXY_NOT_LISTENING),
                         case_name);

// --- No TIME_WAIT ----------------------------------------------------------

class DnsTunnelClose : public RelayFixture, public testing::WithParamInterface<const char *> {};

// A tunnel per query, each ended with a reset once its answer is read: a
// thousand queries leave none of the relay's tunnels in TIME_WAIT, and
// every answer arrives whole.
TEST_P(DnsTunnelClose, AThousandQueriesLeaveNoTimeWait)
{
    start_real_parts(GetParam());
    if (HasFatalFailure())
        return;
    constexpr int EACH_WAY = 500;
    UdpClient udp;
    TcpClient tcp;
    ASSERT_TRUE(tcp.connected());
    int answered = 0;
    for (int i = 0; i < EACH_WAY; ++i) {
        uint16_t id = static_cast<uint16_t>(i + 1);
        ASSERT_TRUE(udp.send_to_relay(dns_query(id, ALPHA_NAME, TYPE_A)));
        auto datagram = udp.receive(10s);
        ASSERT_TRUE(datagram) << "UDP query " << i;
        ASSERT_EQ(message_id(datagram->bytes), id);
        ASSERT_EQ(first_a_address(datagram->bytes), ALPHA_ADDRESS);
        ASSERT_TRUE(tcp.send(tcp_form(dns_query(id, BETA_NAME, TYPE_A))));
        auto message = tcp.read_message(10s);
        ASSERT_TRUE(message) << "TCP query " << i;
        ASSERT_EQ(message_id(*message), id);
        ASSERT_EQ(first_a_address(*message), BETA_ADDRESS);
        answered += 2;
    }
    EXPECT_EQ(answered, 2 * EACH_WAY);
    EXPECT_TRUE(wait_for_count(*relay_, "Bidirectional connection stablished\n", 2 * EACH_WAY));
    EXPECT_EQ(time_wait_towards(real_proxy_->port()), 0);
    EXPECT_EQ(relay_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Proxies, DnsTunnelClose, testing::Values("tinyproxy", "squid"),
                         [](const testing::TestParamInfo<const char *> &proxy) { return std::string(proxy.param); });

}  // namespace
