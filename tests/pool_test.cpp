// Pools of instances behind real haproxy, started in the foreground with the
// shipped configuration (contrib/haproxy) filled in for this test's ports:
// forty curl downloads through SOCKS 5 servers and sixty echo streams
// through tovrel forwarders, no instance ever offered an eleventh client, a
// stalled CONNECT held by one instance while the others keep relaying, a
// burst of connects that needs no SYN sent twice, sessions the instances
// closed leaving room for queued clients at once, and real browsers loading
// a page of sixty images and one of 200 images from 30 hosts.
#include "page_load.h"
#include "real_proxy_config.h"
#include "namespaces.h"
#include "socks_support.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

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

    // Waits until the instances together have accepted count clients; false
    // when they have not within the timeout.
    bool wait_for_accepted(size_t count, milliseconds timeout)
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t total = 0;
            for (const auto &instance : instances_)
                total += instance->count_out("Connection request from");
            if (total >= count)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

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

    // How many clients each instance has accepted so far.
    std::string accepted_counts() const
    {
        std::string counts;
        for (const auto &instance : instances_)
            counts += std::to_string(instance->count_out("Connection request from")) + " ";
        return counts;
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

// The clients were spread over the instances, none printed the no-slot
// message (haproxy never offered it an eleventh), and together they opened
// one tunnel per client. haproxy's threads now and then hand one instance a
// client more than its maxconn, so one instance may have served none while
// another served two: at least half of them must have served some.
void expect_shared_without_running_out(const std::vector<std::string> &outputs, size_t clients)
{
    size_t tunnels = 0, serving = 0;
    for (size_t k = 0; k < outputs.size(); ++k) {
        SCOPED_TRACE("instance " + std::to_string(k + 1));
        // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
        size_t opened = occurrences(outputs[k], "Bidirectional connection stablished\n");
        serving += opened > 0;
        EXPECT_EQ(occurrences(outputs[k], NO_SLOT), 0u);
        tunnels += opened;
    }
    EXPECT_EQ(tunnels, clients);
    EXPECT_GE(2 * serving, std::min(outputs.size(), clients)) << serving << " of " << outputs.size() << " served";
}

// An haproxy time ("100ms", "1s", "1m", "24h", a plain number being
// milliseconds) in milliseconds; -1 when it is not one.
long haproxy_milliseconds(const std::string &text)
{
    char *unit = nullptr;
    long value = strtol(text.c_str(), &unit, 10);
    if (unit == text.c_str())
        return -1;
    const std::map<std::string, long> scale = {{"", 1}, {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000},
                                               {"d", 86400000}};
    auto found = scale.find(unit);
    return found == scale.end() ? -1 : value * found->second;
}

TEST(PoolConfig, ShippedSettingsKeepInstancesSmallAndLetClosedSessionsGo)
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
    EXPECT_EQ(settings["balance"], "roundrobin");
    // haproxy's threads follow the cores.
    EXPECT_EQ(settings.count("nbthread"), 0u) << settings["nbthread"];
    ASSERT_FALSE(servers.empty());
    for (const std::string &server : servers) {
        // A stalled CONNECT holds the other clients of its instance, and an
        // occasional extra client from another thread must still find a
        // free slot of the ten.
        size_t at = server.find(" maxconn ");
        ASSERT_NE(at, std::string::npos) << server;
        int maxconn = atoi(server.c_str() + at + 9);
        EXPECT_TRUE(maxconn >= 1 && maxconn <= 4) << server;
        // A check is a connection, and tovrel opens a tunnel for each.
        EXPECT_EQ(server.find(" check"), std::string::npos) << server;
    }
    EXPECT_GE(atoi(settings["backlog"].c_str()), 1024);
    // An ssh session idle for an hour survives: the idle limit of an open
    // tunnel is counted in hours.
    EXPECT_GT(haproxy_milliseconds(settings["timeout tunnel"]), 3600000) << settings["timeout tunnel"];
    // A session that an instance has closed leaves haproxy's count at once,
    // and a queued client outwaits a browser's own limit of 30 s.
    long fin = haproxy_milliseconds(settings["timeout client-fin"]);
    EXPECT_TRUE(fin > 0 && fin <= 1000) << settings["timeout client-fin"];
    EXPECT_GT(haproxy_milliseconds(settings["timeout queue"]), 30000) << settings["timeout queue"];
}

// How many clients haproxy hands one instance at once: the maxconn of the
// shipped server lines.
int shipped_maxconn()
{
    std::istringstream lines(Haproxy::shipped_config());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word != "server")
            continue;
        while (words >> word)
            if (word == "maxconn" && words >> word)
                return atoi(word.c_str());
    }
    return 0;
}

