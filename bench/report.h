// The figures of one run, the targets they are held against, and their
// renderings: the markdown table and the chart's data and gnuplot script.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct ScenarioResult {
    std::string key, label, group, floor;
    // "" (not in this run), "ok", "missing", or "failed: why".
    std::string status;
    // One value per round.
    std::vector<double> up, down, parallel, setup;  // MB/s, MB/s, MB/s, microseconds
    std::vector<double> burst;                       // milliseconds for ten at once
    std::vector<double> wide, wide_burst;            // MB/s of forty streams, milliseconds for forty at once
    int instances = 0;                               // of a pool behind haproxy; 0 for none
    // Cores kept busy during the forty streams, by part ("relay", "haproxy",
    // "proxy", "clients and target", "machine"), one value per round.
    std::map<std::string, std::vector<double>> wide_cores;
    std::vector<double> parallel_relay_cores;  // the relay's cores during the ten streams
    // System calls per 1500-byte chunk each way and per set-up; -1 when not
    // counted.
    double syscalls_up = -1, syscalls_down = -1, syscalls_setup = -1;
    std::map<std::string, double> calls_up, calls_down, calls_setup;
    std::string syscall_note;
    // What a reader of the row's figures should know (a pool's instances
    // that ended and were started again); "" for nothing.
    std::string note;
};

struct DnsResult {
    std::vector<double> udp, tcp, direct;  // median microseconds of each round
    std::string note;
    bool failed = false;
};

struct Report {
    bool smoke = false;
    // Whether strace can be relied on here (root: it may attach to any
    // process); otherwise a count it could not take is a note, not a failure.
    bool strace_trusted = false;
    std::string machine;
    int rounds = 0;
    uint64_t single_bytes = 0, parallel_bytes = 0;
    int streams = 0, wide_streams = 0, setups = 0, strace_chunks = 0;
    std::string work_dir;
    std::vector<ScenarioResult> scenarios;
    DnsResult dns;
    double exchange_fast = -1, exchange_tinyproxy = -1;  // system calls per reply
    std::string exchange_note, exchange_tinyproxy_note, strace_note, integrity_note;
};

// The median of the values, or -1 for none.
double median(std::vector<double> values);

std::string render_markdown(const Report &report);
std::string render_chart_data(const Report &report);
// The gnuplot script that draws latest.dat into latest.png, run from the
// folder that holds them.
std::string render_chart_script(const Report &report);
// True when one of the suite's own pieces or an existing tool failed, or a
// byte arrived wrong: the run is not to be trusted.
bool report_failed(const Report &report);

}  // namespace bench
