// bench-browser: real headless browsers (chromium, firefox-esr) load a page
// of sixty images from twelve hosts, directly, through the pool (instances
// of tovrel-socks5server behind haproxy with the shipped configuration) and
// through one instance alone, each through tinyproxy. Three cases: a web
// server that closes every connection after its response; one that keeps
// connections alive for 60 s; and one image host whose SYNs are dropped,
// where what counts is how soon every other image arrives. The run happens
// in a network namespace of its own, where the drop rule touches nothing
// else and no request can leave the machine. Needs root.
//
// Usage: bench-browser --bin-dir DIR --work DIR [--rounds N (5)] [--warm-up N (0)]
//                      [--one-rounds N (1)] [--instances N] [--maxconn N] [--balance NAME]
//                      [--nbthread N] [--browsers chromium,firefox]
//                      [--routes direct,pool,one] [--cases plain,keep-alive,syn-drop]
// The route "microsocks" (not in the default run) is microsocks alone, with
// no proxy behind it.
// --instances, --maxconn, --balance and --nbthread change the shipped
// configuration for this run only, to compare others with it.
//
// The routes take turns round by round (direct, pool, ..., direct, pool,
// ...), so that a change in the machine's load falls on all of them; the
// warm-up rounds go first and are not counted. "one" runs its rounds after
// the others, on its own.
//
// Prints a markdown table: per browser, case and route, the median seconds
// from the page's request to the beacon (every image loaded or failed), or
// to the last image not on the dropping host, each round's seconds, and the
// median of the rounds' own ratios to the direct load of the same round,
// (min–max) beside it; for "one", the ratio of its median to direct's.
#include "report.h"

#include "local_ports.h"
#include "net.h"
#include "page_load.h"
#include "process.h"
#include "real_proxies.h"
#include "real_proxy_config.h"
#include "recorded_processes.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using pageload::Browser;

struct Options {
    std::string bin_dir, work_dir;
    int rounds = 5;
    int warm_up = 0;
    int one_rounds = 1;
    int instances = 0;  // 0: as many as the shipped configuration has server lines
    int maxconn = 0;    // 0: as shipped
    std::string balance;
    int nbthread = 0;
    std::vector<std::string> browsers{"chromium", "firefox"};
    std::vector<std::string> routes{"direct", "pool", "one"};
    std::vector<std::string> cases{"plain", "keep-alive", "syn-drop"};
};

Options options;

// A load that has not finished by then is given up.
constexpr int LOAD_LIMIT_SECONDS = 90;
// The image host whose SYNs are dropped in the syn-drop case.
constexpr int DROPPED_HOST = pageload::IMAGE_HOSTS - 1;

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
    std::istringstream lines(testsupport::Haproxy::shipped_config());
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

// A SOCKS 5 server in front of tinyproxy: one instance, or a pool of them
// behind haproxy.
struct Route {
    std::string name;
    int port = 0;
    std::vector<testsupport::Process> processes;
};

int start_instance(int proxy_port, Route *route, std::string *error)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = reserve_local_port();
        std::string log = options.work_dir + "/instance-" + std::to_string(port);
        route->processes.push_back(testsupport::start_process(
            {options.bin_dir + "/tovrel-socks5server", "127.0.0.1", std::to_string(proxy_port), std::to_string(port)},
            "", log + ".err", true));
        if (testsupport::wait_for_tcp_listen(port, std::chrono::milliseconds(5000)))
            return port;
        testsupport::stop_process(route->processes.back(), 200);
        route->processes.pop_back();
    }
    *error = "tovrel-socks5server did not listen";
    return 0;
}