// How many instances give count clients a slot each at once, at the
// shipped maxconn, and a few to spare: when clients arrive together,
// haproxy's threads now and then put one in the queue as the last slots
// fill, where it waits until some session ends.
int instances_for(int count)
{
    int per_instance = std::max(shipped_maxconn(), 1);
    return (count + per_instance - 1) / per_instance + 4;
}

// Clients connect and stay silent, so they hold every slot of the
// pool until the instances close them when their handshake time is up; the
// clients never close their own side. One client that came meanwhile waits
// in haproxy's queue and must get its tunnel as soon as the instances have
// closed them, and one that comes after them goes straight in: a
// session that an instance has closed no longer counts against its slots.
TEST(PoolQueue, SessionsTheInstancesClosedFreeTheirSlotsForQueuedClients)
{
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;
    ASSERT_GT(shipped_maxconn(), 0) << "no maxconn on the shipped server lines";
    const int instances = instances_for(40);
    const size_t slots = static_cast<size_t>(instances * shipped_maxconn());
    Pool pool(SOCKS5_SERVER, {"127.0.0.1", proxy->port_text()}, instances);
    ASSERT_EQ(pool.error(), "");

    // One after the other, each taken before the next comes, so that none
    // is queued while a slot is free.
    std::vector<Fd> silent;
    for (size_t i = 0; i < slots; ++i) {
        silent.push_back(pool.connect());
        ASSERT_TRUE(pool.wait_for_accepted(i + 1, 20s))
            << "the pool did not take client " << i + 1 << "; each instance took " << pool.accepted_counts()
            << "\n" << pool.haproxy_output();
    }

    // Queued: greeting and request go out at once and wait in haproxy.
    const std::string request = socks5_ipv4(127, 0, 0, 1, echo.port());
    Fd queued = pool.connect();
    ASSERT_TRUE(send_all(queued.get(), socks5_greeting({0}) + request));

    for (size_t i = 0; i < silent.size(); ++i)
        ASSERT_TRUE(wait_for_close(silent[i].get(), 60s)) << "silent client " << i << " was never closed";
    auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(read_exactly(queued.get(), 12, 10s), bytes({5, 0}) + socks5_reply(0))
        << "the queued client got no tunnel\n" << pool.haproxy_output();
    auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - closed);
    RecordProperty("queued_client_served_after_ms", static_cast<int>(waited.count()));
    expect_echo(queued.get(), "queued");

    Fd later = pool.connect();
    ASSERT_EQ(socks5_connect(later.get(), request), socks5_reply(0)) << pool.haproxy_output();
    expect_echo(later.get(), "later");

    for (const std::string &output : pool.quit_all())
        EXPECT_EQ(occurrences(output, NO_SLOT), 0u);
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
    Pool pool("tovrel", {"127.0.0.1", std::to_string(echo.port()), "127.0.0.1", proxy->port_text()},
              instances_for(40));
    ASSERT_EQ(pool.error(), "");

    // Sixty clients for fewer slots: the rest wait in haproxy's queue, none in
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
    ASSERT_TRUE(enter_own_namespaces(&error)) << error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;
    std::vector<std::string> arguments = {"127.0.0.1", proxy->port_text()};
    if (!c.socks)
        arguments.insert(arguments.begin(), {"127.0.0.1", std::to_string(echo.port())});
    Pool pool(c.tool, arguments, instances_for(40));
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

enum class Page { Plain, KeepAlive, SynDrop };

struct BrowserCase {
    pageload::Browser browser;
    Page page;
};

const char *page_name(Page page)
{
    switch (page) {
    case Page::Plain:
        return "plain";
    case Page::KeepAlive:
        return "keep_alive";
    case Page::SynDrop:
        return "syn_drop";
    }
    return "";
}

void PrintTo(const BrowserCase &c, std::ostream *os)
{
    *os << pageload::browser_name(c.browser) << " " << page_name(c.page);
}

// The page of each case: sixty images from twelve hosts from a server that
// answers at once and closes every connection; or, as the web's, 200 images
// from 30 hosts, each answer a round trip (100 ms) after its request, from a
// server that keeps idle connections open a minute, with one image host
// whose SYNs are dropped in the SynDrop case (the last one).
pageload::ServerOptions page_options(Page page)
{
    pageload::ServerOptions options;
    if (page != Page::Plain) {
        options.shape = pageload::TWO_HUNDRED_IMAGES;
        options.keep_alive = true;
        options.delay = pageload::ROUND_TRIP;
    }
    return options;
}

