// bench-browser: real headless browsers (chromium, firefox-esr) load pages
// like the web's, one browser alone and four at once (each with a profile of
// its own), through tinyproxy: directly, through the pool (instances of
// tovrel-socks5server behind haproxy with the shipped configuration), and
// through the reference relay, a SOCKS 5 relay with a thread per connection
// and no limit that makes the same CONNECTs through the same tinyproxy: the
// least any path of SOCKS over CONNECT costs, and what the pool is held to.
// The web server answers each request 100 ms after it came, as a server a
// round trip away does, and keeps idle connections open 60 s, as nginx does.
// Pages: 60 images from 12 hosts; 200 images from 30 hosts, over HTTP/1.1
// and over HTTPS (an authority made for the run, which the browsers trust);
// and the 200-image page with one image host whose SYNs are dropped, where
// what counts is how soon every other image arrives. The run happens in a
// network namespace of its own, where the drop rule touches nothing else and
// no request can leave the machine. Needs root.
//
// Usage: bench-browser --bin-dir DIR --work DIR [--rounds N (5)] [--warm-up N (0)]
//                      [--one-rounds N (1)] [--instances N] [--maxconn N] [--balance NAME]
//                      [--nbthread N] [--browsers chromium,firefox] [--at-once 1,4]
//                      [--routes direct,pool,relay]
//                      [--cases idle,60,200,200-https,200-syn-drop]
// The route "microsocks" (not in the default run) is microsocks alone, with
// no proxy behind it; "one" (not in the default run) is one instance alone,
// its rounds after the others. The case "idle" is what an idle instance
// costs beside microsocks, "60-instant" the 60-image page from a server that
// answers at once and closes every connection (the old page).
// The pool is made as the shipped units make it: its instances on the ports
// 10801 and on, and haproxy's server lines written by tovrel-pool-servers
// from a pool's file with INSTANCES set to --instances (by default the
// browser gateway's size). --maxconn, --balance and --nbthread change the
// shipped configuration for this run only.
//
// The routes take turns round by round (direct, pool, relay, direct, ...),
// so that a change in the machine's load falls on all of them; the warm-up
// rounds go first and are not counted.
//
// Prints markdown tables: per page, browser and number at once, each route's
// median seconds from the page's answer to the beacon (every image loaded or
// failed) or to the last image not on the dropping host (for four at once,
// the slowest of the four), each round's seconds, the median of the rounds'
// own ratios to the reference relay and to the direct load of the same round
// with (min–max), and the most tunnels (connections to the SOCKS port) open
// at once during a load.
#include "report.h"

#include "local_ports.h"
#include "net.h"
#include "page_load.h"
#include "process.h"
#include "real_proxies.h"
#include "real_proxy_config.h"
#include "recorded_processes.h"
#include "socks_relay.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using pageload::Browser;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string bin_dir, work_dir;
    int rounds = 5;
    int warm_up = 0;
    int one_rounds = 1;
    int instances = 0;  // 0: the browser gateway's size
    int maxconn = 0;    // 0: as shipped
    std::string balance;
    int nbthread = 0;
    std::vector<std::string> browsers{"chromium", "firefox"};
    std::vector<int> at_once{1, 4};
    std::vector<std::string> routes{"direct", "pool", "relay"};
    std::vector<std::string> cases{"idle", "60", "200", "200-https", "200-syn-drop"};
};

Options options;

// A load that has not finished by then is given up.
constexpr int LOAD_LIMIT_SECONDS = 90;

// A page of the run: its shape, whether it is served over TLS, whether the
// server keeps connections and waits a round trip, and whether one image
// host drops every SYN (the last one).
struct Case {
    std::string name;
    pageload::PageShape shape;
    bool https = false, keep_alive = true, delayed = true, syn_drop = false;
    int dropped_host() const { return syn_drop ? shape.hosts - 1 : -1; }
};

