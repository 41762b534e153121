// bench-run: the benchmark suite. Starts the tools, their peers, the suite's
// own floor relays, fast proxy and target on loopback, and pools of tool
// instances behind haproxy; measures every relay in several interleaved
// rounds; counts system calls with strace; times DNS
// queries through tovrel-dns in a network namespace of its own; prints the
// table of medians and ratios and writes it as markdown plus the data for the
// chart.
//
// Usage: bench-run [--smoke] [--bin-dir DIR] [--out DIR] [--rounds N]
//                  [--size MIB] [--parallel-size KIB] [--setups N]
//                  [--chunks N] [--dns-queries N] [--no-peers] [--no-strace]
//                  [--no-dns] [--only KEY,...] [--upload-tail]
//                  [--time-limit SECONDS]
#include "clients.h"
#include "report.h"

#include "dns_messages.h"
#include "load_servers.h"
#include "local_ports.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "real_proxy_config.h"
#include "recorded_processes.h"
#include "relaying_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace bench {

using namespace testsupport;

namespace {

struct Options {
    bool smoke = false;
    bool peers = true;
    bool strace = true;
    bool dns = true;
    std::string bin_dir;
    std::string bench_dir;
    std::string out_dir;
    std::string work_dir;
    int rounds = 9;
    uint64_t single_bytes = 64ull << 20;
    uint64_t parallel_bytes = 8ull << 20;
    int streams = 10;
    int wide_streams = 40;
    int setups = 300;
    int strace_chunks = 3000;
    int strace_setups = 50;
    int dns_queries = 100;
    int time_limit = 1500;
    int io_timeout = 15;      // seconds a client waits for progress
    int udp_answer_wait = 3;  // seconds a DNS query over UDP waits for its answer
    std::string dns_child_result;  // internal: run the DNS part, write here
    std::vector<std::string> only;  // scenario keys to run; empty: all
};

Options options;
bool upload_tail_setting = false;

std::string self_path()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// --- Scenarios ---------------------------------------------------------------

enum class Via { None, Fast, Tinyproxy, Squid };

enum Figure : unsigned {
    THROUGHPUT = 1,  // single stream each way
    PARALLEL = 2,    // ten streams
    SETUP = 4,
    SYSCALLS = 8,
    WIDE = 16,  // forty streams, and forty set-ups at once
};

struct Scenario {
    std::string key;
    std::string label;
    std::string group;    // "reference", "floor", "ours", "peer"
    std::string program;  // what must exist: a tool name or a peer on PATH; "" for none
    Access access = Access::Plain;
    Via via = Via::None;
    std::vector<std::string> argv;  // {L} listen port, {T} target, {P} proxy port, {BIN}, {BENCH}
    unsigned figures = 0;
    bool per_connection = false;  // started by the super-server for every connection
    bool in_smoke = false;
    std::string floor;  // key of the relay it is compared with
    // Instances of argv behind haproxy, each on a port of its own; with no
    // argv, haproxy's servers are the target itself.
    int pool = 0;

