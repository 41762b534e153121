// bench-dns-load: where tovrel-dns stops keeping up. dnsperf sends queries
// at a steady rate over UDP; each one costs the relay a tunnel of its own,
// and every tunnel it closes stays in TIME_WAIT on its side for a minute,
// holding its local port. The run happens in a network namespace of its
// own (port 53 is free there, and its sysctls are its own): the suite's DNS
// responder behind the fast proxy, which listens on a local address that is
// not a loopback one, as a proxy on another machine would be reached
// (Linux reuses TIME_WAIT ports towards loopback addresses by default).
//
// Usage: bench-dns-load --bin-dir DIR --work DIR [--queries N] [--rate QPS]
//                       [--names N] [--tw-reuse 0|1|2] [--cache] [--label TEXT]
// --tw-reuse sets net.ipv4.tcp_tw_reuse in the namespace; --cache puts
// dnsmasq in front of the relay as a caching resolver (on port 5300,
// forwarding to the relay on port 53).
//
// Prints one markdown table row: the label, the queries answered, the
// median answer time of each tenth of the queries in the order they were
// answered, the answers before the relay stopped keeping up (the first
// window of 1,000 with a median ten times the usual), and its
// tunnels in TIME_WAIT at the end. Needs root.
#include "report.h"

#include "load_servers.h"
#include "net.h"
#include "process.h"
#include "recorded_processes.h"

#include <climits>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *PROXY_ADDRESS = "198.18.1.1";
constexpr int CACHE_PORT = 5300;
constexpr int SLICES = 10;

struct Options {
    std::string bin_dir, work_dir, label = "tovrel-dns";
    int queries = 20000, rate = 300, names = 1000, tw_reuse = -1;
    bool cache = false;
};

// The suite's own programs sit beside this one.
std::string program_beside_me(const std::string &name)
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string me(path, n > 0 ? static_cast<size_t>(n) : 0);
    return me.substr(0, me.rfind('/') + 1) + name;
}

int fail(const std::string &why)
{
    fprintf(stderr, "bench-dns-load: %s\n", why.c_str());
    printf("| %s | failed: %s |\n", "run", why.c_str());
    return 1;
}

bool write_sysctl(const std::string &path, int value)
{
    std::ofstream out(path);
    out << value << "\n";
    return static_cast<bool>(out.flush());
}

// Sockets of this namespace in TIME_WAIT (state 06 in /proc/net/tcp) whose
// remote port is the proxy's: the relay's closed tunnels.
int tunnels_in_time_wait(int proxy_port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", proxy_port);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "06" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted)
            ++count;
    }
    return count;
}

// dnsperf's verbose lines "> RCODE NAME TYPE SECONDS", in completion order;
// a query that timed out has no time.
std::vector<double> answer_times(const std::string &path, int *lost)
{
    std::ifstream in(path);
    std::vector<double> times;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("> ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(2));
        std::string code, name, type;
        double seconds = -1;
        fields >> code >> name >> type >> seconds;
        if (code == "NOERROR" && seconds >= 0)
            times.push_back(seconds * 1000);
        else
            ++*lost;
    }
    return times;
}

// The answers before the first window of 1,000 (taken every 100) whose
// median is more than ten times the first tenth's median and over 5 ms:
// where the relay stopped keeping up, a passing hiccup aside. -1 when it
// never did.
long answers_before_slowing(const std::vector<double> &times)
{
    constexpr size_t WINDOW = 1000, STEP = 100;
    double usual = bench::median(std::vector<double>(times.begin(), times.begin() + static_cast<long>(times.size() / SLICES)));
    double slow = std::max(5.0, usual * 10);
    for (size_t from = 0; from + WINDOW <= times.size(); from += STEP) {
        auto begin = times.begin() + static_cast<long>(from);
        if (bench::median(std::vector<double>(begin, begin + WINDOW)) > slow)
            return static_cast<long>(from);
    }
    return -1;
}