bool case_named(const std::string &name, Case *c)
{
    const std::vector<Case> known = {
        {"60", pageload::SIXTY_IMAGES},
        {"200", pageload::TWO_HUNDRED_IMAGES},
        {"200-https", pageload::TWO_HUNDRED_IMAGES, true},
        {"200-syn-drop", pageload::TWO_HUNDRED_IMAGES, false, true, true, true},
        {"60-instant", pageload::SIXTY_IMAGES, false, false, false},
    };
    for (const Case &k : known)
        if (k.name == name) {
            *c = k;
            return true;
        }
    return false;
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        parts.push_back(part);
    return parts;
}

// Runs a command to its end; true when it exits with status 0 within 30 s.
bool run(const std::vector<std::string> &argv)
{
    testsupport::ChildProcess command(argv);
    return command.wait_exit(std::chrono::seconds(30)) == 0;
}

// The shipped configuration with this run's changes: every server line's
// maxconn, the balance line, and the thread count (the shipped file has no
// nbthread line, so haproxy takes every core: one goes in under "global").
std::string configuration()
{
    std::istringstream lines(testsupport::Haproxy::shipped_file());
    std::string changed;
    std::string threads = options.nbthread > 0 ? "    nbthread " + std::to_string(options.nbthread) + "\n" : "";
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "server" && options.maxconn > 0) {
            size_t at = line.find(" maxconn ");
            if (at != std::string::npos)
                line = line.substr(0, at) + " maxconn " + std::to_string(options.maxconn);
        } else if (keyword == "balance" && !options.balance.empty()) {
            line = "    balance " + options.balance;
        } else if (keyword == "nbthread" && !threads.empty()) {
            continue;
        }
        changed += line + "\n";
        if (keyword == "global")
            changed += threads;
    }
    return changed;
}

int pool_instances()
{
    return options.instances > 0 ? options.instances : realproxy::BROWSER_GATEWAY_INSTANCES;
}

// A SOCKS 5 server in front of tinyproxy: one instance, a pool of them
// behind haproxy, or the reference relay.
struct Route {
    std::string name;
    int port = 0;
    std::vector<testsupport::Process> processes;
    std::vector<int> instance_ports;
    std::unique_ptr<testsupport::SocksRelay> relay;
};

// The pool's ports, as the shipped pool's file has them: FIRST_PORT and on.
// Nothing else in the run's network namespace listens there (the ports it
// reserves lie above).
constexpr int FIRST_PORT = 10801;

// Starts count instances, a batch at a time, and waits for each to listen:
// on first_port and the ports after it, or with first_port 0 on ports
// reserved one by one. Their ports, or fewer when one would not listen.
std::vector<int> start_instances(int proxy_port, int count, int first_port, Route *route)
{
    std::vector<int> ports;
    constexpr int BATCH = 16;
    int retries = 0;
    while (static_cast<int>(ports.size()) < count) {
        std::vector<std::pair<int, size_t>> started;
        int batch = std::min(BATCH, count - static_cast<int>(ports.size()));
        for (int k = 0; k < batch; ++k) {
            int port = first_port > 0 ? first_port + static_cast<int>(ports.size()) + k : reserve_local_port();
            route->processes.push_back(testsupport::start_process(
                {options.bin_dir + "/tovrel-socks5server", "127.0.0.1", std::to_string(proxy_port),
                 std::to_string(port)},
                "", options.work_dir + "/instance-" + std::to_string(port) + ".err", true));
            started.push_back({port, route->processes.size() - 1});
        }
        int failed = 0;
        for (auto [port, index] : started) {
            if (testsupport::wait_until_listening(route->processes[index], port, 5000))
                ports.push_back(port);
            else
                ++failed;
        }
        if (failed > 0 && (first_port > 0 || ++retries > 3))
            break;
    }
    return ports;
}

