/*
 * Turns the figures of one benchmark run into a markdown report, the data and script of a gnuplot
 * chart, and a pass-or-fail answer for the run. The renderers read a const Report and return text,
 * keeping nothing between calls. Figures pass through median and ratio, where -1 stands for "no
 * figure"; evaluate_targets turns that into an Unknown verdict with a reason, and feeds its list
 * to both the table and the chart. Rows are looked up through find, which hides those that are not
 * "ok". The data sets in render_chart_data must keep the order in which render_chart_script plots
 * them. report_failed judges the health of the run, not whether targets were met.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

namespace bench {

// Takes its own copy, because it sorts: callers such as ratio pair values by round and need their
// vectors left in order.
double median(std::vector<double> values)
{
    // No measured figure is negative, so -1 can mean "nothing measured"; ratio and the targets
    // test for it with < 0.
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    // An even count has no middle value, so the two around the middle are averaged: {4, 1, 3, 2}
    // sorts to 1, 2, 3, 4 and gives 2.5.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

namespace {

std::string number(double value, int decimals = 0)
{
    char text[64];
    // snprintf stops at the size of the buffer, so a figure too long for it loses its tail instead
    // of running past the end.
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "median (min–max)" over the rounds; the spread only with two or more.
std::string spread(const std::vector<double> &values, int decimals = 0)
{
    if (values.empty())
        return "–";
    std::string text = number(median(values), decimals);
    if (values.size() > 1) {
        // Iterators into the caller's vector. With rounds of 90, 120 and 100 the text becomes "100
        // (90–120)".
        auto [low, high] = std::minmax_element(values.begin(), values.end());
        text += " (" + number(*low, decimals) + "–" + number(*high, decimals) + ")";
    }
    return text;
}

// Gives null both for a key that is absent and for a row whose status is not "ok", so callers need
// one test before using its figures; status_of tells the two cases apart. The pointer leads into
// report.scenarios and holds as long as that vector is left unchanged.
const ScenarioResult *find(const Report &report, const std::string &key)
{
    for (const auto &s : report.scenarios)
        if (s.key == key)
            return s.status == "ok" ? &s : nullptr;
    return nullptr;
}

std::string status_of(const Report &report, const std::string &key)
{
    for (const auto &s : report.scenarios)
        if (s.key == key)
            return s.status;
    return "not in this run";
}

// The median of the rounds' own ratios when both have a figure from every
// round: each round's pair was measured close together, so load that comes
// and goes between rounds cancels out. Otherwise the ratio of the medians.
double ratio(const std::vector<double> &a, const std::vector<double> &b)
{
    // Without figures on both sides there is nothing to compare; -1 passes on as "not measured".
    if (a.empty() || b.empty())
        return -1;
    // Index i must be the same round in both vectors. Rounds of 100 and 200 against 50 and 400
    // give 2 and 0.5, so the result is 1.25, where the medians alone (150 / 225) would give 0.67.
    if (a.size() == b.size()) {
        std::vector<double> per_round;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] > 0 && b[i] > 0)
                per_round.push_back(a[i] / b[i]);
        // One round with a zero on either side leaves per_round short, and the pairing is then
        // dropped as a whole, not computed from the rounds that remain.
        if (per_round.size() == a.size())
            return median(per_round);
    }
    double x = median(a), y = median(b);
    // The test on both medians also keeps a zero from being divided by.
    return x > 0 && y > 0 ? x / y : -1;
}

// The smaller of the two directions' ratios: a relay is as good as its
// worse direction.
double stream_ratio(const ScenarioResult &a, const ScenarioResult &b)
{
    double up = ratio(a.up, b.up), down = ratio(a.down, b.down);
    // Both directions are needed: with one missing, the other could pass for the worse one, so the
    // result is -1.
    return up < 0 || down < 0 ? -1 : std::min(up, down);
}

// The name as markdown code.
std::string code(const std::string &name)
{
    std::string text = "`";
    text.append(name).append("`");
    return text;
}

// Unknown is kept apart from NotMet so that a tool that is not installed or a count that was not
// taken does not read as a missed target.
enum class Verdict { Met, NotMet, Unknown };

// Built with braces in several places below, so the order of the members matters. An Unknown
// target keeps margin 0, and the chart leaves it out.
struct Target {
    std::string name;      // short, for the chart
    std::string text;      // the target
    std::string measured;  // what the run gave
    Verdict verdict = Verdict::Unknown;
    double margin = 0;     // measured against required; 1 or more is met
};

std::string verdict_text(Verdict verdict)
{
    // There is no default case, so a compiler that checks switches over enums can warn when a new
    // verdict is not handled here.
    switch (verdict) {
    case Verdict::Met:
        return "met";
    case Verdict::NotMet:
        return "**not met**";
    case Verdict::Unknown:
        break;
    }
    return "n/a";
}

// Explains a missing ratio by naming those of the given rows that are not "ok", joined as in
// "socks5-fast missing; microsocks not in this run".
std::string why_unknown(const Report &report, std::initializer_list<const char *> keys)
{
    std::string text;
    for (const char *key : keys) {
        if (find(report, key) != nullptr)
            continue;
        if (!text.empty())
            text += "; ";
        text.append(key).append(" ").append(status_of(report, key));
    }
    // Reached with empty text when the rows are all "ok" but lack the figure itself.
    return text.empty() ? "not measured" : text;
}

// A ratio of at least (or, with at_most, at most) required.
Target ratio_target(const Report &report, std::string name, std::string text, const char *key,
                    const char *reference, double measured, double required, bool at_most = false)
{
    Target target{std::move(name), std::move(text), "", Verdict::Unknown, 0};
    // Negative is the "no figure" value of ratio and stream_ratio. It has to be caught before the
    // comparison, where -1 would satisfy an at_most bound.
    if (measured < 0) {
        target.measured = why_unknown(report, {key, reference});
        return target;
    }
    // Three decimals, so that a ratio just short of its bound does not
    // print as the bound itself.
    target.measured = number(measured, 3) + "×";
    bool met = at_most ? measured <= required : measured >= required;
    target.verdict = met ? Verdict::Met : Verdict::NotMet;
    // The quotient is turned round for an upper bound, so that larger is better in both cases: a
    // ratio of 0.65 against at most 1.3 gives 2, and 2.6 gives 0.5. measured is above zero here,
    // since ratio returns either a positive value or -1.
    target.margin = at_most ? required / measured : measured / required;
    return target;
}

// Both render_markdown and render_chart_data call this, and it works the list out anew from the
// same report. The order of the push_backs is the order of the table's rows and of the chart's
// bars.
std::vector<Target> evaluate_targets(const Report &report)
{
    std::vector<Target> targets;

    // System calls per chunk at the floor of the design.
    struct Floor {
        const char *key;
        const char *name;
        double calls;
    };
    for (const Floor &f : {Floor{"socks5-fast", "tovrel-socks5server", 3}, Floor{"socks4-fast", "tovrel-socks4server", 3},
                           Floor{"inetd-fast", "tovrel-inetd", 3}, Floor{"tovrel-fast", "tovrel", 4},
                           Floor{"braidel", "braidel", 6}}) {
        Target target{std::string(f.name) + " calls/chunk",
                      code(f.name) + ": system calls per relayed chunk ≤ " + number(f.calls), "",
                      Verdict::Unknown, 0};
        const ScenarioResult *s = find(report, f.key);
        // syscalls_up alone tells whether the row was counted; the figure for the other direction
        // is taken to be there with it.
        if (s == nullptr || s->syscalls_up < 0) {
            target.measured = s == nullptr ? why_unknown(report, {f.key}) : "not counted";
        } else {
            // The dearer direction decides. With a floor of 3, counts of 3.05 up and 3.12 down
            // meet the target, while 3.20 in either direction does not.
            double worst = std::max(s->syscalls_up, s->syscalls_down);
            target.measured = "up " + number(s->syscalls_up, 2) + ", down " + number(s->syscalls_down, 2);
            // A few reads under strace come back short of 1500 bytes; a
            // tenth of a call per chunk is noise, a whole one is a defect.
            target.verdict = worst <= f.calls + 0.15 ? Verdict::Met : Verdict::NotMet;
            target.margin = f.calls / worst;
        }
        targets.push_back(target);
    }

    // What the floor relay of the same path gets against the same
    // reference: whether a target is within reach of this design at all.
    auto floor_context = [&](const char *key, const char *reference, bool setup) -> std::string {
        const ScenarioResult *tool = nullptr;
        for (const auto &s : report.scenarios)
            if (s.key == key)
                tool = &s;
        std::string floor_key = tool != nullptr ? tool->floor : "";
        // The set-up targets go through tinyproxy, so the floor relay on that path replaces the
        // one named in the tool's row.
        if (setup)
            floor_key = "floor-tiny";
        const ScenarioResult *f = floor_key.empty() ? nullptr : find(report, floor_key);
        const ScenarioResult *b = find(report, reference);
        // When the reference is the floor relay itself, the comparison would be of a row with
        // itself and print 1.00×, so nothing is added.
        if (f == nullptr || b == nullptr || f == b)
            return "";
        double r = setup ? ratio(f->setup, b->setup) : stream_ratio(*f, *b);
        return r < 0 ? "" : " (" + floor_key + ": " + number(r, 2) + "×)";
    };
    auto stream_vs = [&](const char *key, const char *name, const char *reference, const char *reference_name,
                         double required) {
        const ScenarioResult *a = find(report, key), *b = find(report, reference);
        // A row that is absent or not "ok" makes this -1, and ratio_target then looks up both keys
        // again to say why.
        double measured = a && b ? stream_ratio(*a, *b) : -1;
        Target target = ratio_target(report, std::string(name) + " vs " + reference_name,
                                     code(name) + " single stream ≥ " + number(required, 2) + "× " +
                                         reference_name + " (worse direction)",
                                     key, reference, measured, required);
        // Added only to a real figure; for an Unknown target the text is already the reason.
        if (measured >= 0)
            target.measured += floor_context(key, reference, false);
        targets.push_back(target);
    };
    stream_vs("socks5-fast", "tovrel-socks5server", "floor-fast", "floor relay", 0.95);
    stream_vs("socks5-fast", "tovrel-socks5server", "microsocks", "microsocks", 1.15);
    stream_vs("socks4-fast", "tovrel-socks4server", "floor-fast", "floor relay", 0.95);
    stream_vs("socks4-fast", "tovrel-socks4server", "microsocks", "microsocks", 1.15);
    stream_vs("inetd-fast", "tovrel-inetd", "floor-fast", "floor relay", 0.95);
    stream_vs("inetd-fast", "tovrel-inetd", "microsocks", "microsocks", 1.15);
    stream_vs("tovrel-fast", "tovrel", "floor-print-fast", "printing floor relay", 0.95);
    stream_vs("tovrel-fast", "tovrel", "socat-1500-fast", "socat -b1500 via CONNECT", 1.4);
    stream_vs("braidel", "braidel", "socat-1500", "socat -b1500", 1.2);

    auto setup_vs = [&](const char *key, const char *name, const char *reference, const char *reference_name,
                        double required, bool strictly) {
        const ScenarioResult *a = find(report, key), *b = find(report, reference);
        // Set-up is a time, so a smaller ratio is better, and the call below passes at_most as
        // true.
        double measured = a && b ? ratio(a->setup, b->setup) : -1;
        std::string bound = strictly ? "< " : "≤ ";
        Target target = ratio_target(report, std::string(name) + " set-up vs " + reference_name,
                                     code(name) + " set-up via tinyproxy " + bound +
                                         number(required, 2) + "× " + reference_name,
                                     key, reference, measured, required, true);
        // ratio_target counts equality as met, which is wrong for a "<" bound: 100 µs against 200
        // µs is exactly 0.5 and has to be turned into not met here.
        if (strictly && measured == required)
            target.verdict = Verdict::NotMet;
        if (measured >= 0)
            target.measured += floor_context(key, reference, true);
        targets.push_back(target);
    };
    // The two reference kinds carry different bounds: at most 1.3 times a CONNECT made without a
    // relay, but under half the time of the comparable tools.
    setup_vs("tovrel-tiny", "tovrel", "tinyproxy", "CONNECT made directly", 1.3, false);
    setup_vs("socks5-tiny", "tovrel-socks5server", "tinyproxy", "CONNECT made directly", 1.3, false);
    setup_vs("tovrel-tiny", "tovrel", "socat-1500-tiny", "socat", 0.5, true);
    setup_vs("tovrel-tiny", "tovrel", "proxytunnel-tiny", "proxytunnel", 0.5, true);
    setup_vs("socks5-tiny", "tovrel-socks5server", "socat-1500-tiny", "socat", 0.5, true);
    setup_vs("socks5-tiny", "tovrel-socks5server", "proxytunnel-tiny", "proxytunnel", 0.5, true);

    // An initializer list needs elements of one type. The names decay to const char * in the
    // tuples, so both get the same one; the note goes in as a pointer into the report, which saves
    // a copy.
    for (auto [value, proxy, note] : {std::tuple{report.exchange_tinyproxy, "tinyproxy", &report.exchange_tinyproxy_note},
                                      std::tuple{report.exchange_fast, "the fast proxy", &report.exchange_note}}) {
        Target target{std::string("reply calls, ") + proxy,
                      std::string("proxy reply consumed in ≤ 8 system calls (") + proxy + ", three-line reply)", "",
                      Verdict::Unknown, 0};
        if (value < 0) {
            target.measured = note->empty() ? "not counted" : *note;
        } else {
            target.measured = number(value, 1) + " calls";
            target.verdict = value <= 8 ? Verdict::Met : Verdict::NotMet;
            // The lower limit of 0.5 keeps a count of 0 from being divided by and caps the margin
            // at 16. A count of 10 gives 0.8.
            target.margin = 8 / std::max(value, 0.5);
        }
        targets.push_back(target);
    }

    {
        Target target{"DNS UDP vs direct TCP",
                      "median UDP query via `tovrel-dns` within 1 ms of the same query over TCP via the proxy", "",
                      Verdict::Unknown, 0};
        // Without UDP queries the target stays Unknown, and the note kept with the DNS figures
        // stands where the measurement would.
        if (report.dns.udp.empty()) {
            target.measured = report.dns.note;
        } else {
            // Both medians are in microseconds, so the limit of 1 ms appears below as 1000.
            double difference = median(report.dns.udp) - median(report.dns.direct);
            // number writes the minus sign itself but no plus. Medians of 1400 and 900 µs print as
            // "+0.500 ms".
            target.measured = difference >= 0 ? "+" : "";
            target.measured.append(number(difference / 1000, 3)).append(" ms");
            target.verdict = difference <= 1000 ? Verdict::Met : Verdict::NotMet;
            // UDP can come out as fast as TCP or faster, which would make the margin infinite or
            // negative. Counting a difference below 100 µs as 100 caps it at 10; 500 µs gives 2.
            target.margin = 1000 / std::max(difference, 100.0);
        }
        targets.push_back(target);
    }

    // design_floor: a floor relay that also makes the flushes the tool's
    // messages require, shown beside the verdict.
    auto parallel_vs = [&](const char *key, const char *name, const char *reference,
                           const char *design_floor = nullptr) {
        const ScenarioResult *a = find(report, key), *b = find(report, reference);
        double measured = a && b ? ratio(a->parallel, b->parallel) : -1;
        Target target = ratio_target(report, std::string(name) + " ten streams",
                                     code(name) + " ten streams ≥ 0.9× the floor relay's aggregate", key,
                                     reference, measured, 0.9);
        const ScenarioResult *f = design_floor ? find(report, design_floor) : nullptr;
        // For display only: the verdict rests on the ratio to reference, and a missing
        // design_floor row just leaves the extra figure out.
        double against_floor = a && f ? ratio(a->parallel, f->parallel) : -1;
        if (measured >= 0 && against_floor >= 0)
            target.measured += " (" + number(against_floor, 2) + "× " + design_floor + ")";
        targets.push_back(target);
    };
    parallel_vs("tovrel-fast", "tovrel", "floor-print-fast");
    parallel_vs("socks5-fast", "tovrel-socks5server", "floor-fast");
    parallel_vs("socks4-fast", "tovrel-socks4server", "floor-fast");
    parallel_vs("inetd-fast", "tovrel-inetd", "floor-fast");
    parallel_vs("braidel", "braidel", "floor-print", "floor-3-flushes");

    // A pool behind haproxy as shipped, against the same pool made of floor
    // relays behind the same configuration and proxy: what haproxy and the
    // proxy leave for the instances (for tovrel, floor relays that print and
    // flush a line per chunk, as it does; for tovrel-socks5server, floor
    // relays that take the same SOCKS 5 exchange first). Beside each verdict, microsocks (a
    // thread per client, relaying directly: two hops fewer), with the cores
    // each kept busy.
    auto pool_targets = [&](const char *key, const char *name, const char *floor_key) {
        const ScenarioResult *pool = find(report, key), *floor = find(report, floor_key);
        const ScenarioResult *peer = find(report, "microsocks");
        int size = pool != nullptr ? pool->instances : 0;
        std::string pool_name = code(name) + " × " + std::to_string(size) + " behind haproxy";
        std::string short_name = std::string(name) + " pool";
        std::string wide = std::to_string(report.wide_streams);
        // Reads like "3.8 + haproxy 1.2 cores". A row without haproxy, such as microsocks, gets
        // the first figure alone, and "?" marks a relay whose use was not recorded.
        auto cores_of = [](const ScenarioResult *s) {
            auto relay = s->wide_cores.find("relay");
            std::string text = relay == s->wide_cores.end() ? "?" : number(median(relay->second), 1);
            auto front = s->wide_cores.find("haproxy");
            if (front != s->wide_cores.end())
                text += " + haproxy " + number(median(front->second), 1);
            return text + " cores";
        };
        // Callers pass -1 when either row or its figure is missing. The pointers are tested again
        // because cores_of dereferences them.
        auto beside = [&](double of_peer) {
            if (of_peer < 0 || pool == nullptr || peer == nullptr)
                return std::string();
            return " (" + number(of_peer, 2) + "× microsocks; cores: " + cores_of(pool) + ", microsocks " +
                   cores_of(peer) + ")";
        };

        double measured = pool && floor ? ratio(pool->wide, floor->wide) : -1;
        Target target = ratio_target(report, short_name + " " + wide + " vs floor pool",
                                     pool_name + ": " + wide + " streams ≥ 0.95× " + floor_key +
                                         " (the same pool of floor relays)",
                                     key, floor_key, measured, 0.95);
        // A ratio of rates, so above 1 means the pool moved more than microsocks.
        if (measured >= 0)
            target.measured += beside(pool && peer ? ratio(pool->wide, peer->wide) : -1);
        targets.push_back(target);

        // From here measured and target are reused for the second target; the first is already in
        // the list as a copy.
        measured = pool && floor ? ratio(pool->wide_burst, floor->wide_burst) : -1;
        target = ratio_target(report, short_name + " burst vs floor pool",
                              pool_name + ": " + wide + " set-ups at once ≤ 1.05× the time of " + floor_key,
                              key, floor_key, measured, 1.05, true);
        // A ratio of times this time, so below 1 means the pool was quicker than microsocks.
        if (measured >= 0)
            target.measured += beside(pool && peer ? ratio(pool->wide_burst, peer->wide_burst) : -1);
        targets.push_back(target);
    };
    pool_targets("socks5-pool", "tovrel-socks5server", "floor-socks5-pool");
    pool_targets("tovrel-pool", "tovrel", "floor-print-pool");
    return targets;
}

// The run's own resolution: the same floor relay started twice and measured
// like a tool against its floor. A ratio target closer to its bound than
// this cannot be told from the bound in one run.
std::string noise_text(const Report &report)
{
    const ScenarioResult *a = find(report, "floor-fast-copy"), *b = find(report, "floor-fast");
    if (a == nullptr || b == nullptr)
        return "";
    double up = ratio(a->up, b->up), down = ratio(a->down, b->down), parallel = ratio(a->parallel, b->parallel);
    // The paragraph rests on the two single-stream directions and is dropped without them, while a
    // missing ten-stream ratio costs only its own clause.
    if (up < 0 || down < 0)
        return "";
    std::string text = "Noise of this run (A/A): a second copy of the floor relay via the fast proxy measured " +
                       number(std::min(up, down), 3) + "× the first in the worse direction (up " + number(up, 3) +
                       "×, down " + number(down, 3) + "×";
    if (parallel >= 0)
        text += ", ten streams " + number(parallel, 3) + "×";
    return text + "). Two relays of the same speed differ this much in this run; taking the worse of two "
                  "directions, as the single-stream targets do, leans such a ratio below 1.\n\n";
}

// Where the cores went while forty streams ran: what limits a relay that
// spreads over cores is the cores it can get.
std::string cores_text(const Report &report)
{
    // These are the keys of wide_cores and also the order of the last five columns in the heading
    // below; a change to one needs the same change in the other.
    const char *parts[] = {"relay", "haproxy", "proxy", "clients and target", "machine"};
    std::string rows;
    for (const auto &s : report.scenarios) {
        if (s.status != "ok" || s.wide_cores.empty())
            continue;
        rows += "| " + s.label + " | " + spread(s.parallel) + " | " + spread(s.parallel_relay_cores, 1) + " | " +
                spread(s.wide) + " |";
        for (const char *part : parts) {
            // The report is const, so the map is searched with find; a part that was not recorded
            // shows as a dash, not as zero.
            auto found = s.wide_cores.find(part);
            rows += " ";
            rows += found == s.wide_cores.end() ? std::string("–") : spread(found->second, 1);
            rows += " |";
        }
        rows += "\n";
    }
    // With no rows the heading and its explanation are left out too.
    if (rows.empty())
        return "";
    return "Cores kept busy during the " + std::to_string(report.wide_streams) + " streams, and by the relay during the " +
           std::to_string(report.streams) + " streams (CPU seconds over the measurement's seconds; \"relay\" is a pool's instances together, "
           "\"clients and target\" the benchmark itself, \"machine\" every process on the " + report.machine +
           " machine, other users' included; proxytunnel -a serves from a daemon of its own, which is not "
           "counted):\n\n| Relay | " + std::to_string(report.streams) +
           " streams MB/s | its relay's cores | " + std::to_string(report.wide_streams) +
           " streams MB/s | relay | haproxy | proxy | clients and target | machine |\n"
           "|---|---|---|---|---|---|---|---|---|\n" + rows + "\n";
}

// Lists the calls from most to least frequent, as in "read 1.00, write 1.00".
std::string calls_text(const std::map<std::string, double> &calls)
{
    std::vector<std::pair<double, std::string>> sorted;
    // The counts are stored negated so that a plain ascending sort puts the largest first and
    // equal counts in order of name. They are negated back when printed.
    for (const auto &[name, value] : calls)
        sorted.push_back({-value, name});
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto &[value, name] : sorted) {
        // Calls made less than once in twenty chunks or set-ups are left out to keep the cell
        // readable, so the listed counts can add up to slightly less than the row's total.
        if (-value < 0.05)
            continue;
        if (!text.empty())
            text += ", ";
        text.append(name).append(" ").append(number(-value, 2));
    }
    return text.empty() ? "–" : text;
}

// Rounds to whole units: 524288 bytes give "512 KiB" and 1048576 give "1 MiB".
std::string size_text(uint64_t bytes)
{
    if (bytes >= (1ull << 20))
        return number(static_cast<double>(bytes) / (1 << 20)) + " MiB";
    return number(static_cast<double>(bytes) / 1024) + " KiB";
}

// Names in the chart data contain spaces, and the quotes keep such a name one column for gnuplot.
// A double quote inside would end the column early, so it becomes a single one.
std::string quoted(const std::string &text)
{
    std::string result = "\"";
    for (char c : text)
        result += c == '"' ? '\'' : c;
    return result + "\"";
}

}  // namespace

std::string render_markdown(const Report &report)
{
    std::ostringstream out;
    out << (report.smoke ? "Smoke run" : "Benchmark run") << " on " << report.machine << ": " << report.rounds
        << " interleaved round(s); single stream " << size_text(report.single_bytes) << " each way; "
        << report.streams << " and " << report.wide_streams << " streams of " << size_text(report.parallel_bytes)
        << " each (half each way); "
        << report.setups << " set-ups per round; system calls over " << report.strace_chunks
        << " chunks. Figures are medians over the rounds, (min–max) beside them; ratios are medians of "
           "the rounds' own ratios.\n\n";

    // Eleven columns. Whatever the loop below writes for a row, including a failed one, has to
    // fill the same eleven.
    out << "| Relay | Up MB/s | Down MB/s | × floor up / down | " << report.streams
        << " streams MB/s | Set-up µs | " << report.streams
        << " at once ms | " << report.wide_streams << " streams MB/s | " << report.wide_streams
        << " at once ms | Calls/chunk up / down | Calls/set-up |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    std::vector<std::string> failures;
    for (const auto &s : report.scenarios) {
        out << "| " << s.label << " | ";
        if (s.status != "ok") {
            std::string shown = s.status == "missing" ? "missing" : "failed";
            // Cuts the eight characters of "failed: ". substr throws std::out_of_range when the
            // text is shorter than that, so a status other than "ok" and "missing" must carry the
            // prefix.
            if (s.status != "missing")
                failures.push_back(s.label + ": " + s.status.substr(8));
            // A row that failed after giving some figures is still printed with them, besides
            // being listed under the failures; without any it shrinks to one word and nine empty
            // cells.
            if (s.up.empty()) {
                out << shown << " | | | | | | | | | |\n";
                continue;
            }
        }
        out << spread(s.up) << " | " << spread(s.down) << " | ";
        // find also rejects a floor relay that did not end "ok", and the cell then shows a dash.
        const ScenarioResult *floor = s.floor.empty() ? nullptr : find(report, s.floor);
        if (floor != nullptr && !s.up.empty()) {
            out << number(ratio(s.up, floor->up), 2) << " / " << number(ratio(s.down, floor->down), 2);
        } else {
            out << "–";
        }
        out << " | " << spread(s.parallel) << " | " << spread(s.setup) << " | " << spread(s.burst, 1) << " | "
            << spread(s.wide) << " | " << spread(s.wide_burst, 1) << " | ";
        // As in evaluate_targets, syscalls_up stands for the whole count: when it is negative,
        // both system call columns get a dash.
        if (s.syscalls_up >= 0)
            out << number(s.syscalls_up, 2) << " / " << number(s.syscalls_down, 2) << " | "
                << number(s.syscalls_setup, 1);
        else
            out << "– | –";
        out << " |\n";
    }
    out << "\n";
    if (!failures.empty()) {
        out << "Failed rows:\n\n";
        for (const auto &f : failures)
            out << "- " << f << "\n";
        out << "\n";
    }
    bool noted = false;
    for (const auto &s : report.scenarios) {
        if (s.note.empty())
            continue;
        // The heading waits for the first row that has a note, so a run without notes prints none.
        if (!noted)
            out << "Notes on rows:\n\n";
        noted = true;
        out << "- " << s.label << ": " << s.note << "\n";
    }
    if (noted)
        out << "\n";

    out << "DNS (median µs per query; one fresh tunnel per query): ";
    if (report.dns.udp.empty()) {
        out << report.dns.note << "\n\n";
    } else {
        // The text above ended without a newline; a markdown table needs a blank line before it to
        // be recognised as one.
        out << "\n\n| Query | Median µs |\n|---|---|\n"
            << "| UDP via tovrel-dns | " << spread(report.dns.udp) << " |\n"
            << "| TCP via tovrel-dns | " << spread(report.dns.tcp) << " |\n"
            << "| TCP via the same proxy, made directly | " << spread(report.dns.direct) << " |\n\n";
    }

    out << "Targets (ratios from this run):\n\n| Target | Measured | Verdict |\n|---|---|---|\n";
    for (const auto &t : evaluate_targets(report))
        out << "| " << t.text << " | " << t.measured << " | " << verdict_text(t.verdict) << " |\n";
    out << "\n";
    out << noise_text(report);
    out << cores_text(report);

    // Looks ahead over the rows so that the table's heading is written only if at least one row
    // was counted.
    bool any_calls = false;
    for (const auto &s : report.scenarios)
        any_calls |= s.syscalls_up >= 0;
    if (any_calls) {
        out << "System calls by name (per 1500-byte chunk up, down; per set-up):\n\n"
            << "| Relay | Per chunk up | Per chunk down | Per set-up |\n|---|---|---|---|\n";
        for (const auto &s : report.scenarios)
            if (s.syscalls_up >= 0)
                out << "| " << s.label << " | " << calls_text(s.calls_up) << " | " << calls_text(s.calls_down)
                    << " | " << calls_text(s.calls_setup) << " |\n";
        out << "\n";
    }
    for (const auto &s : report.scenarios)
        if (!s.syscall_note.empty())
            out << "- " << s.label << ": system calls " << s.syscall_note << "\n";
    if (!report.strace_note.empty())
        out << "- " << report.strace_note << "\n";
    if (!report.integrity_note.empty())
        out << "- **" << report.integrity_note << "**\n";
    out << "\n";
    return out.str();
}

std::string render_chart_data(const Report &report)
{
    std::ostringstream out;
    // First data set, read by the script as index 0. Lines starting with # are comments to
    // gnuplot.
    out << "# single stream relative to the floor relay: label up down\n";
    for (const auto &s : report.scenarios) {
        const ScenarioResult *floor = s.floor.empty() ? nullptr : find(report, s.floor);
        // Stricter than the markdown table: a failed row is left out here even if it has figures.
        if (s.status != "ok" || floor == nullptr || s.up.empty())
            continue;
        out << quoted(s.key) << " " << number(ratio(s.up, floor->up), 3) << " "
            << number(ratio(s.down, floor->down), 3) << "\n";
    }
    // Two blank lines end a data set for gnuplot, and "index" in the script counts these sets.
    // With a single blank line the sets would run together.
    out << "\n\n# targets: measured against required, 1 or more is met\n";
    // An Unknown target has margin 0, which a logarithmic axis cannot show.
    for (const auto &t : evaluate_targets(report))
        if (t.verdict != Verdict::Unknown)
            out << quoted(t.name) << " " << number(t.margin, 3) << "\n";
    out << "\n\n# " << report.wide_streams << " streams at once: label total MB/s\n";
    for (const auto &s : report.scenarios)
        if (s.status == "ok" && !s.wide.empty())
            out << quoted(s.key) << " " << number(median(s.wide)) << "\n";
    return out.str();
}

std::string render_chart_script(const Report &report)
{
    // Run from the results folder: gnuplot latest.gnuplot
    std::ostringstream out;
    // Settings last from one plot to the next. The first two plots share the logarithmic scale
    // from 0.2 to 10 and the line at 1; before the third, which shows MB/s, the line is removed
    // and range and tics go back to automatic, while the logarithmic scale stays.
    out << "set terminal pngcairo size 1400,1650 font 'Sans,10'\n"
        << "set output 'latest.png'\n"
        << "set multiplot layout 3,1\n"
        << "set style data histograms\nset style histogram clustered gap 1\n"
        << "set style fill solid 0.8 border -1\nset boxwidth 0.9\nset grid ytics\n"
        << "set xtics rotate by -35 left noenhanced\nset key top left\nset rmargin 22\n"
        << "set logscale y\nset yrange [0.2:10]\nset ytics (0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10)\n"
        << "set title 'Single stream, relative to the floor relay of the same path (1 = floor)'\n"
        << "set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc rgb 'black' front\n"
        << "plot 'latest.dat' index 0 using 2:xtic(1) title 'up', '' index 0 using 3 title 'down'\n"
        << "set title 'Targets: measured over required (1 or more = met)'\n"
        << "plot 'latest.dat' index 1 using 2:xtic(1) title 'margin' lc rgb '#2a7f62'\n"
        << "set title '" << report.wide_streams
        << " streams at once: total MB/s (pools behind haproxy beside the peers)'\n"
        << "unset arrow 1\nset yrange [*:*]\nset ytics autofreq\n"
        << "plot 'latest.dat' index 2 using 2:xtic(1) title 'MB/s' lc rgb '#3b6ea5'\n"
        << "unset multiplot\n";
    return out.str();
}

bool report_failed(const Report &report)
{
    // A wrong byte or failed DNS queries condemn the run whatever the rows say.
    if (!report.integrity_note.empty() || report.dns.failed)
        return true;
    for (const auto &s : report.scenarios) {
        // The compared tools and the two stock proxies are not the suite's own, so their failures
        // do not fail the run.
        bool own = s.group != "peer" && s.key != "tinyproxy" && s.key != "squid";
        // rfind with position 0 tests for the prefix, so "failed: why" matches at any length.
        // "missing" does not count as a failure.
        if (own && s.status.rfind("failed", 0) == 0)
            return true;
        // In a smoke run where strace can be relied on, an own row that is "ok" but has a system
        // call note fails the run as well; in a full run the note is just printed.
        if (own && report.smoke && report.strace_trusted && s.status == "ok" && !s.syscall_note.empty())
            return true;
    }
    return false;
}

}  // namespace bench
