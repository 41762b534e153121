// Running a pool: its server lines written from the pool's file for any
// size and for several machines, haproxy's statistics showing the clients
// that wait for a free instance and none once they are served, and a pool
// on two machines that keeps serving while one machine's link is down and
// takes that machine back when its link returns.
#include "namespaces.h"
#include "real_proxy_config.h"
#include "socks_support.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace sockstest;

const std::string POOL = "tovrel_pool";

bool is_root_or_explain(std::string *why)
{
    if (getuid() == 0)
        return true;
    *why = std::string(getenv("CI") ? getenv("CI") : "") == "true" ? "needs root under CI" : "";
    return false;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The server lines of a configuration, without their indentation (or with
// others, every other line).
std::vector<std::string> server_lines(const std::string &config, bool others = false)
{
    std::vector<std::string> picked;
    for (const std::string &line : lines_of(config)) {
        std::istringstream words(line);
        std::string keyword;
        bool server = words >> keyword && keyword == "server";
        if (server != others)
            picked.push_back(others ? line : line.substr(line.find("server")));
    }
    return picked;
}

std::vector<std::string> other_lines(const std::string &config)
{
    return server_lines(config, true);
}

// True when haproxy -c takes the configuration.
bool haproxy_accepts(const std::string &config, std::string *why)
{
    std::string haproxy = find_program("haproxy");
    if (haproxy.empty()) {
        *why = "haproxy is not installed (Debian package haproxy)";
        return false;
    }
    TempDir dir;
    dir.write("pool.cfg", config);
    ChildProcess check({haproxy, "-c", "-f", dir.file("pool.cfg")});
    if (check.wait_exit(30s) == 0)
        return true;
    *why = check.out() + check.err();
    return false;
}

// Any size, one machine or two: one line per instance of every machine in
// the pool's file, the template's options on each, "check" only where there
// is another machine to send clients to, consecutive lines on different
// machines, every other line of the shipped file as it is, and haproxy
// takes the result. A file that gives no pool is refused with the reason.
TEST(PoolServers, OneLinePerInstanceOfEveryMachine)
{
    const std::string shipped = Haproxy::shipped_file();
    // The shipped lines are those of the shipped pool's file, so that
    // haproxy may read the file as it is.
    EXPECT_EQ(Haproxy::shipped_config(), shipped)
        << "write them with: TOVREL_POOL_CONF=contrib/systemd/tovrel-pool.conf.example sh "
           "contrib/systemd/tovrel-pool-servers haproxy contrib/haproxy/pool-haproxy.cfg NEW";
    struct Case {
        const char *pool_file;
        std::vector<std::string> servers;
    } cases[] = {
        {"INSTANCES=3\nFIRST_PORT=20001\n",
         {"server 127.0.0.1:20001 127.0.0.1:20001 maxconn 1", "server 127.0.0.1:20002 127.0.0.1:20002 maxconn 1",
          "server 127.0.0.1:20003 127.0.0.1:20003 maxconn 1"}},
        {"INSTANCES=\"2\"\nFIRST_PORT=10801\nADDRESS=\nMACHINES=\"198.18.1.2 198.18.2.2\"\n",
         {"server 198.18.1.2:10801 198.18.1.2:10801 maxconn 1 check",
          "server 198.18.2.2:10801 198.18.2.2:10801 maxconn 1 check",
          "server 198.18.1.2:10802 198.18.1.2:10802 maxconn 1 check",
          "server 198.18.2.2:10802 198.18.2.2:10802 maxconn 1 check"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pool_file);
        std::string error;
        std::string written = Haproxy::with_servers(shipped, c.pool_file, &error);
        ASSERT_NE(written, "") << error;
        EXPECT_EQ(server_lines(written), c.servers);
        EXPECT_EQ(other_lines(written), other_lines(shipped));
        EXPECT_TRUE(haproxy_accepts(written, &error)) << error;
    }
    // The shipped pool: as many as its file says, on one machine.
    std::string example = Haproxy::shipped_config();
    ASSERT_NE(example, "");
    EXPECT_EQ(server_lines(example).size(), 40u);
    EXPECT_EQ(server_lines(example).back(), "server 127.0.0.1:10840 127.0.0.1:10840 maxconn 1");

    for (const char *wrong : {"INSTANCES=0\n", "INSTANCES=ten\n", "INSTANCES=100\nFIRST_PORT=65500\n",
                              "MACHINES=\"198.18.1.2 198.18.1.300\"\n", "MACHINES=\n"}) {
        SCOPED_TRACE(wrong);
        std::string error;
        EXPECT_EQ(Haproxy::with_servers(shipped, wrong, &error), "");
        EXPECT_NE(error.find("pool.conf"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_EQ(Haproxy::with_servers(other_lines(shipped).front() + "\n", "INSTANCES=2\n", &error), "");
    EXPECT_NE(error.find("no server line"), std::string::npos) << error;
    // A pool's file from before INSTANCES: forty, as before.
    EXPECT_EQ(Haproxy::with_servers(example, "TOOL=tovrel-socks5server\nARGUMENTS=proxy.example.com 3128\n", &error),
              example)
        << error;
}

// The value of the first metric line with this name whose labels contain
// every label given ("proxy=\"tovrel_pool\"", say); -1 when there is none.
double metric(const std::string &metrics, const std::string &name, const std::vector<std::string> &labels)
{
    for (const std::string &line : lines_of(metrics)) {
        if (line.rfind(name + "{", 0) != 0)
            continue;
        size_t end = line.find("} ");
        if (end == std::string::npos)
            continue;
        std::string label_text = line.substr(name.size() + 1, end - name.size() - 1);
        bool all = true;
        for (const std::string &label : labels)
            all = all && label_text.find(label) != std::string::npos;
        if (all)
            return atof(line.c_str() + end + 2);
    }
    return -1;
}

// Polls the statistics until the condition holds of them; false, with the
// last statistics in *last, when it still does not after the timeout.
template <typename Condition>
bool wait_for_statistics(const Haproxy &haproxy, Condition condition, std::string *last,
                         milliseconds timeout = 20s)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        *last = haproxy.statistics();
        if (!last->empty() && condition(*last))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

double backend(const std::string &metrics, const std::string &name)
{
    return metric(metrics, "haproxy_backend_" + name, {"proxy=\"" + POOL + "\""});
}

// One field of the pool's BACKEND line of the statistics page's table.
std::string page_field(const std::string &csv, const std::string &field)
{
    std::vector<std::string> lines = lines_of(csv);
    if (lines.empty())
        return "";
    auto split = [](const std::string &line) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, ',');)
            fields.push_back(f);
        return fields;
    };
    std::vector<std::string> names = split(lines[0].substr(lines[0].find_first_not_of("# ")));
    for (const std::string &line : lines) {
        std::vector<std::string> fields = split(line);
        if (fields.size() < 2 || fields[0] != POOL || fields[1] != "BACKEND")
            continue;
        for (size_t k = 0; k < names.size() && k < fields.size(); ++k)
            if (names[k] == field)
                return fields[k];
    }
    return "";
}

// A load larger than the pool: every instance holds an open tunnel and more
// clients come. The statistics, on loopback only, show each instance with
// its one session and the newcomers in haproxy's queue, the page's table
// as well as the Prometheus metrics; the queued clients get their tunnels
// once the first ones end, and then the queue is back at 0 and the time
// they waited is counted.
TEST(PoolStatistics, QueueShowsTheWaitingClientsAndIsEmptyAfter)
{
    // On this machine only: the statistics tell who is connected.
    bool stats_section = false;
    for (const std::string &line : lines_of(Haproxy::shipped_file())) {
        if (!line.empty() && line[0] != ' ' && line[0] != '#')
            stats_section = line == realproxy::HAPROXY_STATS_SECTION;
        std::istringstream words(line);
        std::string keyword, address;
        if (stats_section && words >> keyword >> address && keyword == "bind") {
            EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << line;
        }
    }
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;
    const int instances = 3;
    const size_t waiting = 4;
    std::vector<int> ports;
    std::vector<std::unique_ptr<ChildProcess>> pool;
    for (int k = 0; k < instances; ++k) {
        ports.push_back(free_tcp_port());
        pool.push_back(start_listening_tool(SOCKS5_SERVER, {"127.0.0.1", proxy->port_text(), std::to_string(ports.back())},
                                            ports.back()));
        ASSERT_TRUE(pool.back());
    }
    auto haproxy = Haproxy::start(ports, &error);
    ASSERT_TRUE(haproxy) << error;
    const std::string request = socks5_ipv4(127, 0, 0, 1, echo.port());

    // One after the other, each in its tunnel before the next comes.
    std::vector<Fd> holding;
    for (int k = 0; k < instances; ++k) {
        holding.push_back(connect_tcp("127.0.0.1", haproxy->port()));
        ASSERT_EQ(socks5_connect(holding.back().get(), request), socks5_reply(0)) << haproxy->output();
        expect_echo(holding.back().get(), "holding " + std::to_string(k));
    }
    std::vector<Fd> queued;
    for (size_t k = 0; k < waiting; ++k) {
        queued.push_back(connect_tcp("127.0.0.1", haproxy->port()));
        ASSERT_TRUE(send_all(queued.back().get(), socks5_greeting({0}) + request));
    }
    std::string metrics;
    ASSERT_TRUE(wait_for_statistics(
        *haproxy, [&](const std::string &m) { return backend(m, "current_queue") == waiting; }, &metrics))
        << metrics;
    // The backend's sessions count the waiting ones too.
    EXPECT_EQ(backend(metrics, "current_sessions"), instances + waiting);
    for (int k = 1; k <= instances; ++k)
        EXPECT_EQ(metric(metrics, "haproxy_server_current_sessions", {"server=\"pool-" + std::to_string(k) + "\""}), 1)
            << "instance " << k;
    EXPECT_EQ(page_field(haproxy->statistics("/;csv"), "qcur"), std::to_string(waiting));
    // They do wait: nothing comes back while every instance is busy.
    for (const Fd &client : queued)
        EXPECT_TRUE(stays_silent(client.get(), 50ms));

    holding.clear();
    // haproxy's threads may queue the clients in another order than they
    // connected: the next one served is whichever is answered first.
    for (size_t served = 0; served < queued.size(); ++served) {
        std::vector<pollfd> waiting_fds;
        for (const Fd &client : queued)
            waiting_fds.push_back({client.get(), POLLIN, 0});
        ASSERT_GT(poll(waiting_fds.data(), waiting_fds.size(), 20000), 0) << "no queued client was served";
        size_t k = 0;
        while (waiting_fds[k].revents == 0)
            ++k;
        EXPECT_EQ(read_exactly(queued[k].get(), 12, 20s), bytes({5, 0}) + socks5_reply(0)) << "queued client " << k;
        expect_echo(queued[k].get(), "queued " + std::to_string(k));
        // Its end leaves room for the next.
        queued[k].reset();
    }
    ASSERT_TRUE(wait_for_statistics(
        *haproxy,
        [](const std::string &m) { return backend(m, "current_queue") == 0 && backend(m, "current_sessions") == 0; },
        &metrics))
        << metrics;
    EXPECT_EQ(backend(metrics, "max_queue"), waiting);
    EXPECT_GE(backend(metrics, "max_queue_time_seconds"), 0.05);
    EXPECT_EQ(page_field(haproxy->statistics("/;csv"), "qcur"), "0");
}

// The machines of a pool on two machines: each a network namespace of its
// own joined to this test's by a veth pair, its instances listening on its
// end's address, which only this namespace (haproxy's) reaches.
struct Machine {
    std::string address;
    std::unique_ptr<PeerNetwork> network;
    std::vector<std::unique_ptr<ChildProcess>> instances;

    size_t tunnels() const
    {
        size_t count = 0;
        for (const auto &instance : instances)
            // "stablished" is the tools' own spelling, kept on purpose.
            count += instance->count_out("Bidirectional connection stablished\n");
        return count;
    }

    bool set_link(const char *state, std::string *error) const
    {
        ChildProcess ip(network->inside({find_program("ip"), "link", "set", network->device(), state}));
        if (ip.wait_exit(20s) == 0)
            return true;
        *error = "ip link set " + network->device() + " " + state + ": " + ip.err();
        return false;
    }
};

// Polls until the condition holds, at most for the timeout; its last value.
template <typename Condition>
bool eventually(Condition condition, milliseconds timeout = 10s)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One client of the load: greeting, request, an echo, the end. Empty when
// it went through, otherwise what failed.
std::string one_client(int port, const std::string &request, int index)
{
    Fd client = connect_tcp("127.0.0.1", port);
    std::string reply = socks5_connect(client.get(), request);
    if (reply != socks5_reply(0))
        return "no tunnel (" + std::to_string(reply.size()) + " bytes of reply)";
    std::string text = "client " + std::to_string(index);
    if (!send_all(client.get(), text) || read_exactly(client.get(), text.size(), 10s) != text)
        return "no echo";
    return "";
}

// Per session of haproxy's log (tcplog format), its server and its retries
// (the last of the five counts "actconn/feconn/beconn/srv_conn/retries",
// "+" in front when the session was sent to another server).
std::vector<std::pair<std::string, int>> logged_sessions(const std::string &log)
{
    std::vector<std::pair<std::string, int>> sessions;
    for (const std::string &line : lines_of(log)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        std::string server;
        for (const std::string &f : fields)
            if (f.rfind(POOL + "/", 0) == 0)
                server = f.substr(POOL.size() + 1);
        for (const std::string &f : fields) {
            if (server.empty() || std::count(f.begin(), f.end(), '/') != 4)
                continue;
            std::string retries = f.substr(f.rfind('/') + 1);
            if (!retries.empty() && retries[0] == '+')
                retries.erase(0, 1);
            if (!retries.empty() && isdigit(static_cast<unsigned char>(retries[0])))
                sessions.emplace_back(server, atoi(retries.c_str()));
        }
    }
    return sessions;
}

// The pool's file as on the haproxy machine, two machines of three
// instances each, with the server lines written from it. Clients come one
// after the other, and the first machine's link goes down among them:
// every client that comes after gets its tunnel, through the other
// machine, after at most one failed attempt, and each instance of the
// dropped machine is tried at most once before haproxy takes it out. With
// the link back, haproxy's check brings its instances in again and they
// take clients.
TEST(PoolMachines, KeepsServingWithOneMachinesLinkDownAndTakesItBack)
{
    std::string why;
    if (!is_root_or_explain(&why)) {
        ASSERT_EQ(why, "") << "it creates network namespaces";
        GTEST_SKIP() << "needs root: each machine is a network namespace of the test's own";
    }
    std::string error;
    ASSERT_TRUE(enter_own_namespaces(&error)) << error;
    const int per_machine = 3;
    const int first_port = 10801;
    std::vector<Machine> machines(2);
    for (size_t m = 0; m < machines.size(); ++m) {
        std::string net = "198.18." + std::to_string(m + 1) + ".";
        machines[m].address = net + "2";
        machines[m].network = PeerNetwork::create(net + "1", {machines[m].address}, &error);
        ASSERT_TRUE(machines[m].network) << error;
    }
    // The proxy, which the machines reach over their links.
    std::string tinyproxy = find_program("tinyproxy");
    ASSERT_NE(tinyproxy, "") << "tinyproxy is not installed (Debian package tinyproxy)";
    TempDir dir;
    int proxy_port = free_tcp_port();
    dir.write("tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                    "\nAllow 127.0.0.1\nAllow 198.18.0.0/16\nMaxClients 100\nLogLevel Error\n"
                                    "PidFile \"" + dir.file("tinyproxy.pid") + "\"\nLogFile \"" +
                                    dir.file("tinyproxy.log") + "\"\n");
    ChildProcess proxy({tinyproxy, "-d", "-c", dir.file("tinyproxy.conf")});
    ASSERT_TRUE(wait_for_tcp_listen(proxy_port, START_WAIT)) << proxy.err();
    EchoServer echo;
    for (size_t m = 0; m < machines.size(); ++m) {
        std::string gateway = "198.18." + std::to_string(m + 1) + ".1";
        for (int k = 0; k < per_machine; ++k) {
            std::string listen = machines[m].address + ":" + std::to_string(first_port + k);
            machines[m].instances.push_back(std::make_unique<ChildProcess>(machines[m].network->inside(
                {tool_path(SOCKS5_SERVER), gateway, std::to_string(proxy_port), listen})));
            ASSERT_TRUE(machines[m].instances.back()->wait_for_out("Press ENTER", START_WAIT))
                << listen << ": " << machines[m].instances.back()->out() << machines[m].instances.back()->err();
        }
    }
    std::string config = Haproxy::with_servers(
        Haproxy::shipped_file(),
        "INSTANCES=" + std::to_string(per_machine) + "\nFIRST_PORT=" + std::to_string(first_port) +
            "\nMACHINES=\"" + machines[0].address + " " + machines[1].address + "\"\n",
        &error);
    ASSERT_NE(config, "") << error;
    // A line per session, for the retries each client met.
    size_t at = config.find("local0 notice");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, 13, "local0 info");
    auto haproxy = Haproxy::start_with_servers(config, &error);
    ASSERT_TRUE(haproxy) << error;
    const std::string request = socks5_ipv4(127, 0, 0, 1, echo.port());
    auto servers_up = [&](const std::string &metrics, const Machine &machine) {
        int up = 0;
        for (int k = 0; k < per_machine; ++k)
            up += metric(metrics, "haproxy_server_status",
                         {"server=\"" + machine.address + ":" + std::to_string(first_port + k) + "\"",
                          "state=\"UP\""}) == 1;
        return up;
    };

    int client = 0;
    // Both machines serve.
    for (int k = 0; k < 2 * per_machine; ++k, ++client)
        ASSERT_EQ(one_client(haproxy->port(), request, client), "") << "client " << client << "\n"
                                                                   << haproxy->output();
    for (const Machine &machine : machines)
        EXPECT_TRUE(eventually([&] { return machine.tunnels() > 0; })) << machine.address;

    ASSERT_TRUE(machines[0].set_link("down", &error)) << error;
    size_t logged_before = haproxy->output().size();
    size_t through_second = machines[1].tunnels();
    const int after_drop = 4 * per_machine;
    milliseconds slowest{0};
    for (int k = 0; k < after_drop; ++k, ++client) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(one_client(haproxy->port(), request, client), "") << "client " << client << "\n"
                                                                   << haproxy->output();
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start));
    }
    RecordProperty("slowest_client_after_the_drop_ms", static_cast<int>(slowest.count()));
    EXPECT_TRUE(eventually([&] { return machines[1].tunnels() - through_second >= static_cast<size_t>(after_drop); }))
        << machines[1].tunnels() - through_second << " of " << after_drop << " through the other machine";
    std::string metrics = haproxy->statistics();
    EXPECT_EQ(servers_up(metrics, machines[0]), 0) << metrics;
    EXPECT_EQ(servers_up(metrics, machines[1]), per_machine) << metrics;
    double failed = 0;
    for (int k = 0; k < per_machine; ++k) {
        std::string server = machines[0].address + ":" + std::to_string(first_port + k);
        // Clients sent on from the instance after a failed connect.
        double errors = metric(metrics, "haproxy_server_redispatch_warnings_total", {"server=\"" + server + "\""});
        EXPECT_LE(errors, 1) << server;
        failed += errors;
    }
    EXPECT_GE(failed, 1) << "no client met the dropped link";
    std::vector<std::pair<std::string, int>> sessions;
    EXPECT_TRUE(eventually([&] {
        sessions = logged_sessions(haproxy->output().substr(logged_before));
        return sessions.size() >= static_cast<size_t>(after_drop);
    })) << haproxy->output();
    for (const auto &[server, retries] : sessions) {
        EXPECT_LE(retries, 1) << server;
        EXPECT_EQ(server.rfind(machines[1].address + ":", 0), 0u) << server;
    }

    ASSERT_TRUE(machines[0].set_link("up", &error)) << error;
    auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_statistics(
        *haproxy, [&](const std::string &m) { return servers_up(m, machines[0]) == per_machine; }, &metrics))
        << haproxy->output();
    RecordProperty("back_in_after_link_up_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - up).count()));
    size_t through_first = machines[0].tunnels();
    for (int k = 0; k < 2 * per_machine; ++k, ++client)
        EXPECT_EQ(one_client(haproxy->port(), request, client), "") << "client " << client;
    EXPECT_TRUE(eventually([&] { return machines[0].tunnels() > through_first; }))
        << "the machine whose link came back took no client";
    for (Machine &machine : machines)
        for (auto &instance : machine.instances) {
            instance->write_stdin("\n");
            EXPECT_EQ(instance->wait_exit(10s), 0);
        }
}

}  // namespace