std::string milliseconds_text(double ms)
{
    char text[32];
    snprintf(text, sizeof text, ms < 10 ? "%.2f" : "%.0f", ms);
    return text;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc || (i < argc && strcmp(argv[i], "--cache") == 0); ++i) {
        std::string arg = argv[i];
        if (arg == "--cache") {
            o.cache = true;
            continue;
        }
        std::string value = argv[++i];
        if (arg == "--bin-dir")
            o.bin_dir = value;
        else if (arg == "--work")
            o.work_dir = value;
        else if (arg == "--queries")
            o.queries = std::max(SLICES, atoi(value.c_str()));
        else if (arg == "--rate")
            o.rate = std::max(1, atoi(value.c_str()));
        else if (arg == "--names")
            o.names = std::max(1, atoi(value.c_str()));
        else if (arg == "--tw-reuse")
            o.tw_reuse = atoi(value.c_str());
        else if (arg == "--label")
            o.label = value;
    }
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace bench;
    using namespace testsupport;
    Options o = parse(argc, argv);
    o.names = std::min(o.names, o.queries);
    if (o.bin_dir.empty() || o.work_dir.empty())
        return fail("usage: bench-dns-load --bin-dir DIR --work DIR [options]");
    if (geteuid() != 0)
        return fail("needs root (a network namespace, port 53)");
    std::string dnsperf = find_program("dnsperf");
    std::string dnsmasq = find_program("dnsmasq");
    if (dnsperf.empty())
        return fail("dnsperf is not installed (Debian package dnsperf)");
    if (o.cache && dnsmasq.empty())
        return fail("dnsmasq is not installed (Debian package dnsmasq-base)");
    install_cleanup_handlers();
    if (unshare(CLONE_NEWNET) != 0)
        return fail("cannot create a network namespace");
    if (!bring_loopback_up(PROXY_ADDRESS))
        return fail("cannot bring up loopback with the proxy's address in the namespace");
    if (o.tw_reuse >= 0 && !write_sysctl("/proc/sys/net/ipv4/tcp_tw_reuse", o.tw_reuse))
        return fail("cannot set net.ipv4.tcp_tw_reuse");

    std::string error;
    DnsResponder responder;
    if (!responder.start(&error))
        return fail(error);
    int proxy_port = 3128;
    Process proxy = start_process({program_beside_me("bench-fast-proxy"), std::to_string(proxy_port), "--redirect",
                                   "53=" + std::to_string(responder.port()), "--listen", PROXY_ADDRESS},
                                  "", o.work_dir + "/load-proxy.err", false);
    if (proxy.pid < 0 || !wait_for_tcp_listen(proxy_port, std::chrono::seconds(5)))
        return fail("the fast proxy did not start");
    Process relay = start_process({o.bin_dir + "/tovrel-dns", "127.0.0.1", PROXY_ADDRESS, std::to_string(proxy_port)},
                                  "", o.work_dir + "/load-tovrel-dns.err", true);
    if (relay.pid < 0 || !wait_for_tcp_listen(53, std::chrono::seconds(5)))
        return fail("tovrel-dns did not listen on port 53");
    int port = 53;
    Process cache;
    if (o.cache) {
        cache = start_process({dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                               "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(CACHE_PORT),
                               "--server=127.0.0.1#53", "--cache-size=10000", "--pid-file=" + o.work_dir + "/load-dnsmasq.pid"},
                              "", o.work_dir + "/load-dnsmasq.err", false);
        if (cache.pid < 0 || !wait_for_tcp_listen(CACHE_PORT, std::chrono::seconds(5)))
            return fail("dnsmasq did not start");
        port = CACHE_PORT;
    }

    // Distinct names, asked in turn: the responder answers any name.
    std::string queries = o.work_dir + "/load-queries.txt";
    {
        std::ofstream out(queries);
        for (int i = 0; i < o.names; ++i)
            out << "q" << i << ".bench.example A\n";
    }
    int passes = (o.queries + o.names - 1) / o.names;
    std::string log = o.work_dir + "/load-dnsperf.out";
    std::ofstream(log, std::ios::trunc).close();
    Process perf = start_process({dnsperf, "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-n",
                                  std::to_string(passes), "-Q", std::to_string(o.rate), "-t", "5", "-v"},
                                 log, o.work_dir + "/load-dnsperf.err", false);
    int expected_ms = o.queries * 1000 / o.rate;
    bool finished = perf.pid > 0 && wait_or_kill(perf.pid, expected_ms * 3 + 30000);
    int time_wait = tunnels_in_time_wait(proxy_port);
    stop_process(cache);
    stop_process(relay);
    stop_process(proxy);
    responder.stop();
    if (!finished)
        return fail("dnsperf did not finish");

    int lost = 0;
    std::vector<double> times = answer_times(log, &lost);
    if (times.empty())
        return fail("no answers (see " + log + ")");
    std::string row = "| " + o.label + " | " + std::to_string(times.size()) + " of " +
                      std::to_string(times.size() + static_cast<size_t>(lost)) + " |";
    for (int slice = 0; slice < SLICES; ++slice) {
        size_t from = times.size() * static_cast<size_t>(slice) / SLICES;
        size_t to = times.size() * static_cast<size_t>(slice + 1) / SLICES;
        row += " " + milliseconds_text(median(std::vector<double>(times.begin() + static_cast<long>(from),
                                                                   times.begin() + static_cast<long>(to)))) + " |";
    }
    long slowed = answers_before_slowing(times);
    row += " " + (slowed < 0 ? std::string("never") : std::to_string(slowed)) + " | " + std::to_string(time_wait) + " |";
    printf("%s\n", row.c_str());
    return 0;
}