bool start_route(const std::string &name, int proxy_port, Route *route, std::string *error)
{
    route->name = name;
    if (name == "direct")
        return true;
    if (name == "one") {
        route->port = start_instance(proxy_port, route, error);
        return route->port != 0;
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
    std::string config = configuration();
    int count = options.instances > 0 ? options.instances : realproxy::haproxy_server_count(config);
    std::vector<int> ports;
    for (int k = 0; k < count; ++k) {
        int port = start_instance(proxy_port, route, error);
        if (port == 0)
            return false;
        ports.push_back(port);
    }
    route->port = reserve_local_port();
    std::string base = options.work_dir + "/haproxy";
    std::ofstream(base + ".cfg") << realproxy::haproxy_pool_config(config, route->port, ports);
    route->processes.push_back(
        testsupport::start_process({testsupport::find_program("haproxy"), "-db", "-f", base + ".cfg"}, base + ".log",
                             base + ".err", false));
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
}

// The rule that drops every SYN to the dropped host, in a table of this
// run's own; false when nft cannot set it.
bool drop_syns(bool on)
{
    if (!on)
        return run({testsupport::find_program("nft"), "flush", "table", "inet", "pageload"});
    std::string rule = "add table inet pageload\n"
                       "add chain inet pageload input { type filter hook input priority 0; }\n"
                       "add rule inet pageload input ip daddr " +
                       pageload::image_host(DROPPED_HOST) + " tcp flags & (syn | ack) == syn drop\n";
    std::ofstream(options.work_dir + "/drop.nft") << rule;
    return run({testsupport::find_program("nft"), "-f", options.work_dir + "/drop.nft"});
}

// One load; the seconds it took, or -1 when it did not finish in time.
double load_once(Browser browser, const Route &route, pageload::PageServer &server, bool syn_drop)
{
    static int serial = 0;
    std::string dir = options.work_dir + "/profile-" + std::to_string(++serial);
    std::filesystem::create_directories(dir);
    server.reset();
    std::vector<std::string> argv = pageload::browser_command(
        browser, testsupport::find_program(pageload::browser_program(browser)), route.port, dir, server.url());
    testsupport::Process p = testsupport::start_process(argv, dir + ".out", dir + ".err", false);
    auto limit = std::chrono::seconds(LOAD_LIMIT_SECONDS);
    double seconds = -1;
    if (syn_drop) {
        if (server.wait_for_images(DROPPED_HOST, limit))
            seconds = server.seconds_to_images(DROPPED_HOST);
    } else if (server.wait_for_beacon(limit)) {
        seconds = server.seconds_to_beacon();
    }
    testsupport::stop_process(p, 5000);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return seconds;
}

std::string seconds_text(double seconds)
{
    char text[32];
    if (seconds < 0)
        return "> " + std::to_string(LOAD_LIMIT_SECONDS);
    snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::string number(double value, int decimals)
{
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The loads of one route, one entry a round: seconds, or -1 for a load that
// did not finish.
using Rounds = std::vector<double>;

int finished(const Rounds &rounds)
{
    return static_cast<int>(std::count_if(rounds.begin(), rounds.end(), [](double s) { return s >= 0; }));
}

// The median seconds, counting a load that did not finish as longer than
// any that did; -1 when that median is such a load.
double median_seconds(const Rounds &rounds)
{
    Rounds counted;
    for (double s : rounds)
        counted.push_back(s < 0 ? 1e9 : s);
    double middle = bench::median(counted);
    return middle >= 1e9 ? -1 : middle;
}

// Each round's seconds in order, to show how the rounds went.
std::string rounds_text(const Rounds &rounds)
{
    std::string text;
    for (double s : rounds) {
        if (!text.empty())
            text += ' ';
        text += s < 0 ? std::string("–") : number(s, 2);
    }
    return text;
}

// The rounds' own ratios to the direct load of the same round: the two were
// loaded one right after the other, so load that comes and goes on the
// machine between rounds falls on both. A round whose direct load did not
// finish has none; one whose route load did not finish counts as infinite.
std::vector<double> round_ratios(const Rounds &route, const Rounds &direct)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < route.size() && i < direct.size(); ++i)
        if (direct[i] > 0)
            ratios.push_back(route[i] >= 0 ? route[i] / direct[i] : INFINITY);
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

// The pool's target: its load within 1.5× the direct one, or with the
// dropping host every other image within 2×, for the median of the rounds'
// ratios; other routes have none.
std::string verdict(const std::string &route, bool syn_drop, const std::vector<double> &ratios)
{
    if (route != "pool")
        return "";
    double bound = syn_drop ? 2.0 : 1.5;
    std::string text = "≤ " + std::string(syn_drop ? "2" : "1.5") + "× direct: ";
    if (ratios.empty())
        return text + "unknown";
    return text + (bench::median(ratios) <= bound ? "met" : "**not met**");
}

void print_row(Browser browser, const std::string &case_name, const std::string &route, const Rounds &rounds,
               const std::string &ratio, const std::string &target)
{
    printf("| %s | %s | %s | %s | %s | %s | %d of %zu | %s |\n", pageload::browser_name(browser),
           case_name.c_str(), route.c_str(), seconds_text(median_seconds(rounds)).c_str(),
           rounds_text(rounds).c_str(), ratio.c_str(), finished(rounds), rounds.size(), target.c_str());
    fflush(stdout);
}

// One browser and case: the routes other than "one" take turns, a load each
// per round (direct, pool, ..., direct, pool, ...), after the warm-up rounds,
// which are not counted; then "one", which is slow by design, its rounds on
// their own, compared with the median direct load.
bool measure(Browser browser, const std::string &case_name, int proxy_port, pageload::PageServer &server)
{
    bool syn_drop = case_name == "syn-drop";
    bool ok = true;
    std::vector<Route> routes;
    std::vector<Rounds> loads;
    for (const std::string &name : options.routes) {
        if (name == "one")
            continue;
        Route route;
        std::string error;
        if (!start_route(name, proxy_port, &route, &error)) {
            fprintf(stderr, "bench-browser: %s\n", error.c_str());
            stop_route(&route);
            ok = false;
            continue;
        }
        routes.push_back(std::move(route));
    }
    loads.resize(routes.size());
    for (int round = 0; round < options.warm_up + options.rounds; ++round)
        for (size_t r = 0; r < routes.size(); ++r) {
            double seconds = load_once(browser, routes[r], server, syn_drop);
            if (round >= options.warm_up)
                loads[r].push_back(seconds);
        }
    const Rounds *direct = nullptr;
    for (size_t r = 0; r < routes.size(); ++r) {
        stop_route(&routes[r]);
        if (routes[r].name == "direct")
            direct = &loads[r];
    }
    for (size_t r = 0; r < routes.size(); ++r) {
        std::vector<double> ratios = direct ? round_ratios(loads[r], *direct) : std::vector<double>{};
        print_row(browser, case_name, routes[r].name, loads[r], routes[r].name == "direct" ? "" : ratios_text(ratios),
                  verdict(routes[r].name, syn_drop, ratios));
    }
    if (std::find(options.routes.begin(), options.routes.end(), "one") == options.routes.end())
        return ok;
    Route one;
    std::string error;
    if (!start_route("one", proxy_port, &one, &error)) {
        fprintf(stderr, "bench-browser: %s\n", error.c_str());
        stop_route(&one);
        return false;
    }
    Rounds rounds;
    for (int round = 0; round < options.one_rounds; ++round)
        rounds.push_back(load_once(browser, one, server, syn_drop));
    stop_route(&one);
    double middle = median_seconds(rounds), direct_middle = direct ? median_seconds(*direct) : -1;
    std::string ratio = middle > 0 && direct_middle > 0 ? ratio_text(middle / direct_middle) : "";
    print_row(browser, case_name, "one", rounds, ratio, "");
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
        else if (name == "--routes")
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
    testsupport::install_cleanup_handlers();
    if (unshare(CLONE_NEWNET) != 0 || !testsupport::bring_loopback_up()) {
        fprintf(stderr, "bench-browser: needs root, for a network namespace of its own\n");
        return 1;
    }
    for (const char *program : {"tinyproxy", "haproxy", "nft"})
        if (testsupport::find_program(program).empty()) {
            fprintf(stderr, "bench-browser: %s is not installed\n", program);
            return 1;
        }

    std::string proxy_dir = options.work_dir + "/tinyproxy";
    std::filesystem::create_directories(proxy_dir);
    std::filesystem::permissions(proxy_dir, std::filesystem::perms::all);
    int proxy_port = reserve_local_port();
    std::ofstream(proxy_dir + "/tinyproxy.conf") << realproxy::tinyproxy_config(proxy_port, proxy_dir, 200);
    testsupport::Process proxy = testsupport::start_process({testsupport::find_program("tinyproxy"), "-d", "-c",
                                                 proxy_dir + "/tinyproxy.conf"},
                                                "", proxy_dir + "/stderr", false);
    if (!testsupport::wait_for_tcp_listen(proxy_port, std::chrono::milliseconds(20000))) {
        fprintf(stderr, "bench-browser: tinyproxy did not listen\n");
        return 1;
    }

    printf("| browser | case | route | seconds | rounds (s) | × direct | loads | target |\n"
           "|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    int status = 0;
    for (const std::string &case_name : options.cases) {
        bool keep_alive = case_name == "keep-alive", syn_drop = case_name == "syn-drop";
        pageload::PageServer server;
        std::string error;
        if (!server.start(keep_alive, &error)) {
            fprintf(stderr, "bench-browser: %s\n", error.c_str());
            return 1;
        }
        if (syn_drop && !drop_syns(true)) {
            fprintf(stderr, "bench-browser: nft could not set the drop rule\n");
            return 1;
        }
        for (const std::string &browser_text : options.browsers) {
            Browser browser = browser_text == "chromium" ? Browser::Chromium : Browser::Firefox;
            if (testsupport::find_program(pageload::browser_program(browser)).empty()) {
                fprintf(stderr, "bench-browser: %s is not installed\n", pageload::browser_program(browser));
                status = 1;
                continue;
            }
            if (!measure(browser, case_name, proxy_port, server))
                status = 1;
        }
        if (syn_drop)
            drop_syns(false);
        server.stop();
    }
    testsupport::stop_process(proxy);
    return status;
}