bool start_route(const std::string &name, int proxy_port, Route *route, std::string *error)
{
    route->name = name;
    if (name == "direct")
        return true;
    if (name == "relay") {
        route->relay = std::make_unique<testsupport::SocksRelay>();
        if (!route->relay->start(proxy_port, error))
            return false;
        route->port = route->relay->port();
        return true;
    }
    if (name == "microsocks") {
        // Not through the proxy: the least a SOCKS 5 server costs a browser,
        // to tell the browser's own limits from the pool's.
        route->port = reserve_local_port();
        route->processes.push_back(testsupport::start_process(
            {testsupport::find_program("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(route->port)}, "",
            options.work_dir + "/microsocks.err", false));
        if (testsupport::wait_for_tcp_listen(route->port, std::chrono::milliseconds(5000)))
            return true;
        *error = "microsocks did not listen";
        return false;
    }
    int count = name == "one" ? 1 : pool_instances();
    route->instance_ports = start_instances(proxy_port, count, name == "one" ? 0 : FIRST_PORT, route);
    if (static_cast<int>(route->instance_ports.size()) < count) {
        *error = "tovrel-socks5server did not listen";
        return false;
    }
    if (name == "one") {
        route->port = route->instance_ports[0];
        return true;
    }
    // The server lines as the shipped units write them, from a pool's file
    // of this size (tovrel-pool-servers); only the public port is changed.
    std::string pool_conf = "INSTANCES=" + std::to_string(count) + "\nFIRST_PORT=" + std::to_string(FIRST_PORT) +
                            "\nADDRESS=127.0.0.1\nMACHINES=127.0.0.1\n";
    std::string config = testsupport::Haproxy::with_servers(configuration(), pool_conf, error);
    if (config.empty())
        return false;
    route->port = reserve_local_port();
    std::string base = options.work_dir + "/haproxy";
    std::ofstream(base + ".cfg") << realproxy::haproxy_pool_config(config, route->port, {});
    route->processes.push_back(testsupport::start_process(
        {testsupport::find_program("haproxy"), "-db", "-f", base + ".cfg"}, base + ".log", base + ".err", false));
    if (!testsupport::wait_for_tcp_listen(route->port, std::chrono::milliseconds(10000))) {
        *error = "haproxy did not listen (see " + base + ".err)";
        return false;
    }
    return true;
}

void stop_route(Route *route)
{
    for (testsupport::Process &p : route->processes)
        testsupport::stop_process(p, 1000);
    route->processes.clear();
    if (route->relay)
        route->relay->stop();
}

// The rule that drops every SYN to the dropped host, in a table of this
// run's own; false when nft cannot set it.
bool drop_syns(bool on, int host)
{
    if (!on)
        return run({testsupport::find_program("nft"), "delete", "table", "inet", "pageload"});
    std::string rule = "add table inet pageload\n"
                       "add chain inet pageload input { type filter hook input priority 0; }\n"
                       "add rule inet pageload input ip daddr " +
                       pageload::image_host(host) + " tcp flags & (syn | ack) == syn drop\n";
    std::ofstream(options.work_dir + "/drop.nft") << rule;
    return run({testsupport::find_program("nft"), "-f", options.work_dir + "/drop.nft"});
}

// The established connections whose local port is port, in this network
// namespace (the server's side of each).
int established_at(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        count += state == "01" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0;
    }
    return count;
}

// Counts, while it lives, the most connections at once at a port, every
// 20 ms.
class TunnelSampler {
public:
    explicit TunnelSampler(int port)
        : thread_([this, port] {
              while (port != 0 && !done_) {
                  most_ = std::max(most_.load(), established_at(port));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~TunnelSampler() { finish(); }
    int finish()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return most_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> most_{0};
    std::thread thread_;
};

// How many forks the machine's task limit (the pids cgroup of this process,
// v1 or v2) has refused so far; -1 when it cannot be read. A browser whose
// fork was refused loses a process and with it, often, the page.
long fork_refusals()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string path;
    for (std::string line; std::getline(groups, line);) {
        size_t colon = line.find(':'), second = line.find(':', colon + 1);
        std::string controllers = line.substr(colon + 1, second - colon - 1);
        if (controllers == "pids")
            path = "/sys/fs/cgroup/pids" + line.substr(second + 1);
        else if (controllers.empty() && path.empty())
            path = "/sys/fs/cgroup" + line.substr(second + 1);
    }
    std::ifstream events(path + "/pids.events");
    std::string key;
    long count = -1;
    while (events >> key >> count)
        if (key == "max")
            return count;
    return -1;
}

// One load of the page by count browsers at once; the seconds the slowest
// took, or -1 when any did not get every image in time; *tunnels gets the most
// connections open at once to the route's SOCKS port (0 for direct), and
// *forks_refused is set when the machine refused a fork meanwhile.
double load_once(Browser browser, int count, const Route &route, pageload::PageServer &server, const Case &c,
                 int *tunnels, bool *forks_refused)
{
    static int serial = 0;
    server.reset();
    long refused_before = fork_refusals();
    TunnelSampler sampler(route.port);
    std::vector<testsupport::Process> browsers;
    std::vector<std::string> dirs;
    bool started = true;
    for (int k = 0; k < count; ++k) {
        std::string dir = options.work_dir + "/profile-" + std::to_string(++serial);
        std::filesystem::create_directories(dir);
        dirs.push_back(dir);
        std::string error;
        std::vector<std::string> argv =
            pageload::browser_command(browser, testsupport::find_program(pageload::browser_program(browser)),
                                      route.port, dir, server.url(k), server.ca_file(), &error);
        if (argv.empty()) {
            fprintf(stderr, "bench-browser: %s\n", error.c_str());
            started = false;
            break;
        }
        browsers.push_back(testsupport::start_process(argv, dir + ".out", dir + ".err", false));
    }
    auto until = Clock::now() + std::chrono::seconds(LOAD_LIMIT_SECONDS);
    double slowest = started ? 0 : -1;
    for (int k = 0; k < count && slowest >= 0; ++k) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        double seconds = -1;
        std::optional<int> loaded;
        if (c.syn_drop) {
            if (server.wait_for_images(c.dropped_host(), left, k))
                seconds = server.seconds_to_images(c.dropped_host(), k);
        } else if ((loaded = server.wait_for_beacon(left, k)) == c.shape.images) {
            seconds = server.seconds_to_beacon(k);
        }
        // A beacon that counts fewer images is a load that did not complete:
        // the browser gave up on some.
        if (seconds < 0)
            fprintf(stderr, "bench-browser: %s %d of %d through %s: %zu images served, %s (%s)\n",
                    pageload::browser_name(browser), k + 1, count, route.name.c_str(), server.images_served(k).size(),
                    loaded ? ("the page counted " + std::to_string(*loaded)).c_str() : "no beacon",
                    dirs[static_cast<size_t>(k)].c_str());
        slowest = seconds < 0 ? -1 : std::max(slowest, seconds);
    }
    *tunnels = sampler.finish();
    if (long refused = fork_refusals() - refused_before; refused > 0 && refused_before >= 0) {
        fprintf(stderr, "bench-browser: the machine refused %ld forks during a load of %s through %s\n", refused,
                pageload::browser_name(browser), route.name.c_str());
        *forks_refused = true;
    }
    for (testsupport::Process &p : browsers)
        testsupport::stop_process(p, 5000);
    std::error_code ignored;
    for (const std::string &dir : dirs)
        std::filesystem::remove_all(dir, ignored);
    return slowest;
}

std::string number(double value, int decimals)
{
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A load that did not complete: some image never came (the browser gave up
// on it), or the page was not in within LOAD_LIMIT_SECONDS.
std::string seconds_text(double seconds)
{
    return seconds < 0 ? "incomplete" : number(seconds, 2);
}

// The loads of one route, one entry a round: seconds, or -1 for a load that
// did not finish; and the most tunnels at once in each.
struct Rounds {
    std::vector<double> seconds;
    std::vector<double> tunnels;
    int forks_refused = 0;  // loads during which the machine refused a fork
};

int finished(const Rounds &rounds)
{
    return static_cast<int>(
        std::count_if(rounds.seconds.begin(), rounds.seconds.end(), [](double s) { return s >= 0; }));
}

// The median seconds, counting a load that did not finish as longer than
// any that did; -1 when that median is such a load.
double median_seconds(const Rounds &rounds)
{
    std::vector<double> counted;
    for (double s : rounds.seconds)
        counted.push_back(s < 0 ? 1e9 : s);
    double middle = bench::median(counted);
    return middle >= 1e9 ? -1 : middle;
}

// Each round's seconds in order, to show how the rounds went.
std::string rounds_text(const Rounds &rounds)
{
    std::string text;
    for (double s : rounds.seconds) {
        if (!text.empty())
            text += ' ';
        text += s < 0 ? std::string("–") : number(s, 2);
    }
    return text;
}

// The rounds' own ratios to another route's load of the same round: the two
// were loaded one right after the other, so load that comes and goes on the
// machine between rounds falls on both. A round whose other load did not
// finish has none; one whose own load did not finish counts as infinite.
std::vector<double> round_ratios(const Rounds &route, const Rounds &other)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < route.seconds.size() && i < other.seconds.size(); ++i)
        if (other.seconds[i] > 0)
            ratios.push_back(route.seconds[i] >= 0 ? route.seconds[i] / other.seconds[i] : INFINITY);
    return ratios;
}

std::string ratio_text(double ratio)
{
    return std::isinf(ratio) ? "∞" : number(ratio, 2);
}

// "median (min–max)" of the ratios.
std::string ratios_text(const std::vector<double> &ratios)
{
    if (ratios.empty())
        return "";
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return ratio_text(bench::median(ratios)) + " (" + ratio_text(*low) + "–" + ratio_text(*high) + ")";
}

// "median (max)" of the tunnels at once.
std::string tunnels_text(const Rounds &rounds)
{
    if (rounds.tunnels.empty() || *std::max_element(rounds.tunnels.begin(), rounds.tunnels.end()) == 0)
        return "";
    return number(bench::median(rounds.tunnels), 0) + " (" +
           number(*std::max_element(rounds.tunnels.begin(), rounds.tunnels.end()), 0) + ")";
}

// The pool's target: every load finished, and the median of its rounds'
// ratios to the reference relay within 1.15× (for the page with the dropping
// host, every other image within 1.3×); other routes have none.
std::string verdict(const std::string &route, const Case &c, const Rounds &rounds, const std::vector<double> &ratios)
{
    if (route != "pool")
        return "";
    double bound = c.syn_drop ? 1.3 : 1.15;
    std::string text = "all loads, ≤ " + number(bound, c.syn_drop ? 1 : 2) + "× relay: ";
    if (ratios.empty())
        return text + "unknown";
    bool met = finished(rounds) == static_cast<int>(rounds.seconds.size()) && bench::median(ratios) <= bound;
    return text + (met ? "met" : "**not met**");
}

void print_header()
{
    printf("| browser | page | at once | route | seconds | rounds (s) | × relay | × direct | loads | tunnels at "
           "once | target |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
}

// One browser, page and number at once: the routes other than "one" take
// turns, a load each per round (direct, pool, relay, ...), after the warm-up
// rounds, which are not counted; then "one", which is slow by design, its
// rounds on their own, compared with the median direct load.
bool measure(Browser browser, int count, const Case &c, std::vector<Route> &routes, int proxy_port,
             pageload::PageServer &server)
{
    std::vector<Rounds> loads(routes.size());
    for (int round = 0; round < options.warm_up + options.rounds; ++round)
        for (size_t r = 0; r < routes.size(); ++r) {
            int tunnels = 0;
            bool refused = false;
            double seconds = load_once(browser, count, routes[r], server, c, &tunnels, &refused);
            if (round >= options.warm_up) {
                loads[r].seconds.push_back(seconds);
                loads[r].tunnels.push_back(tunnels);
                loads[r].forks_refused += refused;
            }
        }
    const Rounds *direct = nullptr, *relay = nullptr;
    for (size_t r = 0; r < routes.size(); ++r) {
        if (routes[r].name == "direct")
            direct = &loads[r];
        if (routes[r].name == "relay")
            relay = &loads[r];
    }
    for (size_t r = 0; r < routes.size(); ++r) {
        const std::string &name = routes[r].name;
        std::vector<double> to_relay = relay && name != "relay" ? round_ratios(loads[r], *relay) : std::vector<double>{};
        std::vector<double> to_direct =
            direct && name != "direct" ? round_ratios(loads[r], *direct) : std::vector<double>{};
        std::string refused = loads[r].forks_refused > 0
                                  ? " (forks refused in " + std::to_string(loads[r].forks_refused) + ")"
                                  : "";
        printf("| %s | %s | %d | %s | %s | %s | %s | %s | %d of %zu%s | %s | %s |\n", pageload::browser_name(browser),
               c.name.c_str(), count, name.c_str(), seconds_text(median_seconds(loads[r])).c_str(),
               rounds_text(loads[r]).c_str(), ratios_text(to_relay).c_str(), ratios_text(to_direct).c_str(),
               finished(loads[r]), loads[r].seconds.size(), refused.c_str(), tunnels_text(loads[r]).c_str(),
               verdict(name, c, loads[r], to_relay).c_str());
        fflush(stdout);
    }
    if (std::find(options.routes.begin(), options.routes.end(), "one") == options.routes.end())
        return true;
    Route one;
    std::string error;
    if (!start_route("one", proxy_port, &one, &error)) {
        fprintf(stderr, "bench-browser: %s\n", error.c_str());
        stop_route(&one);
        return false;
    }
    Rounds rounds;
    for (int round = 0; round < options.one_rounds; ++round) {
        int tunnels = 0;
        bool refused = false;
        rounds.seconds.push_back(load_once(browser, count, one, server, c, &tunnels, &refused));
        rounds.tunnels.push_back(tunnels);
    }
    stop_route(&one);
    double middle = median_seconds(rounds), direct_middle = direct ? median_seconds(*direct) : -1;
    std::string ratio = middle > 0 && direct_middle > 0 ? ratio_text(middle / direct_middle) : "";
    printf("| %s | %s | %d | one | %s | %s |  | %s | %d of %zu | %s |  |\n", pageload::browser_name(browser),
           c.name.c_str(), count, seconds_text(middle).c_str(), rounds_text(rounds).c_str(), ratio.c_str(),
           finished(rounds), rounds.seconds.size(), tunnels_text(rounds).c_str());
    fflush(stdout);
    return true;
}

// What an idle process costs: resident and proportional set (kB), and how
// often it runs (the scheduler's count of its times on a core, per second).
struct IdleCost {
    double rss_kb = 0, pss_kb = 0, wakeups = 0;
};

double status_kb(const std::string &file, const std::string &key)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return atof(line.c_str() + key.size());
    return 0;
}

// Of every thread of the process.
long timeslices(pid_t pid)
{
    long total = 0;
    std::error_code ignored;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "schedstat");
        long long cpu = 0, wait = 0, slices = 0;
        in >> cpu >> wait >> slices;
        total += static_cast<long>(slices);
    }
    return total;
}

