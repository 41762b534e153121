// bench-dns-load: tovrel-dns under a steady load, and where it stops
// keeping up. dnsperf sends queries over UDP; each one costs the relay a
// tunnel of its own, which it ends with a reset once the answer is read, so
// that no TIME_WAIT holds a local port. The run happens in network and
// mount namespaces of its own (port 53 is free there, and the sysctls are
// the defaults): the suite's DNS responder behind the fast proxy, which
// listens on a local address that is not a loopback one, as a proxy on
// another machine would be reached (Linux reuses TIME_WAIT ports towards
// loopback addresses by default, and towards others only with
// net.ipv4.tcp_tw_reuse=1).
//
// Usage: bench-dns-load --bin-dir DIR --work DIR [--queries N] [--rate QPS]
//                       [--names N] [--cache] [--label TEXT]
//        bench-dns-load --bin-dir DIR --work DIR --capacity
// --cache puts dnsmasq in front of the relay as a caching resolver (on port
// 5300, forwarding to the relay on port 53).
//
// Prints one markdown table row: the label, the queries answered, the
// median answer time of each tenth of the queries in the order they were
// answered, the answers before the relay stopped keeping up (the first
// window of 1,000 with a median ten times the usual), and its tunnels in
// TIME_WAIT at the end. With --capacity, two rows instead: the capacity of
// the relay and that of dnsmasq forwarding straight to the same responder
// (over UDP), each the highest rate of a rising ramp at which all but 1 %
// of the queries were answered within a second (a rate that fails is tried
// once more). Needs root.
#include "report.h"

#include "dns_messages.h"
#include "load_servers.h"
#include "namespaces.h"
#include "net.h"
#include "process.h"
#include "recorded_processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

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
constexpr int FORWARDER_PORT = 5301;
constexpr int SLICES = 10;

struct Options {
    std::string bin_dir, work_dir, label = "tovrel-dns";
    int queries = 20000, rate = 300, names = 1000;
    bool cache = false, capacity = false;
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
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--cache") {
            o.cache = true;
            continue;
        }
        if (arg == "--capacity") {
            o.capacity = true;
            continue;
        }
        if (i + 1 == argc)
            break;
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
        else if (arg == "--label")
            o.label = value;
    }
    return o;
}

// Writes the names dnsperf asks for, distinct and in turn: the responder
// answers any name. Returns the file's path.
std::string write_query_file(const Options &o)
{
    std::string path = o.work_dir + "/load-queries.txt";
    std::ofstream out(path);
    for (int i = 0; i < o.names; ++i)
        out << "q" << i << ".bench.example A\n";
    return path;
}

