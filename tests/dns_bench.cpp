// Benchmark of the DNS relay (not a test): the median time of 100 UDP and
// 100 TCP queries through tovrel-dns and tinyproxy to dnsmasq, next to 100
// TCP queries sent to the same dnsmasq through the same tinyproxy directly,
// each through a tunnel of its own as the relay does. Needs root.
#include "dns_fixture.h"

#include "net.h"
#include "real_proxies.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace testsupport;
using namespace dnstest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int QUERIES = 100;

// Times QUERIES calls of one query; returns the sorted times in
// milliseconds, or an empty list when any query failed.
std::vector<double> time_queries(const std::function<bool(uint16_t id)> &query)
{
    std::vector<double> times;
    for (int i = 0; i < QUERIES; ++i) {
        auto start = Clock::now();
        // Ids run from 1 to 100, so a late answer to an earlier query fails the id check in
        // answered(). One failure discards all the times, because a median over just the queries
        // that succeeded would pass for a full result.
        if (!query(static_cast<uint16_t>(i + 1)))
            return {};
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times;
}

void report(const char *label, const std::vector<double> &times)
{
    if (times.empty()) {
        printf("%-48s FAILED\n", label);
        return;
    }
    // With 100 sorted times the median is index 50, the upper of the two middle values, and p90 is
    // index 90, the 91st smallest. Integer division keeps both indexes inside a list that is not
    // empty.
    printf("%-48s median %7.3f ms   p90 %7.3f ms   max %7.3f ms\n", label, times[times.size() / 2],
           times[times.size() * 9 / 10], times.back());
}

bool answered(const std::optional<std::string> &answer, uint16_t id)
{
    return answer && message_id(*answer) == id && first_a_address(*answer) == ALPHA_ADDRESS;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "dns-bench needs root: it runs tovrel-dns on port 53 in network and mount namespaces of its own\n");
        return 2;
    }
    std::string error;
    auto network = enter_dns_test_network(&error);
    // Each part starts only when the one before it is up, so error keeps the text of the first
    // failure and the test on relay covers the whole chain. They are destroyed in reverse order,
    // relay first.
    auto dnsmasq = network ? Dnsmasq::start(*network, &error) : nullptr;
    auto tinyproxy = dnsmasq ? start_real_proxy("tinyproxy", &error) : nullptr;
    auto relay = tinyproxy ? start_relay(DNSMASQ_ADDRESS, tinyproxy->port(), &error) : nullptr;
    if (!relay) {
        fprintf(stderr, "set-up failed: %s\n", error.c_str());
        return 1;
    }

    // One socket serves the whole UDP run, so its set-up is not in these times.
    UdpClient udp;
    auto udp_times = time_queries([&](uint16_t id) {
        if (!udp.send_to_relay(dns_query(id, ALPHA_NAME, TYPE_A)))
            return false;
        auto datagram = udp.receive();
        return datagram && answered(datagram->bytes, id);
    });
    auto tcp_times = time_queries([&](uint16_t id) {
        // The connection opens and closes inside the timed call, as the proxy connection does in
        // the direct run, so both runs pay for it.
        TcpClient client;
        return client.send(tcp_form(dns_query(id, ALPHA_NAME, TYPE_A))) && answered(client.read_message(), id);
    });
    auto direct_times = time_queries([&](uint16_t id) {
        Fd proxy = connect_tcp("127.0.0.1", tinyproxy->port());
        std::string request = connect_request_for(std::string(DNSMASQ_ADDRESS) + ":53");
        if (!send_all(proxy.get(), request))
            return false;
        std::string reply = read_until(proxy.get(), "\r\n\r\n");
        // A reply shorter than 12 characters, an empty one included, compares unequal and fails
        // the query.
        if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0)
            return false;
        if (!send_all(proxy.get(), tcp_form(dns_query(id, ALPHA_NAME, TYPE_A))))
            return false;
        std::string prefix = read_exactly(proxy.get(), 2);
        if (prefix.size() != 2)
            return false;
        // The prefix is big-endian: 0x01 0x2C gives 1 << 8 | 44 = 300. The unsigned casts keep
        // bytes from 0x80 up from turning negative where char is signed.
        size_t length = size_t{static_cast<unsigned char>(prefix[0])} << 8 | static_cast<unsigned char>(prefix[1]);
        std::string message = read_exactly(proxy.get(), length);
        return message.size() == length && answered(message, id);
    });

    printf("%d queries each for %s (A record), dnsmasq in a network namespace, tinyproxy on loopback\n", QUERIES,
           ALPHA_NAME);
    report("UDP through tovrel-dns", udp_times);
    report("TCP through tovrel-dns (a connection each)", tcp_times);
    report("TCP through tinyproxy directly (a tunnel each)", direct_times);
    relay->write_stdin("\n");
    relay->wait_exit();
    // A run that failed left an empty list, which turns the exit status to 1 after all three lines
    // are printed.
    return udp_times.empty() || tcp_times.empty() || direct_times.empty() ? 1 : 0;
}