// The average idle cost of the processes, their runs counted over the
// seconds given.
IdleCost idle_cost(const std::vector<pid_t> &pids, int seconds)
{
    std::vector<long> before;
    for (pid_t pid : pids)
        before.push_back(timeslices(pid));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    IdleCost cost;
    for (size_t i = 0; i < pids.size(); ++i) {
        std::string proc = "/proc/" + std::to_string(pids[i]);
        cost.rss_kb += status_kb(proc + "/status", "VmRSS:");
        cost.pss_kb += status_kb(proc + "/smaps_rollup", "Pss:");
        cost.wakeups += static_cast<double>(timeslices(pids[i]) - before[i]) / seconds;
    }
    double n = static_cast<double>(std::max<size_t>(pids.size(), 1));
    cost.rss_kb /= n;
    cost.pss_kb /= n;
    cost.wakeups /= n;
    return cost;
}

// Milliseconds from the start of a program until it accepts a connection
// at port, tried every half millisecond; -1 when it does not within 5 s.
double start_ms(const std::vector<std::string> &argv, int port, testsupport::Process *process)
{
    auto started = Clock::now();
    *process = testsupport::start_process(argv, "", "", true);
    while (Clock::now() - started < std::chrono::seconds(5)) {
        int fd = testsupport::connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

// The idle cost of the pool's instances, haproxy's and microsocks's; with
// the start times of ten instances and ten microsocks.
bool measure_idle(int proxy_port)
{
    Route pool;
    std::string error;
    if (!start_route("pool", proxy_port, &pool, &error)) {
        fprintf(stderr, "bench-browser: %s\n", error.c_str());
        stop_route(&pool);
        return false;
    }
    std::vector<pid_t> instances;
    for (size_t i = 0; i + 1 < pool.processes.size(); ++i)
        instances.push_back(pool.processes[i].pid);
    IdleCost each = idle_cost(instances, 10);
    IdleCost haproxy = idle_cost({pool.processes.back().pid}, 10);
    stop_route(&pool);

    std::string microsocks = testsupport::find_program("microsocks");
    std::vector<double> tool_starts, micro_starts;
    std::vector<testsupport::Process> micro(10);
    for (int k = 0; k < 10; ++k) {
        testsupport::Process p;
        int port = reserve_local_port();
        tool_starts.push_back(start_ms(
            {options.bin_dir + "/tovrel-socks5server", "127.0.0.1", std::to_string(proxy_port), std::to_string(port)},
            port, &p));
        testsupport::stop_process(p, 1000);
        if (!microsocks.empty()) {
            port = reserve_local_port();
            micro_starts.push_back(start_ms({microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)}, port,
                                            &micro[static_cast<size_t>(k)]));
        }
    }
    std::vector<pid_t> micro_pids;
    for (const testsupport::Process &p : micro)
        if (p.pid > 0)
            micro_pids.push_back(p.pid);
    IdleCost micro_each = idle_cost(micro_pids, 10);
    for (testsupport::Process &p : micro)
        if (p.pid > 0)
            testsupport::stop_process(p, 1000);

    printf("| idle process | count | RSS kB each | PSS kB each | runs a second each | start ms (median of 10) |\n"
           "|---|---|---|---|---|---|\n");
    printf("| tovrel-socks5server (pool instance) | %zu | %s | %s | %s | %s |\n", instances.size(),
           number(each.rss_kb, 0).c_str(), number(each.pss_kb, 0).c_str(), number(each.wakeups, 2).c_str(),
           number(bench::median(tool_starts), 1).c_str());
    printf("| haproxy (the pool's) | 1 | %s | %s | %s |  |\n", number(haproxy.rss_kb, 0).c_str(),
           number(haproxy.pss_kb, 0).c_str(), number(haproxy.wakeups, 2).c_str());
    if (microsocks.empty())
        printf("| microsocks | not installed |  |  |  |  |\n");
    else
        printf("| microsocks | %zu | %s | %s | %s | %s |\n", micro_pids.size(), number(micro_each.rss_kb, 0).c_str(),
               number(micro_each.pss_kb, 0).c_str(), number(micro_each.wakeups, 2).c_str(),
               number(bench::median(micro_starts), 1).c_str());
    printf("\n");
    fflush(stdout);
    return true;
}

// One page: the server, the drop rule, the routes (started once for every
// browser and number at once), and the measures.
bool measure_case(const Case &c, int proxy_port)
{
    pageload::PageServer server;
    std::string error;
    pageload::ServerOptions server_options;
    server_options.shape = c.shape;
    server_options.keep_alive = c.keep_alive;
    server_options.delay = c.delayed ? pageload::ROUND_TRIP : std::chrono::milliseconds(0);
    server_options.https = c.https;
    server_options.work_dir = options.work_dir + "/page-" + c.name;
    if (!server.start(server_options, &error)) {
        fprintf(stderr, "bench-browser: %s\n", error.c_str());
        return false;
    }
    if (c.syn_drop && !drop_syns(true, c.dropped_host())) {
        fprintf(stderr, "bench-browser: nft could not set the drop rule\n");
        return false;
    }
    bool ok = true;
    std::vector<Route> routes;
    for (const std::string &name : options.routes) {
        if (name == "one")
            continue;
        Route route;
        if (!start_route(name, proxy_port, &route, &error)) {
            fprintf(stderr, "bench-browser: %s\n", error.c_str());
            stop_route(&route);
            ok = false;
            continue;
        }
        routes.push_back(std::move(route));
    }
    for (const std::string &browser_text : options.browsers) {
        Browser browser = browser_text == "chromium" ? Browser::Chromium : Browser::Firefox;
        if (testsupport::find_program(pageload::browser_program(browser)).empty()) {
            fprintf(stderr, "bench-browser: %s is not installed\n", pageload::browser_program(browser));
            ok = false;
            continue;
        }
        for (int count : options.at_once)
            ok = measure(browser, count, c, routes, proxy_port, server) && ok;
    }
    for (Route &route : routes)
        stop_route(&route);
    if (c.syn_drop)
        drop_syns(false, c.dropped_host());
    server.stop();
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--bin-dir")
            options.bin_dir = value;
        else if (name == "--work")
            options.work_dir = value;
        else if (name == "--rounds")
            options.rounds = std::max(1, atoi(value.c_str()));
        else if (name == "--warm-up")
            options.warm_up = std::max(0, atoi(value.c_str()));
        else if (name == "--one-rounds")
            options.one_rounds = std::max(1, atoi(value.c_str()));
        else if (name == "--instances")
            options.instances = atoi(value.c_str());
        else if (name == "--maxconn")
            options.maxconn = atoi(value.c_str());
        else if (name == "--balance")
            options.balance = value;
        else if (name == "--nbthread")
            options.nbthread = atoi(value.c_str());
        else if (name == "--browsers")
            options.browsers = split(value);
        else if (name == "--at-once") {
            options.at_once.clear();
            for (const std::string &count : split(value))
                options.at_once.push_back(std::max(1, atoi(count.c_str())));
        } else if (name == "--routes")
            options.routes = split(value);
        else if (name == "--cases")
            options.cases = split(value);
        else {
            fprintf(stderr, "bench-browser: unknown argument %s\n", name.c_str());
            return 2;
        }
    }
    if (options.bin_dir.empty() || options.work_dir.empty()) {
        fprintf(stderr, "bench-browser: --bin-dir and --work are needed\n");
        return 2;
    }
    for (const std::string &name : options.cases) {
        Case c;
        if (name != "idle" && !case_named(name, &c)) {
            fprintf(stderr, "bench-browser: unknown case %s\n", name.c_str());
            return 2;
        }
    }
    testsupport::install_cleanup_handlers();
    if (unshare(CLONE_NEWNET) != 0 || !testsupport::bring_loopback_up()) {
        fprintf(stderr, "bench-browser: needs root, for a network namespace of its own\n");
        return 1;
    }
    for (const char *program : {"tinyproxy", "haproxy", "nft", "openssl"})
        if (testsupport::find_program(program).empty()) {
            fprintf(stderr, "bench-browser: %s is not installed\n", program);
            return 1;
        }
    // Four browsers hold hundreds of connections, each a descriptor or two
    // here and in every part they pass.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::string proxy_dir = options.work_dir + "/tinyproxy";
    std::filesystem::create_directories(proxy_dir);
    std::filesystem::permissions(proxy_dir, std::filesystem::perms::all);
    int proxy_port = reserve_local_port();
    std::ofstream(proxy_dir + "/tinyproxy.conf") << realproxy::tinyproxy_config(proxy_port, proxy_dir, 4000);
    testsupport::Process proxy = testsupport::start_process(
        {testsupport::find_program("tinyproxy"), "-d", "-c", proxy_dir + "/tinyproxy.conf"}, "",
        proxy_dir + "/stderr", false);
    if (!testsupport::wait_for_tcp_listen(proxy_port, std::chrono::milliseconds(20000))) {
        fprintf(stderr, "bench-browser: tinyproxy did not listen\n");
        return 1;
    }

    int status = 0;
    bool header = false;
    for (const std::string &name : options.cases) {
        if (name == "idle") {
            if (!measure_idle(proxy_port))
                status = 1;
            continue;
        }
        Case c;
        case_named(name, &c);
        if (!header)
            print_header();
        header = true;
        if (!measure_case(c, proxy_port))
            status = 1;
    }
    testsupport::stop_process(proxy);
    return status;
}