    // Filled while running.
    ScenarioResult result;
    Process process;
    std::unique_ptr<MiniInetd> inetd;
    std::vector<Process> instances;  // of a pool; process is then haproxy
    std::vector<int> instance_ports;  // where each instance listens
    int target_port = 0, proxy_port = 0;
    // How many instances, found ended and started again, had each last
    // line on standard error.
    std::map<std::string, int> ended_with;
    Endpoint endpoint;
};

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many instances the pools get: as many as the shipped configuration
// has, and four to spare. When forty clients arrive together, haproxy's
// threads now and then put one in the queue as the last slots fill, where
// it waits until some session ends; the forty streams and the forty set-ups
// at once end none before all are through.
int bench_pool_size()
{
    return std::max(realproxy::haproxy_server_count(Haproxy::shipped_config()), 1) + 4;
}

// A tool's command line from the tools' table, with the scenario's
// placeholders for the ports and the build's bin directory.
std::vector<std::string> tool_argv(const std::string &name)
{
    std::vector<std::string> argv = tool_arguments(name, "{T}", "{P}", "{L}");
    argv.insert(argv.begin(), "{BIN}/" + name);
    return argv;
}

std::vector<Scenario> make_scenarios()
{
    const unsigned ALL = THROUGHPUT | PARALLEL | SETUP | SYSCALLS;
    const unsigned PLAIN_FIGURES = THROUGHPUT | PARALLEL | SETUP;
    std::vector<Scenario> list;
    auto add = [&](std::string key, std::string label, std::string group, std::string program,
                   Access access, Via via, std::vector<std::string> argv, unsigned figures,
                   bool smoke, std::string floor = "") {
        Scenario s;
        s.key = std::move(key);
        s.label = std::move(label);
        s.group = std::move(group);
        s.program = std::move(program);
        s.access = access;
        s.via = via;
        s.argv = std::move(argv);
        s.figures = figures;
        s.in_smoke = smoke;
        s.floor = std::move(floor);
        list.push_back(std::move(s));
    };
    const std::string floor_relay = "{BENCH}/bench-floor-relay";
    // References: no relay, the proxies alone, and the floor of the design.
    add("direct", "direct connection", "reference", "", Access::Plain, Via::None, {}, PLAIN_FIGURES | WIDE, true);
    add("fast-proxy", "suite's fast proxy, client CONNECTs", "reference", "", Access::Connect, Via::Fast, {},
        PLAIN_FIGURES, true);
    add("tinyproxy", "tinyproxy, client CONNECTs", "reference", "tinyproxy", Access::Connect, Via::Tinyproxy,
        {}, PLAIN_FIGURES, false);
    add("squid", "squid, client CONNECTs", "reference", "squid", Access::Connect, Via::Squid, {},
        PLAIN_FIGURES, false);
    add("floor", "floor relay, direct", "floor", "", Access::Plain, Via::None,
        {floor_relay, "{L}", "127.0.0.1", "{T}"}, ALL, true);
    add("floor-print", "floor relay + line & flush per chunk, direct", "floor", "", Access::Plain, Via::None,
        {floor_relay, "{L}", "127.0.0.1", "{T}", "--print"}, ALL, true);
    add("floor-3-flushes", "floor relay + 3 lines & flushes per chunk, direct", "floor", "", Access::Plain,
        Via::None, {floor_relay, "{L}", "127.0.0.1", "{T}", "--flushes", "3"}, THROUGHPUT | PARALLEL | SYSCALLS,
        false);
    add("floor-fast", "floor relay via fast proxy", "floor", "", Access::Plain, Via::Fast,
        {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}"}, ALL, true);
    add("floor-fast-nowait", "floor relay via fast proxy, select without a timeout", "floor", "", Access::Plain,
        Via::Fast, {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}", "--wait", "0"}, THROUGHPUT | PARALLEL, false,
        "floor-fast");
    add("floor-fast-copy", "floor relay via fast proxy, second copy (A/A)", "floor", "", Access::Plain,
        Via::Fast, {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}"}, THROUGHPUT | PARALLEL, false, "floor-fast");
    add("floor-print-fast", "floor relay + line & flush, via fast proxy", "floor", "", Access::Plain, Via::Fast,
        {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}", "--print"}, ALL, true);
    add("floor-fast-nodelay", "floor relay via fast proxy, TCP_NODELAY", "floor", "", Access::Plain, Via::Fast,
        {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}", "--nodelay"}, THROUGHPUT | PARALLEL | SETUP, false,
        "floor-fast");
    add("floor-tiny", "floor relay via tinyproxy", "floor", "tinyproxy", Access::Plain, Via::Tinyproxy,
        {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}"}, SETUP, false);

    // haproxy alone, with the shipped pool configuration: the floor of a pool.
    const int pool_size = bench_pool_size();
    const std::string pool_count = std::to_string(pool_size);
    add("haproxy", "haproxy alone, " + pool_count + " servers straight to the target", "reference", "haproxy",
        Access::Plain, Via::None, {}, PARALLEL | SETUP | WIDE, true);
    list.back().pool = pool_size;
    // The same pool made of floor relays: what the tools' pools are held to.
    // Neither these nor the tools' pools are in the smoke run: on a machine
    // busy with other tests, forty set-ups at once through a pool now and
    // then leave a client unanswered past its timeout, and the smoke run
    // must not fail by chance; the pool tests cover the pools there.
    add("floor-pool", pool_count + " × floor relay behind haproxy, via fast proxy", "floor", "haproxy",
        Access::Plain, Via::Fast, {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}"}, PARALLEL | SETUP | WIDE, false,
        "haproxy");
    list.back().pool = pool_size;
    add("floor-print-pool", pool_count + " × floor relay + line & flush per chunk behind haproxy, via fast proxy",
        "floor", "haproxy", Access::Plain, Via::Fast, {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}", "--print"},
        PARALLEL | SETUP | WIDE, false, "haproxy");
    list.back().pool = pool_size;
    // Its clients make the same SOCKS 5 exchange as the SOCKS 5 pool's,
    // through haproxy, before their tunnels open.
    add("floor-socks5-pool", pool_count + " × floor relay + SOCKS 5 behind haproxy, via fast proxy", "floor",
        "haproxy", Access::Socks5, Via::Fast, {floor_relay, "{L}", "127.0.0.1", "{T}", "{P}", "--socks5"},
        PARALLEL | SETUP | WIDE, false, "haproxy");
    list.back().pool = pool_size;

    // The tools.
    add("tovrel-fast", "tovrel via fast proxy", "ours", "tovrel", Access::Plain, Via::Fast,
        tool_argv("tovrel"), ALL, true, "floor-print-fast");
    add("socks5-fast", "tovrel-socks5server via fast proxy", "ours", "tovrel-socks5server", Access::Socks5,
        Via::Fast, tool_argv("tovrel-socks5server"), ALL, true, "floor-fast");
    add("socks4-fast", "tovrel-socks4server via fast proxy", "ours", "tovrel-socks4server", Access::Socks4,
        Via::Fast, tool_argv("tovrel-socks4server"), ALL, true, "floor-fast");
    add("inetd-fast", "tovrel-inetd via fast proxy (per connection)", "ours", "tovrel-inetd", Access::Plain,
        Via::Fast, tool_argv("tovrel-inetd"), ALL, true, "floor-fast");
    add("braidel", "braidel, direct", "ours", "braidel", Access::Plain, Via::None,
        tool_argv("braidel"), ALL, true, "floor-print");
    add("tovrel-tiny", "tovrel via tinyproxy", "ours", "tovrel", Access::Plain, Via::Tinyproxy,
        tool_argv("tovrel"), SETUP, false);
    add("socks5-tiny", "tovrel-socks5server via tinyproxy", "ours", "tovrel-socks5server", Access::Socks5,
        Via::Tinyproxy, tool_argv("tovrel-socks5server"), SETUP, false);

    // Pools behind haproxy as shipped.
    add("socks5-pool", pool_count + " × tovrel-socks5server behind haproxy, via fast proxy", "ours",
        "tovrel-socks5server", Access::Socks5, Via::Fast, tool_argv("tovrel-socks5server"),
        PARALLEL | SETUP | WIDE, false, "floor-socks5-pool");
    list.back().pool = pool_size;
    add("tovrel-pool", pool_count + " × tovrel behind haproxy, via fast proxy", "ours", "tovrel", Access::Plain,
        Via::Fast, tool_argv("tovrel"), PARALLEL | SETUP | WIDE, false,
        "floor-print-pool");
    list.back().pool = pool_size;

    // Peers a user would otherwise pick.
    if (options.peers) {
        add("socat", "socat (8192-byte blocks), direct", "peer", "socat", Access::Plain, Via::None,
            {"socat", "TCP-LISTEN:{L},reuseaddr,fork", "TCP:127.0.0.1:{T}"}, ALL | WIDE, false,
            "floor");
        add("socat-1500", "socat -b1500, direct", "peer", "socat", Access::Plain, Via::None,
            {"socat", "-b1500", "TCP-LISTEN:{L},reuseaddr,fork", "TCP:127.0.0.1:{T}"}, ALL, false, "floor");
        add("socat-fast", "socat (8192) via CONNECT, fast proxy", "peer", "socat", Access::Plain, Via::Fast,
            {"socat", "TCP-LISTEN:{L},reuseaddr,fork", "PROXY:127.0.0.1:127.0.0.1:{T},proxyport={P}"},
            ALL | WIDE, false, "floor-fast");
        add("socat-1500-fast", "socat -b1500 via CONNECT, fast proxy", "peer", "socat", Access::Plain,
            Via::Fast,
            {"socat", "-b1500", "TCP-LISTEN:{L},reuseaddr,fork", "PROXY:127.0.0.1:127.0.0.1:{T},proxyport={P}"},
            ALL, false, "floor-fast");
        add("microsocks", "microsocks (SOCKS 5), direct", "peer", "microsocks", Access::Socks5, Via::None,
            {"microsocks", "-i", "127.0.0.1", "-p", "{L}"}, ALL | WIDE, false, "floor");
        add("proxytunnel-fast", "proxytunnel -a (forwarder) via fast proxy", "peer", "proxytunnel",
            Access::Plain, Via::Fast,
            {"proxytunnel", "-q", "-a", "{L}", "-p", "127.0.0.1:{P}", "-d", "127.0.0.1:{T}"}, ALL | WIDE, false,
            "floor-fast");
        add("proxytunnel-stdio-fast", "proxytunnel stdio via fast proxy (per connection)", "peer",
            "proxytunnel", Access::Plain, Via::Fast,
            {"proxytunnel", "-q", "-p", "127.0.0.1:{P}", "-d", "127.0.0.1:{T}"}, ALL, false, "floor-fast");
        add("socat-1500-tiny", "socat -b1500 via CONNECT, tinyproxy", "peer", "socat", Access::Plain,
            Via::Tinyproxy,
            {"socat", "-b1500", "TCP-LISTEN:{L},reuseaddr,fork", "PROXY:127.0.0.1:127.0.0.1:{T},proxyport={P}"},
            SETUP, false);
        add("proxytunnel-tiny", "proxytunnel -a via tinyproxy", "peer", "proxytunnel", Access::Plain,
            Via::Tinyproxy, {"proxytunnel", "-q", "-a", "{L}", "-p", "127.0.0.1:{P}", "-d", "127.0.0.1:{T}"},
            SETUP, false);
    }
    for (auto &s : list) {
        s.per_connection = s.key == "inetd-fast" || s.key == "proxytunnel-stdio-fast";
        s.result.key = s.key;
        s.result.label = s.label;
        s.result.group = s.group;
        s.result.floor = s.floor;
        s.result.instances = s.pool;
    }
    return list;
}

// --- The shared parts: target and proxies -----------------------------------

struct Infrastructure {
    TargetServer target;
    Process fast_proxy;
    int fast_port = 0;
    Process tinyproxy;
    int tinyproxy_port = 0;
    std::string tinyproxy_error;
    Process squid;
    int squid_port = 0;
    std::string squid_error;
};

// How long a started program may take to come up (to listen, or strace to
// attach) and to finish (strace writing its summary). Each wait ends at its
// event, so only a program that hangs uses it up; on a machine busy with
// other builds and suites, starting alone can take seconds.
constexpr int START_WAIT_MS = 30000;

std::string program_in_bench(const std::string &name)
{
    return options.bench_dir + "/" + name;
}

bool start_fast_proxy(Process *process, int *port, const std::vector<std::string> &extra, std::string *error)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        *port = reserve_local_port();
        std::vector<std::string> argv{program_in_bench("bench-fast-proxy"), std::to_string(*port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        *process = start_process(argv, "", options.work_dir + "/fast-proxy.err", false);
        if (process->pid > 0 && wait_until_listening(*process, *port, START_WAIT_MS)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (still_running(*process))
                return true;
        }
        stop_process(*process, 200);
        *error = "the suite's fast proxy did not start (" + argv[0] + ")";
    }
    return false;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path) << content;
}

bool start_tinyproxy(Infrastructure *infra)
{
    std::string program = find_program("tinyproxy");
    if (program.empty()) {
        infra->tinyproxy_error = "tinyproxy is not installed (Debian package tinyproxy)";
        return false;
    }
    std::string dir = options.work_dir + "/tinyproxy";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    infra->tinyproxy_port = reserve_local_port();
    write_file(dir + "/tinyproxy.conf", realproxy::tinyproxy_config(infra->tinyproxy_port, dir, 200));
    infra->tinyproxy = start_process({program, "-d", "-c", dir + "/tinyproxy.conf"}, "", dir + "/stderr", false);
    if (infra->tinyproxy.pid < 0 || !wait_until_listening(infra->tinyproxy, infra->tinyproxy_port, START_WAIT_MS)) {
        infra->tinyproxy_error = "tinyproxy did not listen (see " + dir + ")";
        return false;
    }
    return true;
}

bool start_squid(Infrastructure *infra)
{
    std::string program = find_program("squid");
    if (program.empty()) {
        infra->squid_error = "squid is not installed (Debian package squid)";
        return false;
    }
    std::string dir = options.work_dir + "/squid";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    infra->squid_port = reserve_local_port();
    write_file(dir + "/squid.conf", realproxy::squid_config(infra->squid_port, dir));
    infra->squid = start_process({program, "-N", "-f", dir + "/squid.conf"}, "", dir + "/stderr", false);
    if (infra->squid.pid < 0 || !wait_until_listening(infra->squid, infra->squid_port, START_WAIT_MS)) {
        infra->squid_error = "squid did not listen (see " + dir + ")";
        return false;
    }
    return true;
}

int proxy_port_for(const Infrastructure &infra, Via via)
{
    switch (via) {
    case Via::Fast:
        return infra.fast_port;
    case Via::Tinyproxy:
        return infra.tinyproxy_port;
    case Via::Squid:
        return infra.squid_port;
    case Via::None:
        break;
    }
    return 0;
}

// --- Starting one scenario --------------------------------------------------

std::string expand(const std::string &arg, int listen_port, int target_port, int proxy_port)
{
    std::string text = arg;
    auto replace = [&](const std::string &from, const std::string &to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("{L}", std::to_string(listen_port));
    replace("{T}", std::to_string(target_port));
    replace("{P}", std::to_string(proxy_port));
    replace("{BIN}", options.bin_dir);
    replace("{BENCH}", options.bench_dir);
    return text;
}

// Starts the scenario's program on listen_port and waits until it listens.
// Returns false, with the process stopped, when it does not.
bool start_on_port(const Scenario &s, int listen_port, int target, int proxy, bool keep_stdin, Process *process,
                   const std::string &err_path)
{
    std::vector<std::string> argv;
    for (const auto &arg : s.argv)
        argv.push_back(expand(arg, listen_port, target, proxy));
    if (argv[0].find('/') == std::string::npos)
        argv[0] = find_program(argv[0]);
    // The tools print a traffic line per chunk; it goes to /dev/null
    // here, as the printing floor relay's lines do.
    *process = start_process(argv, "", err_path, keep_stdin);
    bool listening = process->pid > 0 && wait_until_listening(*process, listen_port, START_WAIT_MS);
    if (listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listening = still_running(*process);
    }
    if (!listening)
        stop_process(*process, 200);
    return listening;
}

// Starts a listening program on a port reserved for it and waits until it
// listens; a port taken by someone else in the meantime makes it end at
// once, and another port is tried. Returns the port, or 0 with *error set.
int start_listening(const Scenario &s, int target, int proxy, bool keep_stdin, Process *process,
                    const std::string &err_path, std::string *error)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        int listen_port = reserve_local_port();
        if (start_on_port(s, listen_port, target, proxy, keep_stdin, process, err_path))
            return listen_port;
        *error = "did not listen on port " + std::to_string(listen_port) + " (see " + err_path + ")";
    }
    return 0;
}

std::string instance_err_path(const Scenario &s, int k)
{
    return options.work_dir + "/" + s.key + "-" + std::to_string(k) + ".err";
}

// The last line of a file, without its line break; "" for none.
std::string last_line(const std::string &path)
{
    std::string text = read_text(path);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// A pool instance that has ended is started again on its port, as systemd
// starts the shipped units again (Restart=on-failure, after RestartSec=5s),
// so that the row goes on measuring the pool a user would run; until then
// haproxy sends its clients to the others. The row's note counts them.
void restart_ended_instances(Scenario &s)
{
    for (size_t i = 0; i < s.instances.size(); ++i) {
        if (still_running(s.instances[i]))
            continue;
        int k = static_cast<int>(i) + 1;
        std::string said = last_line(instance_err_path(s, k));
        if (said.empty())
            said = "nothing on standard error";
        else
            said.insert(0, "\"").append("\"");
        ++s.ended_with[said];
        start_on_port(s, s.instance_ports[i], s.target_port, s.proxy_port, true, &s.instances[i],
                      instance_err_path(s, k));
    }
    if (s.ended_with.empty())
        return;
    int restarted = 0;
    for (const auto &[said, count] : s.ended_with)
        restarted += count;
    std::string note = std::to_string(restarted);
    note.append(" instance(s) had ended and were started again on their ports between measurements (the last "
                "line each had written:");
    for (const auto &[said, count] : s.ended_with)
        note.append(" ").append(std::to_string(count)).append(" × ").append(said);
    s.result.note = note.append(")");
}

// The pool's instances, each on a port of its own, and haproxy in front of
// them with the shipped configuration; haproxy's port is the endpoint.
void start_pool(Scenario &s, int target, int proxy)
{
    ScenarioResult &r = s.result;
    std::string haproxy = find_program("haproxy");
    if (haproxy.empty()) {
        r.status = "failed: haproxy is not installed (Debian package haproxy)";
        return;
    }
    std::vector<int> ports;
    s.target_port = target;
    s.proxy_port = proxy;
    for (int k = 1; k <= s.pool; ++k) {
        if (s.argv.empty()) {
            ports.push_back(target);
            continue;
        }
        std::string error;
        s.instances.emplace_back();
        int port = start_listening(s, target, proxy, true, &s.instances.back(), instance_err_path(s, k), &error);
        if (port == 0) {
            r.status = "failed: instance " + std::to_string(k) + " " + error;
            return;
        }
        ports.push_back(port);
    }
    s.instance_ports = ports;
    std::string shipped = Haproxy::shipped_config();
    if (shipped.empty()) {
        r.status = "failed: no haproxy configuration in " TOVREL_CONTRIB_DIR "/haproxy";
        return;
    }
    std::string base = options.work_dir + "/" + s.key + "-haproxy";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        int port = reserve_local_port();
        write_file(base + ".cfg", realproxy::haproxy_pool_config(shipped, port, ports));
        s.process = start_process({haproxy, "-db", "-f", base + ".cfg"}, base + ".log", base + ".err", false);
        if (s.process.pid > 0 && wait_until_listening(s.process, port, START_WAIT_MS) && still_running(s.process)) {
            s.endpoint.port = port;
            r.status = "ok";
            return;
        }
        stop_process(s.process, 200);
        r.status = "failed: haproxy did not listen on port " + std::to_string(port) + " (see " + base + ".err)";
    }
}

// Starts what the scenario needs; sets its status ("ok", "missing: ...",
// "failed: ...").
void start_scenario(Scenario &s, Infrastructure &infra)
{
    ScenarioResult &r = s.result;
    int target = infra.target.port();
    int proxy = proxy_port_for(infra, s.via);
    if (s.via == Via::Tinyproxy && infra.tinyproxy_port == 0) {
        r.status = "failed: " + infra.tinyproxy_error;
        return;
    }
    if (s.via == Via::Squid && infra.squid_port == 0) {
        r.status = "failed: " + infra.squid_error;
        return;
    }
    bool tool = s.group == "ours";
    if (tool && access((options.bin_dir + "/" + s.program).c_str(), X_OK) != 0) {
        r.status = "missing";
        return;
    }
    if (s.group == "peer" && find_program(s.program).empty()) {
        r.status = "failed: " + s.program + " is not installed (Debian package " + s.program + ")";
        return;
    }
    s.endpoint.access = s.access;
    s.endpoint.target_port = target;
    if (s.pool > 0) {
        start_pool(s, target, proxy);
        return;
    }
    if (s.argv.empty()) {
        // The client goes straight to the target or the proxy.
        s.endpoint.port = s.via == Via::None ? target : proxy;
        if (s.access == Access::Plain && s.via != Via::None)
            s.endpoint.access = Access::Connect;
        r.status = "ok";
        return;
    }
    std::string err_path = options.work_dir + "/" + s.key + ".err";
    if (s.per_connection) {
        std::vector<std::string> argv;
        for (const auto &arg : s.argv)
            argv.push_back(expand(arg, 0, target, proxy));
        if (argv[0].find('/') == std::string::npos)
            argv[0] = find_program(argv[0]);
        s.inetd = std::make_unique<MiniInetd>();
        std::string error;
        if (!s.inetd->start(argv, err_path, &error)) {
            r.status = "failed: " + error;
            return;
        }
        s.endpoint.port = s.inetd->port();
        r.status = "ok";
        return;
    }
    std::string error;
    s.endpoint.port = start_listening(s, target, proxy, tool || s.group == "floor", &s.process, err_path, &error);
    r.status = s.endpoint.port != 0 ? "ok" : "failed: " + error;
}

void stop_scenario(Scenario &s)
{
    if (s.inetd) {
        s.inetd->stop();
        s.inetd.reset();
    }
    if (s.process.pid > 0)
        stop_process(s.process);
    for (Process &instance : s.instances)
        stop_process(instance);
}

// Notes a failed measurement; the scenario is not measured again.
void record_failure(Scenario &s, const std::string &what, const std::string &error)
{
    std::string reason = what + ": " + error;
    if (!s.per_connection && !s.argv.empty() && !still_running(s.process))
        reason += " (the relay process has ended; see " + options.work_dir + "/" + s.key + ".err)";
    s.result.status = "failed: " + reason;
}

// --- Rounds -----------------------------------------------------------------

// The order of measuring: every tool next to the rows it is compared with,
// so that a change in the machine's load between them is short-lived.
// Scenarios not named here follow in table order.
const char *const MEASURE_ORDER[] = {
    "floor-fast", "socks5-fast", "socks4-fast", "inetd-fast", "floor-fast-copy", "floor-fast-nowait", "microsocks",
    "floor-pool", "floor-socks5-pool", "socks5-pool", "floor-print-pool", "tovrel-pool", "haproxy",
    "proxytunnel-fast", "socat",
    "floor-print-fast", "tovrel-fast", "socat-1500-fast",
    "floor-print", "braidel", "floor-3-flushes", "socat-1500",
    "tinyproxy", "floor-tiny", "tovrel-tiny", "socks5-tiny", "socat-1500-tiny", "proxytunnel-tiny",
};

std::vector<Scenario *> measuring_order(std::vector<Scenario> &scenarios)
{
    std::vector<Scenario *> order;
    for (const char *key : MEASURE_ORDER)
        for (auto &s : scenarios)
            if (s.key == key)
                order.push_back(&s);
    for (auto &s : scenarios)
        if (std::find(order.begin(), order.end(), &s) == order.end())
            order.push_back(&s);
    return order;
}

// The fields of /proc/PID/stat after the process's name (field 3, the
// state, first); empty when the process is gone.
std::vector<std::string> stat_fields(const std::string &pid)
{
    std::string stat = read_text("/proc/" + pid + "/stat");
    size_t end = stat.rfind(')');
    std::vector<std::string> values;
    if (end == std::string::npos)
        return values;
    std::istringstream fields(stat.substr(end + 2));
    for (std::string field; fields >> field;)
        values.push_back(field);
    return values;
}

// CPU seconds a process has used (utime, stime, and cutime and cstime of
// its children that have ended), and with_children those of its children
// still running: socat serves each connection in a child of its own.
double cpu_seconds(pid_t pid, bool with_children)
{
    auto seconds_of = [](const std::vector<std::string> &values) {
        double ticks = 0;
        // Fields 14 to 17 of the file.
        for (size_t i = 11; i <= 14 && i < values.size(); ++i)
            ticks += atof(values[i].c_str());
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    double total = seconds_of(stat_fields(std::to_string(pid)));
    if (!with_children)
        return total;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<std::string> values = stat_fields(name);
        // Field 4: the parent's pid.
        if (values.size() > 1 && atoi(values[1].c_str()) == pid)
            total += seconds_of(values);
    }
    return total;
}

// CPU seconds the whole machine has spent busy (not idle, not waiting for
// I/O, not taken by the hypervisor), over all cores, from /proc/stat.
double machine_busy_seconds()
{
    std::istringstream line(read_text("/proc/stat"));
    std::string cpu;
    line >> cpu;
    double busy = 0;
    for (int i = 0; i < 8; ++i) {
        double ticks = 0;
        line >> ticks;
        // user nice system idle iowait irq softirq steal
        if (i != 3 && i != 4 && i != 7)
            busy += ticks;
    }
    return busy / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Who kept how many cores busy between begin and end: the relay (a pool's
// instances together), haproxy in front of a pool, the fast proxy, this
// driver (the clients and the target), and the whole machine.
class CoreCount {
public:
    CoreCount(const Scenario &s, pid_t fast_proxy)
    {
        std::vector<pid_t> relay;
        for (const Process &instance : s.instances)
            relay.push_back(instance.pid);
        if (s.pool > 0)
            parts_.push_back({"haproxy", {s.process.pid}});
        else if (s.process.pid > 0)
            relay.push_back(s.process.pid);
        if (!relay.empty())
            parts_.push_back({"relay", relay});
        if (s.via == Via::Fast)
            parts_.push_back({"proxy", {fast_proxy}});
        parts_.push_back({"clients and target", {getpid()}});
    }
    // For measure_parallel: samples as the timed part starts and ends.
    void mark(bool started)
    {
        if (started) {
            before_ = sample();
            began_ = now_seconds();
            return;
        }
        double wall = now_seconds() - began_;
        for (const auto &[name, value] : sample())
            cores_[name] = (value - before_[name]) / wall;
    }
    // Cores by part; empty when the measurement did not run to its end.
    const std::map<std::string, double> &cores() const { return cores_; }

private:
    std::map<std::string, double> sample() const
    {
        std::map<std::string, double> seconds;
        for (const auto &[name, pids] : parts_)
            for (pid_t pid : pids)
                seconds[name] += cpu_seconds(pid, pid != getpid());
        seconds["machine"] = machine_busy_seconds();
        return seconds;
    }

    std::vector<std::pair<std::string, std::vector<pid_t>>> parts_;
    std::map<std::string, double> before_, cores_;
    double began_ = 0;
};

void run_round(std::vector<Scenario> &scenarios, int round, pid_t fast_proxy)
{
    std::vector<Scenario *> order = measuring_order(scenarios);
    size_t count = order.size();
    for (size_t step = 0; step < count; ++step) {
        // Each round starts at another scenario, so slow drifts of the
        // machine spread over all of them.
        Scenario &s = *order[(step + static_cast<size_t>(round) * 3) % count];
        ScenarioResult &r = s.result;
        if (r.status != "ok")
            continue;
        std::string error;
        uint32_t seed = static_cast<uint32_t>(round) * 1000u + static_cast<uint32_t>(step);
        double began = now_seconds();
        struct Progress {
            Scenario &s;
            double began;
            ~Progress()
            {
                fprintf(stderr, "  %-24s %5.1f s  %s\n", s.key.c_str(), now_seconds() - began,
                        s.result.status == "ok" ? "" : s.result.status.c_str());
            }
        } progress{s, began};
        if (s.figures & THROUGHPUT) {
            double up = measure_upload(s.endpoint, options.single_bytes, seed, &error);
            if (up < 0) {
                record_failure(s, "upload", error);
                continue;
            }
            r.up.push_back(up);
            double down = measure_download(s.endpoint, options.single_bytes, seed + 1, &error);
            if (down < 0) {
                record_failure(s, "download", error);
                continue;
            }
            r.down.push_back(down);
        }
        if (s.figures & PARALLEL) {
            restart_ended_instances(s);
            CoreCount busy(s, fast_proxy);
            double total = measure_parallel(s.endpoint, options.streams, options.parallel_bytes, &error,
                                            [&](bool started) { busy.mark(started); });
            if (auto relay = busy.cores().find("relay"); relay != busy.cores().end())
                r.parallel_relay_cores.push_back(relay->second);
            if (total < 0) {
                record_failure(s, std::to_string(options.streams) + " streams", error);
                continue;
            }
            r.parallel.push_back(total);
        }
        if (s.figures & SETUP) {
            restart_ended_instances(s);
            double micros = measure_setup(s.endpoint, options.setups, &error);
            if (micros < 0) {
                record_failure(s, "set-up", error);
                continue;
            }
            r.setup.push_back(micros);
            double millis = measure_burst(s.endpoint, options.streams, &error);
            if (millis < 0) {
                record_failure(s, std::to_string(options.streams) + " at once", error);
                continue;
            }
            r.burst.push_back(millis);
        }
        if (s.figures & WIDE) {
            restart_ended_instances(s);
            CoreCount busy(s, fast_proxy);
            double total = measure_parallel(s.endpoint, options.wide_streams, options.parallel_bytes, &error,
                                            [&](bool started) { busy.mark(started); });
            for (const auto &[name, value] : busy.cores())
                r.wide_cores[name].push_back(value);
            if (total < 0) {
                record_failure(s, std::to_string(options.wide_streams) + " streams", error);
                continue;
            }
            r.wide.push_back(total);
            restart_ended_instances(s);
            double millis = measure_burst(s.endpoint, options.wide_streams, &error);
            if (millis < 0) {
                record_failure(s, std::to_string(options.wide_streams) + " at once", error);
                continue;
            }
            r.wide_burst.push_back(millis);
        }
    }
}

// --- System calls -----------------------------------------------------------

struct StraceCounts {
    bool good = false;
    double total = 0;
    std::map<std::string, double> by_call;
};

StraceCounts parse_strace_summary(const std::string &path)
{
    StraceCounts counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        for (std::string token; fields >> token;)
            tokens.push_back(token);
        if (tokens.size() < 5 || tokens[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        double calls = atof(tokens[3].c_str());
        if (tokens.back() == "total") {
            counts.total = calls;
            counts.good = true;
        } else {
            counts.by_call[tokens.back()] = calls;
        }
    }
    return counts;
}

// Counts the system calls of pid (and of everything it starts) while work
// runs.
StraceCounts trace_while(pid_t pid, const std::string &name, const std::function<bool()> &work)
{
    static int serial = 0;
    std::string base = options.work_dir + "/strace-" + name + "-" + std::to_string(++serial);
    Process tracer = start_process({find_program("strace"), "-c", "-f", "-p", std::to_string(pid), "-o",
                                    base + ".txt"},
                                   "", base + ".err", false);
    StraceCounts counts;
    if (tracer.pid < 0)
        return counts;
    bool attached = false;
    for (int waited = 0; waited < START_WAIT_MS && !attached; waited += 10) {
        attached = read_text(base + ".err").find("attached") != std::string::npos;
        if (!attached)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool worked = attached && work();
    kill(tracer.pid, SIGINT);
    wait_or_kill(tracer.pid, START_WAIT_MS);
    if (worked)
        counts = parse_strace_summary(base + ".txt");
    return counts;
}

// One traced connection of a per-connection scenario.
StraceCounts trace_connection(Scenario &s, const std::string &name, const std::function<bool()> &work)
{
    static int serial = 0;
    std::string base = options.work_dir + "/strace-" + name + "-" + std::to_string(++serial);
    s.inetd->trace_next_into(find_program("strace"), base + ".txt");
    StraceCounts counts;
    if (work() && s.inetd->wait_traced(START_WAIT_MS))
        counts = parse_strace_summary(base + ".txt");
    return counts;
}

std::map<std::string, double> per_unit(const StraceCounts &counts, const StraceCounts &minus, double minus_share,
                                       double units)
{
    std::map<std::string, double> result;
    for (const auto &[call, n] : counts.by_call) {
        double base = minus.by_call.count(call) ? minus.by_call.at(call) * minus_share : 0;
        double value = (n - base) / units;
        if (value > 0.005)
            result[call] = value;
    }
    return result;
}

void count_syscalls(Scenario &s)
{
    ScenarioResult &r = s.result;
    std::string error;
    uint64_t bytes = static_cast<uint64_t>(options.strace_chunks) * 1500;
    double chunks = static_cast<double>(options.strace_chunks);
    auto fail = [&](const std::string &what) {
        r.syscall_note = "not counted: " + what + (error.empty() ? "" : " (" + error + ")");
    };
    // Counted without filler: every byte relayed is a counted byte.
    count_upload_tail(true);
    struct Restore {
        bool tail;
        ~Restore() { count_upload_tail(tail); }
    } restore{upload_tail_setting};
    StraceCounts setup, up, down;
    int setups = s.per_connection ? 1 : options.strace_setups;
    auto do_setups = [&] { return measure_setup(s.endpoint, setups, &error) >= 0; };
    auto do_up = [&] { return measure_upload(s.endpoint, bytes, 77, &error) >= 0; };
    auto do_down = [&] { return measure_download(s.endpoint, bytes, 78, &error) >= 0; };
    if (s.per_connection) {
        setup = trace_connection(s, s.key + "-setup", do_setups);
        up = trace_connection(s, s.key + "-up", do_up);
        down = trace_connection(s, s.key + "-down", do_down);
    } else {
        if (s.process.pid <= 0 && s.argv.empty())
            return;
        setup = trace_while(s.process.pid, s.key + "-setup", do_setups);
        up = trace_while(s.process.pid, s.key + "-up", do_up);
        down = trace_while(s.process.pid, s.key + "-down", do_down);
    }
    if (!setup.good || !up.good || !down.good) {
        fail("strace gave no summary");
        return;
    }
    r.syscalls_setup = setup.total / setups;
    // A traced transfer holds one set-up of its own; it is taken off.
    double one_setup = setup.total / setups;
    r.syscalls_up = (up.total - one_setup) / chunks;
    r.syscalls_down = (down.total - one_setup) / chunks;
    r.calls_up = per_unit(up, setup, 1.0 / setups, chunks);
    r.calls_down = per_unit(down, setup, 1.0 / setups, chunks);
    r.calls_setup = per_unit(setup, StraceCounts{}, 0, setups);
}

// The library's reply reading, counted alone: the read, peek and wait calls
// of COUNT exchanges, less those of half as many, per exchange, less the one
// read of the echo that checks each tunnel.
double count_exchange_calls(int proxy_port, int target_port, std::string *error)
{
    std::string probe = program_in_bench("bench-exchange-probe");
    if (access(probe.c_str(), X_OK) != 0) {
        *error = "bench-exchange-probe not built";
        return -1;
    }
    auto run = [&](int count) -> double {
        std::string out = options.work_dir + "/exchange-" + std::to_string(proxy_port) + "-" +
                          std::to_string(count) + ".txt";
        Process p = start_process({find_program("strace"), "-f", "-c", "-o", out, "-e",
                                   "trace=read,recvfrom,recvmsg,poll,ppoll,select,pselect6", probe,
                                   std::to_string(proxy_port), std::to_string(target_port), std::to_string(count)},
                                  out + ".out", out + ".err", false);
        if (p.pid < 0 || !wait_or_kill(p.pid, 30000) || read_text(out + ".out").find("exchanges done") == std::string::npos)
            return -1;
        StraceCounts counts = parse_strace_summary(out);
        return counts.good ? counts.total : -1;
    };
    int count = options.smoke ? 10 : 100;
    double small = run(count), large = run(2 * count);
    if (small < 0 || large < 0) {
        *error = "probe failed under strace";
        return -1;
    }
    return (large - small) / count - 1;
}

// --- DNS ----------------------------------------------------------------------

// One query each way. Return microseconds, or negative with *error set.
double time_udp_query(uint16_t id, std::string *error)
{
    std::string query = dns_query(id, BENCH_DNS_NAME, DNS_TYPE_A), expected = dns_answer_for(query);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(53);
    double start = now_seconds();
    connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server);
    send(fd, query.data(), query.size(), 0);
    pollfd watched{fd, POLLIN, 0};
    char answer[1024];
    ssize_t n = poll(&watched, 1, options.udp_answer_wait * 1000) == 1 ? recv(fd, answer, sizeof answer, 0) : -1;
    double micros = (now_seconds() - start) * 1e6;
    close(fd);
    if (n < 0) {
        *error = "no UDP answer within " + std::to_string(options.udp_answer_wait) + " s";
        return -1;
    }
    if (std::string(answer, static_cast<size_t>(n)) != expected) {
        *error = "wrong UDP answer";
        return -1;
    }
    return micros;
}

double time_tcp_query(const Endpoint &endpoint, uint16_t id, std::string *error)
{
    std::string query = dns_query(id, BENCH_DNS_NAME, DNS_TYPE_A), expected = dns_answer_for(query);
    std::string framed = tcp_form(query);
    double start = now_seconds();
    int fd = open_stream(endpoint, error);
    if (fd < 0)
        return -1;
    unsigned char prefix[2];
    std::string answer(expected.size(), '\0');
    bool good = write_full(fd, framed.data(), framed.size()) && read_full(fd, prefix, 2) &&
                (static_cast<size_t>(prefix[0] << 8 | prefix[1]) == expected.size()) &&
                read_full(fd, answer.data(), answer.size()) && answer == expected;
    double micros = (now_seconds() - start) * 1e6;
    close(fd);
    if (!good) {
        *error = "wrong or missing TCP answer";
        return -1;
    }
    return micros;
}

// Runs in a process of its own, in a new network namespace, so port 53 is
// free whatever the machine runs: the responder, the fast proxy (sending
// port 53 to the responder), tovrel-dns, and the queries. Writes one line
// per kind with the median of every round.
int run_dns_child()
{
    std::ofstream result(options.dns_child_result);
    auto fail = [&](const std::string &why) {
        result << "error " << why << "\n";
        return 1;
    };
    if (unshare(CLONE_NEWNET) != 0)
        return fail("cannot create a network namespace");
    if (!bring_loopback_up())
        return fail("cannot bring up loopback in the namespace");
    std::string error;
    DnsResponder responder;
    if (!responder.start(&error))
        return fail(error);
    Process proxy;
    int proxy_port = 0;
    if (!start_fast_proxy(&proxy, &proxy_port, {"--redirect", "53=" + std::to_string(responder.port())}, &error))
        return fail(error);
    Process relay = start_process({options.bin_dir + "/tovrel-dns", "127.0.0.1", "127.0.0.1",
                                   std::to_string(proxy_port)},
                                  "", options.work_dir + "/tovrel-dns.err", true);
    if (relay.pid < 0 || !wait_until_listening(relay, 53, START_WAIT_MS))
        return fail("tovrel-dns did not listen on port 53 (see " + options.work_dir + "/tovrel-dns.err)");
    Endpoint via_relay{Access::Plain, 53, 0};
    Endpoint via_proxy{Access::Connect, proxy_port, 53};
    std::vector<double> udp_medians, tcp_medians, direct_medians;
    uint16_t id = 1;
    int rounds = options.smoke ? 1 : options.rounds;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> udp, tcp, direct;
        for (int q = 0; q < options.dns_queries; ++q) {
            double u = time_udp_query(id++, &error);
            double t = u >= 0 ? time_tcp_query(via_relay, id++, &error) : -1;
            double d = t >= 0 ? time_tcp_query(via_proxy, id++, &error) : -1;
            if (d < 0) {
                stop_process(relay);
                stop_process(proxy);
                responder.stop();
                return fail(error);
            }
            udp.push_back(u);
            tcp.push_back(t);
            direct.push_back(d);
        }
        udp_medians.push_back(median(udp));
        tcp_medians.push_back(median(tcp));
        direct_medians.push_back(median(direct));
    }
    stop_process(relay);
    stop_process(proxy);
    responder.stop();
    auto line = [&](const char *kind, const std::vector<double> &values) {
        result << kind;
        for (double v : values)
            result << " " << v;
        result << "\n";
    };
    line("udp", udp_medians);
    line("tcp", tcp_medians);
    line("direct", direct_medians);
    return 0;
}

void run_dns_part(DnsResult *dns)
{
    if (!options.dns) {
        dns->note = "not run (--no-dns)";
        return;
    }
    if (access((options.bin_dir + "/tovrel-dns").c_str(), X_OK) != 0) {
        dns->note = "missing";
        return;
    }
    if (geteuid() != 0) {
        const char *ci = getenv("CI");
        dns->note = "skipped: tovrel-dns needs root (port 53, and the suite gives it a network namespace of "
                    "its own)";
        if (ci != nullptr && strcmp(ci, "true") == 0)
            dns->failed = true;
        return;
    }
    std::string out = options.work_dir + "/dns-result.txt";
    std::vector<std::string> argv{self_path(), "--dns-child", out, "--bin-dir", options.bin_dir,
                                  "--work", options.work_dir, "--rounds", std::to_string(options.rounds),
                                  "--dns-queries", std::to_string(options.dns_queries)};
    if (options.smoke)
        argv.push_back("--smoke");
    Process child = start_process(argv, options.work_dir + "/dns-child.out", options.work_dir + "/dns-child.err",
                                  false);
    if (child.pid < 0 || !wait_or_kill(child.pid, 300000)) {
        dns->note = "failed: the DNS part did not finish";
        dns->failed = true;
        return;
    }
    std::ifstream in(out);
    std::string kind;
    while (in >> kind) {
        if (kind == "error") {
            std::string rest;
            std::getline(in, rest);
            dns->note = "failed:" + rest;
            dns->failed = true;
            return;
        }
        std::string rest;
        std::getline(in, rest);
        std::istringstream values(rest);
        std::vector<double> *into = kind == "udp" ? &dns->udp : kind == "tcp" ? &dns->tcp : &dns->direct;
        for (double v; values >> v;)
            into->push_back(v);
    }
    if (dns->udp.empty()) {
        dns->note = "failed: no DNS figures (see " + options.work_dir + "/dns-child.err)";
        dns->failed = true;
    }
}

// --- Command line -------------------------------------------------------------

void parse_options(int argc, char **argv)
{
    auto value = [&](int &i) -> std::string {
        if (i + 1 >= argc) {
            fprintf(stderr, "bench-run: %s needs a value\n", argv[i]);
            exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--smoke") {
            options.smoke = true;
        } else if (arg == "--no-peers") {
            options.peers = false;
        } else if (arg == "--no-strace") {
            options.strace = false;
        } else if (arg == "--no-dns") {
            options.dns = false;
        } else if (arg == "--bin-dir") {
            options.bin_dir = value(i);
        } else if (arg == "--out") {
            options.out_dir = value(i);
        } else if (arg == "--work") {
            options.work_dir = value(i);
        } else if (arg == "--rounds") {
            options.rounds = std::max(1, atoi(value(i).c_str()));
        } else if (arg == "--size") {
            options.single_bytes = static_cast<uint64_t>(std::max(1, atoi(value(i).c_str()))) << 20;
        } else if (arg == "--parallel-size") {
            options.parallel_bytes = static_cast<uint64_t>(std::max(1, atoi(value(i).c_str()))) << 10;
        } else if (arg == "--setups") {
            options.setups = std::max(1, atoi(value(i).c_str()));
        } else if (arg == "--chunks") {
            options.strace_chunks = std::max(10, atoi(value(i).c_str()));
        } else if (arg == "--dns-queries") {
            options.dns_queries = std::max(1, atoi(value(i).c_str()));
        } else if (arg == "--time-limit") {
            options.time_limit = std::max(10, atoi(value(i).c_str()));
        } else if (arg == "--upload-tail") {
            upload_tail_setting = true;
            count_upload_tail(true);
        } else if (arg == "--only") {
            std::istringstream keys(value(i));
            for (std::string key; std::getline(keys, key, ',');)
                options.only.push_back(key);
        } else if (arg == "--dns-child") {
            options.dns_child_result = value(i);
        } else {
            fprintf(stderr, "bench-run: unknown argument %s\n", arg.c_str());
            exit(2);
        }
    }
    std::string self_dir = std::filesystem::path(self_path()).parent_path().string();
    options.bench_dir = self_dir;
    if (options.bin_dir.empty())
        options.bin_dir = std::filesystem::path(self_dir).parent_path().string() + "/bin";
    if (options.smoke) {
        // Tiny sizes: the smoke run shows that every piece runs, not how fast.
        options.rounds = 1;
        options.single_bytes = 1ull << 20;
        options.parallel_bytes = 128ull << 10;
        options.setups = 20;
        options.strace_chunks = 200;
        options.strace_setups = 5;
        options.dns_queries = 5;
        options.peers = false;
        options.time_limit = std::min(options.time_limit, 240);
        // No more clients at once than one tool's listen queue holds (its
        // backlog is 5): past that the kernel drops a connection request,
        // whose retry comes 1 s later, then 3 s, 7 s; on a machine busy with
        // other suites that stacks up past any timeout. The full run keeps
        // ten, where that wait is what "ten at once" shows.
        options.streams = 5;
        // haproxy's threads now and then count a server of the pool as busy
        // when it is not, and queue the last of forty clients until a session
        // ends, which none of the forty does before all are through; with a
        // quarter of the pool's servers at once, a client always finds one.
        options.wide_streams = 10;
        // A busy machine can hold a relay or the proxy off the processor
        // for seconds; the smoke run fails only when a piece fails.
        options.io_timeout = 60;
        options.udp_answer_wait = 60;
    }
    set_io_timeout(options.io_timeout);
    if (options.work_dir.empty()) {
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        options.work_dir = mkdtemp(pattern);
        std::filesystem::permissions(options.work_dir, std::filesystem::perms::all);
    }
}

std::string machine_text()
{
    utsname name{};
    uname(&name);
    return std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " + name.release;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv)
{
    using namespace bench;
    using namespace testsupport;
    parse_options(argc, argv);
    install_cleanup_handlers();
    alarm(static_cast<unsigned>(options.time_limit));
    if (!options.dns_child_result.empty())
        return run_dns_child();

    Report report;
    report.smoke = options.smoke;
    report.strace_trusted = geteuid() == 0;
    report.machine = machine_text();
    report.rounds = options.rounds;
    report.single_bytes = options.single_bytes;
    report.parallel_bytes = options.parallel_bytes;
    report.streams = options.streams;
    report.wide_streams = options.wide_streams;
    report.setups = options.setups;
    report.strace_chunks = options.strace_chunks;
    report.work_dir = options.work_dir;

    Infrastructure infra;
    std::string error;
    if (!infra.target.start(&error) || !start_fast_proxy(&infra.fast_proxy, &infra.fast_port, {}, &error)) {
        fprintf(stderr, "bench-run: %s\n", error.c_str());
        return 1;
    }
    watch_open_streams(infra.target.open_streams());
    std::vector<Scenario> scenarios = make_scenarios();
    bool wants_tinyproxy = false, wants_squid = false;
    auto in_run = [](const Scenario &s) {
        if (!options.only.empty())
            return std::find(options.only.begin(), options.only.end(), s.key) != options.only.end();
        return !options.smoke || s.in_smoke;
    };
    for (const auto &s : scenarios) {
        if (!in_run(s))
            continue;
        wants_tinyproxy |= s.via == Via::Tinyproxy;
        wants_squid |= s.via == Via::Squid;
    }
    if (wants_tinyproxy)
        start_tinyproxy(&infra);
    if (wants_squid)
        start_squid(&infra);

    printf("bench-run: %s; %d round(s); tools from %s; logs in %s\n", report.machine.c_str(), options.rounds,
           options.bin_dir.c_str(), options.work_dir.c_str());
    fflush(stdout);
    std::vector<Scenario *> active;
    for (auto &s : scenarios) {
        if (!in_run(s))
            continue;
        start_scenario(s, infra);
        active.push_back(&s);
    }
    // Scenarios outside this run keep an empty status and are passed over.
    for (int round = 0; round < options.rounds; ++round) {
        printf("round %d of %d\n", round + 1, options.rounds);
        fflush(stdout);
        run_round(scenarios, round, infra.fast_proxy.pid);
    }

    std::string strace = find_program("strace");
    report.strace_note = "";
    if (!options.strace) {
        report.strace_note = "system calls not counted (--no-strace)";
    } else if (strace.empty()) {
        report.strace_note = "system calls not counted: strace is not installed (Debian package strace)";
    } else {
        printf("counting system calls\n");
        fflush(stdout);
        for (Scenario *s : active)
            if (s->result.status == "ok" && (s->figures & SYSCALLS))
                count_syscalls(*s);
        report.exchange_fast = count_exchange_calls(infra.fast_port, infra.target.port(), &error);
        if (report.exchange_fast < 0)
            report.exchange_note = error;
        if (infra.tinyproxy_port != 0)
            report.exchange_tinyproxy = count_exchange_calls(infra.tinyproxy_port, infra.target.port(), &error);
        else
            report.exchange_tinyproxy_note = "tinyproxy not in this run";
    }
    for (Scenario *s : active)
        stop_scenario(*s);

    printf("DNS queries\n");
    fflush(stdout);
    run_dns_part(&report.dns);

    stop_process(infra.fast_proxy);
    stop_process(infra.tinyproxy);
    stop_process(infra.squid);
    infra.target.stop();
    if (infra.target.bad_uploads() > 0)
        report.integrity_note = std::to_string(infra.target.bad_uploads()) + " upload(s) arrived with wrong bytes";

    for (Scenario *s : active)
        report.scenarios.push_back(s->result);
    std::string table = render_markdown(report);
    printf("\n%s", table.c_str());
    if (!options.out_dir.empty()) {
        std::filesystem::create_directories(options.out_dir);
        write_file(options.out_dir + "/latest.md", table);
        write_file(options.out_dir + "/latest.dat", render_chart_data(report));
        write_file(options.out_dir + "/latest.gnuplot", render_chart_script(report));
    }
    return report_failed(report) ? 1 : 0;
}