// The DnsResponder's answers over UDP, on 127.0.0.1 at the responder's
// port: the server dnsmasq forwards to.
class UdpResponder {
public:
    // False with the reason in *error when the port cannot be bound.
    bool start(int port, std::string *error)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            *error = "UDP responder: cannot bind 127.0.0.1:" + std::to_string(port);
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~UdpResponder()
    {
        if (fd_ < 0)
            return;
        stopping_ = true;
        // Ends the receive the thread waits in; it then sees stopping_.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }

private:
    void run()
    {
        char query[4096];
        while (!stopping_) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0)
                continue;
            std::string answer = testsupport::dns_answer_for(std::string(query, static_cast<size_t>(n)));
            // An answer that cannot be sent is a lost query, which dnsperf counts.
            (void)sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What dnsperf says of one step of the ramp.
struct RampStep {
    int rate = 0;
    long sent = 0, completed = 0;
    double answered_per_second = 0, average_ms = 0;
    // All but 1 % answered, and the answers came as fast as the queries.
    bool kept_up() const { return sent > 0 && completed * 100 >= sent * 99 && answered_per_second >= rate * 0.95; }
};

// The figure behind the label in dnsperf's statistics, or 0.
double statistic(const std::string &text, const std::string &label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? 0 : atof(text.c_str() + at + label.size());
}

// dnsperf at rate queries a second for a few seconds against
// 127.0.0.1:port, a query not answered within a second counting as lost,
// with at most 100 outstanding (its default): past its capacity a server
// answers as fast as it can, and the rate it answers at is what it takes.
// Returns what it measured; nothing sent when it did not run.
RampStep run_ramp_step(const std::string &dnsperf, const std::string &queries, const Options &o, int port, int rate)
{
    constexpr int SECONDS = 4;
    std::string log = o.work_dir + "/capacity-dnsperf.out";
    std::ofstream(log, std::ios::trunc).close();
    testsupport::Process perf = testsupport::start_process(
        {dnsperf, "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-l", std::to_string(SECONDS), "-Q",
         std::to_string(rate), "-t", "1"},
        log, o.work_dir + "/capacity-dnsperf.err", false);
    RampStep step;
    step.rate = rate;
    if (perf.pid < 0 || !testsupport::wait_or_kill(perf.pid, (SECONDS + 30) * 1000))
        return step;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    step.sent = static_cast<long>(statistic(text.str(), "Queries sent:"));
    step.completed = static_cast<long>(statistic(text.str(), "Queries completed:"));
    step.answered_per_second = statistic(text.str(), "Queries per second:");
    step.average_ms = statistic(text.str(), "Average Latency (s):") * 1000;
    return step;
}

// Raises the rate until the server at port stops keeping up, and prints its
// row: the capacity, the answers a second when offered more, and the
// average answer time at the lowest rate and at the capacity.
void print_capacity_row(const std::string &label, const std::string &dnsperf, const std::string &queries,
                        const Options &o, int port)
{
    const int rates[] = {250,  500,  750,  1000, 1250,  1500,  1750,  2000,  2500,  3000,  4000,
                         5000, 6000, 8000, 10000, 12000, 14000, 16000, 20000, 24000, 32000, 48000};
    std::vector<RampStep> steps;
    for (int rate : rates) {
        RampStep tried = run_ramp_step(dnsperf, queries, o, port, rate);
        // On a shared machine a stall of a few seconds is not the server's
        // limit: a rate it did not keep up with is tried once more.
        if (!tried.kept_up())
            tried = run_ramp_step(dnsperf, queries, o, port, rate);
        const RampStep &step = steps.emplace_back(tried);
        fprintf(stderr, "bench-dns-load: %s at %d a second: %ld of %ld answered, %.0f a second, %.2f ms on average\n",
                label.c_str(), rate, step.completed, step.sent, step.answered_per_second, step.average_ms);
        if (!step.kept_up())
            break;
    }
    const RampStep *capacity = nullptr;
    for (const RampStep &step : steps)
        if (step.kept_up())
            capacity = &step;
    const RampStep &beyond = steps.back();
    std::string offered_more = beyond.kept_up() ? "kept up throughout"
                                                : std::to_string(static_cast<long>(beyond.answered_per_second)) +
                                                      " of " + std::to_string(beyond.rate);
    printf("| %s | %s | %s | %s | %s |\n", label.c_str(),
           capacity ? std::to_string(capacity->rate).c_str() : "below 250", offered_more.c_str(),
           milliseconds_text(steps.front().average_ms).c_str(),
           capacity ? milliseconds_text(capacity->average_ms).c_str() : "-");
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
        return fail("needs root (namespaces of its own, port 53)");
    std::string dnsperf = find_program("dnsperf");
    std::string dnsmasq = find_program("dnsmasq");
    if (dnsperf.empty())
        return fail("dnsperf is not installed (Debian package dnsperf)");
    if ((o.cache || o.capacity) && dnsmasq.empty())
        return fail("dnsmasq is not installed (Debian package dnsmasq-base)");
    install_cleanup_handlers();
    std::string error;
    if (!enter_own_namespaces(&error, PROXY_ADDRESS))
        return fail(error);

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
    std::string queries = write_query_file(o);

    if (o.capacity) {
        UdpResponder udp_responder;
        if (!udp_responder.start(responder.port(), &error))
            return fail(error);
        Process forwarder = start_process(
            {dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
             "--listen-address=127.0.0.1", "--port=" + std::to_string(FORWARDER_PORT),
             "--server=127.0.0.1#" + std::to_string(responder.port()), "--cache-size=0", "--dns-forward-max=10000",
             "--pid-file=" + o.work_dir + "/capacity-dnsmasq.pid"},
            "", o.work_dir + "/capacity-dnsmasq.err", false);
        if (forwarder.pid < 0 || !wait_for_tcp_listen(FORWARDER_PORT, std::chrono::seconds(5)))
            return fail("dnsmasq did not start");
        print_capacity_row("tovrel-dns through the proxy", dnsperf, queries, o, 53);
        print_capacity_row("dnsmasq straight to the server", dnsperf, queries, o, FORWARDER_PORT);
        stop_process(forwarder);
        stop_process(relay);
        stop_process(proxy);
        responder.stop();
        return 0;
    }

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

    int passes = (o.queries + o.names - 1) / o.names;
    std::string log = o.work_dir + "/load-dnsperf.out";
    std::ofstream(log, std::ios::trunc).close();
    Process perf = start_process({dnsperf, "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-n",
                                  std::to_string(passes), "-Q", std::to_string(o.rate), "-t", "5", "-v"},
                                 log, o.work_dir + "/load-dnsperf.err", false);
    int expected_ms = o.queries * 1000 / o.rate;
    bool finished = perf.pid > 0 && wait_or_kill(perf.pid, expected_ms * 3 + 30000);
    int time_wait = time_wait_towards(proxy_port);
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
