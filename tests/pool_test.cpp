// Pools of instances behind real haproxy, started in the foreground with the
// shipped configuration (contrib/haproxy) filled in for this test's ports:
// forty clients at once through four SOCKS 5 servers and sixty through four
// tovrel forwarders, no instance ever offered an eleventh client, a stalled CONNECT
// held by one instance while the others keep relaying, and a burst of
// connects that needs no SYN sent twice.
#include "socks_support.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

namespace {

using namespace sockstest;

const std::string NO_SLOT = "There are no connections available at this time\n";

// count instances of a tool, each on a port of its own, all with the same
// arguments before the port, and haproxy in front of them.
class Pool {
public:
    Pool(const std::string &tool, const std::vector<std::string> &arguments, int count)
    {
        for (int k = 0; k < count; ++k) {
            ports_.push_back(free_tcp_port());
            std::vector<std::string> args = arguments;
            args.push_back(std::to_string(ports_.back()));
            instances_.push_back(start_listening_tool(tool, args, ports_.back()));
            if (!instances_.back())
                error_ = tool + " did not listen on port " + std::to_string(ports_.back());
        }
        if (error_.empty())
            haproxy_ = Haproxy::start(ports_, &error_);
    }

    // Empty when the instances and haproxy listen; otherwise why not.
    const std::string &error() const { return error_; }
    int port() const { return haproxy_->port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    Fd connect() const { return connect_tcp("127.0.0.1", port()); }
    std::string haproxy_output() const { return haproxy_->output(); }

    // Ends every instance with ENTER and returns all that each printed.
    std::vector<std::string> quit_all()
    {
        std::vector<std::string> outputs;
        for (auto &instance : instances_) {
            instance->write_stdin("\n");
            EXPECT_EQ(instance->wait_exit(10s), 0);
            outputs.push_back(instance->out());
        }
        return outputs;
    }

private:
    std::vector<int> ports_;
    std::vector<std::unique_ptr<ChildProcess>> instances_;
    std::unique_ptr<RealProxy> haproxy_;
    std::string error_;
};

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// Every instance served some of the clients, none printed the no-slot
// message (haproxy never offered it an eleventh), and together they opened
// one tunnel per client.
void expect_shared_without_running_out(const std::vector<std::string> &outputs, size_t clients)
{
    size_t tunnels = 0;
    for (size_t k = 0; k < outputs.size(); ++k) {
        SCOPED_TRACE("instance " + std::to_string(k + 1));
        // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
        size_t opened = occurrences(outputs[k], "Bidirectional connection stablished\n");
        EXPECT_GT(opened, 0u);
        EXPECT_EQ(occurrences(outputs[k], NO_SLOT), 0u);
        tunnels += opened;
    }
    EXPECT_EQ(tunnels, clients);
}

TEST(PoolConfig, ShippedSettingsKeepTenClientsPerInstanceAndLongTunnels)
{
    // Each setting by its keyword ("timeout" with its kind); server lines apart.
    std::istringstream lines(Haproxy::shipped_config());
    std::map<std::string, std::string> settings;
    std::vector<std::string> servers;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, kind, value;
        words >> key;
        if (key == "timeout" && words >> kind)
            key += " " + kind;
        std::getline(words >> std::ws, value);
        if (key == "server")
            servers.push_back(value);
        else if (!key.empty() && key[0] != '#')
            settings[key] = value;
    }
    EXPECT_EQ(settings["mode"], "tcp");
    EXPECT_EQ(settings["balance"], "leastconn");
    ASSERT_FALSE(servers.empty());
    for (const std::string &server : servers) {
        EXPECT_NE(server.find(" maxconn 10"), std::string::npos) << server;
        // A check is a connection, and tovrel opens a tunnel for each.
        EXPECT_EQ(server.find(" check"), std::string::npos) << server;
    }
    EXPECT_GE(atoi(settings["backlog"].c_str()), 1024);
    // An ssh session idle for an hour survives: the idle limit of an open
    // tunnel is counted in hours.
    const std::string tunnel = settings["timeout tunnel"];
    EXPECT_TRUE(!tunnel.empty() && tunnel.back() == 'h' && atoi(tunnel.c_str()) > 1) << tunnel;
    EXPECT_FALSE(settings["timeout queue"].empty());
}

TEST(PoolSocks5, FortyCurlDownloadsThroughTinyproxyArriveByteExact)
{
    ASSERT_NE(find_program("curl"), "") << "curl is not installed (Debian package curl)";
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    std::string body = random_bytes(1 << 20, 21);
    HttpServer http(body);
    Pool pool(SOCKS5_SERVER, {"127.0.0.1", proxy->port_text()}, 4);
    ASSERT_EQ(pool.error(), "");

    expect_curl_fetches("--socks5-hostname", pool.address(),
                        "http://localhost:" + std::to_string(http.port()) + "/file", 40, body);
    expect_shared_without_running_out(pool.quit_all(), 40);
}

TEST(PoolSocks5, StalledConnectHoldsOneInstanceWhileTheOthersRelay)
{
    // The first tunnel's CONNECT gets no answer; every later one is opened.
    ProxyScript stall;
    stall.read_request().stall(60s);
    FakeProxy proxy({stall, ProxyScript::accept()});
    EchoServer echo;
    Pool pool(SOCKS5_SERVER, {"127.0.0.1", proxy.port_text()}, 4);
    ASSERT_EQ(pool.error(), "");

    // Its instance is now inside the exchange and serves no one else.
    Fd stalled = pool.connect();
    ASSERT_TRUE(send_all(stalled.get(), socks5_greeting({0})));
    ASSERT_EQ(read_exactly(stalled.get(), 2, 5s), bytes({5, 0}));
    ASSERT_TRUE(send_all(stalled.get(), socks5_ipv4(127, 0, 0, 1, echo.port())));
    ASSERT_TRUE(proxy.wait_for_requests(1));

    // The fewest clients are on the three others, so the next three go there
    // and relay while the stall lasts.
    std::vector<Fd> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(pool.connect());
        ASSERT_EQ(socks5_connect(others.back().get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0))
            << "client " << i;
    }
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < others.size(); ++i)
            expect_echo(others[i].get(), "round " + std::to_string(round) + " client " + std::to_string(i));
    EXPECT_TRUE(stays_silent(stalled.get(), 100ms)) << "the stalled tunnel is still waiting";
    EXPECT_TRUE(proxy.wait_for_requests(4));
}