int dropped_host(Page page)
{
    return page == Page::SynDrop ? page_options(page).shape.hosts - 1 : -1;
}

// Drops every SYN to the host in this test's network namespace; an empty
// text when the rule is in place, otherwise why not.
std::string drop_syns_to(int host, const TempDir &dir)
{
    std::string nft = find_program("nft");
    if (nft.empty())
        return "nft is not installed (Debian package nftables)";
    dir.write("drop.nft", "add table inet pageload\n"
                          "add chain inet pageload input { type filter hook input priority 0; }\n"
                          "add rule inet pageload input ip daddr " +
                              pageload::image_host(host) + " tcp flags & (syn | ack) == syn drop\n");
    ChildProcess rule({nft, "-f", dir.file("drop.nft")});
    if (rule.wait_exit(20s) != 0)
        return "nft refused the drop rule: " + rule.err();
    return "";
}

class PoolBrowser : public testing::TestWithParam<BrowserCase> {};

// A real browser loads a page through the browser gateway's pool, one
// browser's share of it, and tinyproxy: every image arrives, on the page of
// sixty images and on the page like the web's, where every connection the
// browser keeps alive holds a tunnel, and so an instance, for the whole load
// (chromium holds about 180); with one image host that never answers a SYN
// every image of the other hosts arrives while the tunnels to that host wait.
TEST_P(PoolBrowser, EveryImageArrives)
{
    const BrowserCase &c = GetParam();
    if (getuid() != 0) {
        ASSERT_NE(std::string(getenv("CI") ? getenv("CI") : ""), "true") << "needs root under CI";
        GTEST_SKIP() << "needs root: the page's hosts and the drop rule live in a network namespace of the "
                        "test's own";
    }
    std::string program = find_program(pageload::browser_program(c.browser));
    ASSERT_NE(program, "") << pageload::browser_program(c.browser) << " is not installed (Debian package "
                           << pageload::browser_program(c.browser) << ")";
    std::string error;
    ASSERT_TRUE(enter_own_namespaces(&error)) << error;
    TempDir dir;
    const int dropped = dropped_host(c.page);
    if (dropped >= 0) {
        ASSERT_EQ(drop_syns_to(dropped, dir), "");
    }
    pageload::PageServer server;
    const pageload::ServerOptions options = page_options(c.page);
    ASSERT_TRUE(server.start(options, &error)) << error;
    // Room for every tunnel the browser keeps alive: at its limit tinyproxy
    // takes no new client until a tunnel ends, a minute later.
    auto proxy = Tinyproxy::start(&error, "MaxClients 1000\n");
    ASSERT_TRUE(proxy) << error;
    Pool pool(SOCKS5_SERVER, {"127.0.0.1", proxy->port_text()}, realproxy::TUNNELS_PER_BROWSER);
    ASSERT_EQ(pool.error(), "");

    ChildProcess browser(pageload::browser_command(c.browser, program, pool.port(), dir.path(), server.url()));
    if (dropped >= 0) {
        EXPECT_TRUE(server.wait_for_images(dropped, 60s))
            << server.images_served().size() << " images arrived\n" << browser.err();
        for (int i : server.images_served())
            EXPECT_NE(pageload::host_of_image(i, options.shape.hosts), dropped)
                << "image " << i << " came past the drop rule";
    } else {
        std::optional<int> loaded = server.wait_for_beacon(60s);
        ASSERT_TRUE(loaded) << "the page did not finish loading; " << server.images_served().size()
                            << " images arrived\n" << browser.err();
        EXPECT_EQ(*loaded, options.shape.images);
        EXPECT_EQ(server.images_served().size(), static_cast<size_t>(options.shape.images));
    }
    // The browser ends by itself once the load event has come (for the
    // dropped host, when its tunnels have failed).
    EXPECT_TRUE(browser.wait_exit(90s)) << browser.err();
    for (const std::string &output : pool.quit_all())
        EXPECT_EQ(occurrences(output, NO_SLOT), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, PoolBrowser,
    testing::Values(BrowserCase{pageload::Browser::Chromium, Page::Plain},
                    BrowserCase{pageload::Browser::Chromium, Page::KeepAlive},
                    BrowserCase{pageload::Browser::Chromium, Page::SynDrop},
                    BrowserCase{pageload::Browser::Firefox, Page::Plain},
                    BrowserCase{pageload::Browser::Firefox, Page::KeepAlive},
                    BrowserCase{pageload::Browser::Firefox, Page::SynDrop}),
    [](const testing::TestParamInfo<BrowserCase> &param_info) {
        return std::string(pageload::browser_name(param_info.param.browser)) + "_" + page_name(param_info.param.page);
    });

}  // namespace