TEST(PoolTovrel, SixtyEchoStreamsThroughTinyproxyWaitForSlotsInHaproxy)
{
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;
    Pool pool("tovrel", {"127.0.0.1", std::to_string(echo.port()), "127.0.0.1", proxy->port_text()}, 4);
    ASSERT_EQ(pool.error(), "");

    // Sixty clients for forty slots: twenty wait in haproxy's queue, none in
    // an instance's listen queue.
    for (const std::string &problem : echo_streams_at_once(pool.port(), 60, 256u << 10, 31))
        EXPECT_EQ(problem, "");
    EXPECT_TRUE(echo.wait_for_connections(60));
    expect_shared_without_running_out(pool.quit_all(), 60);
}

// The kernel's TCP counters of this network namespace (TcpExt in
// /proc/net/netstat: a line of names, then a line of values).
std::map<std::string, long> tcp_counters()
{
    std::ifstream in("/proc/net/netstat");
    std::map<std::string, long> counters;
    for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
        std::istringstream n(names), v(values);
        std::string name, value;
        n >> name;
        v >> value;
        if (name != "TcpExt:")
            continue;
        while (n >> name && v >> value)
            counters[name] = atol(value.c_str());
    }
    return counters;
}

struct BurstCase {
    const char *tool;
    bool socks;
};

void PrintTo(const BurstCase &c, std::ostream *os)
{
    *os << c.tool;
}

class PoolBurst : public testing::TestWithParam<BurstCase> {};

// Forty clients connect back to back, then each enters its tunnel and echoes
// a byte. A connection request dropped at a full listen queue (haproxy's, or
// an instance's six) would be sent again only after a second: the burst must
// need no SYN or SYN-ACK sent twice.
TEST_P(PoolBurst, FortyConnectsAtOnceNeedNoSecondSyn)
{
    const BurstCase &c = GetParam();
    if (getuid() != 0) {
        ASSERT_NE(std::string(getenv("CI") ? getenv("CI") : ""), "true") << "needs root under CI";
        GTEST_SKIP() << "needs root: it counts the kernel's retransmissions in a network namespace of its own";
    }
    std::string error;
    // A network namespace of its own: the counters count this test's
    // connections only.
    ASSERT_TRUE(enter_own_network_namespace(&error)) << error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;
    std::vector<std::string> arguments = {"127.0.0.1", proxy->port_text()};
    if (!c.socks)
        arguments.insert(arguments.begin(), {"127.0.0.1", std::to_string(echo.port())});
    Pool pool(c.tool, arguments, 4);
    ASSERT_EQ(pool.error(), "");

    auto before = tcp_counters();
    std::vector<Fd> clients;
    for (int i = 0; i < 40; ++i)
        clients.push_back(pool.connect());
    for (size_t i = 0; c.socks && i < clients.size(); ++i)
        ASSERT_EQ(socks5_connect(clients[i].get(), socks5_ipv4(127, 0, 0, 1, echo.port())), socks5_reply(0))
            << "client " << i;
    for (size_t i = 0; i < clients.size(); ++i)
        expect_echo(clients[i].get(), "E");
    auto after = tcp_counters();

    EXPECT_EQ(after["TCPSynRetrans"] - before["TCPSynRetrans"], 0)
        << "listen queue overflows: " << after["ListenOverflows"] - before["ListenOverflows"] << "\n"
        << pool.haproxy_output();
    clients.clear();
    expect_shared_without_running_out(pool.quit_all(), 40);
}

INSTANTIATE_TEST_SUITE_P(Tools, PoolBurst,
                         testing::Values(BurstCase{"tovrel-socks5server", true}, BurstCase{"tovrel", false}),
                         [](const testing::TestParamInfo<BurstCase> &param_info) {
                             return std::string(param_info.param.socks ? "socks5" : "tovrel");
                         });

}  // namespace
