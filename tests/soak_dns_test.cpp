// tovrel-dns soak: UDP and TCP clients at once, each sending queries for the
// fixed records of a real dnsmasq behind real tinyproxy, TCP ones several at
// a time on one connection; every answer must carry its query's id and
// record. Afterwards the relay has its idle descriptors and answers a new
// query. Built twice: a small run in the default suite and a large one
// (SOAK_LARGE, label "soak") for scripts/soak.
#include "soak_dns_support.h"

#include <atomic>
#include <thread>

using namespace dnssoak;

namespace {

constexpr int UDP_CLIENTS = 4;
constexpr int TCP_CLIENTS = 4;
// Queries sent together on one TCP connection, and queries per connection.
constexpr int TCP_BATCH = 4;
constexpr int TCP_QUERIES_PER_CONNECTION = 40;
#ifdef SOAK_LARGE
// At most 1000, since the query ids below give each client a block of 1000: UDP 1000 to 4999, TCP
// 30000 to 33999, all within 16 bits.
constexpr int QUERIES_PER_CLIENT = 1000;
#define DNS_SOAK_FIXTURE LargeDnsSoak
#else
// Not a multiple of 40: a TCP client opens connections of 40, 40, 40 and 30 queries, and the last
// one ends in a batch of two.
constexpr int QUERIES_PER_CLIENT = 150;
#define DNS_SOAK_FIXTURE DnsSoak
#endif

class DNS_SOAK_FIXTURE : public RelayFixture {};

TEST_F(DNS_SOAK_FIXTURE, UdpAndTcpQueriesAtOnceAreEachAnsweredAndMatched)
{
#ifdef SOAK_LARGE
    SOAK_REQUIRE_SOAK_RUN();
#endif
    start_real_parts();
    // A failed ASSERT in start_real_parts returns from that method alone, so the test has to stop
    // itself before it uses relay_.
    if (HasFatalFailure())
        return;
    // Taken before any client connects; the count at the end has to come back to this number.
    int idle = soak::descriptor_count(relay_->pid());
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string &what) {
        std::lock_guard lock(mutex);
        if (failures.size() < 20)
            failures.push_back(what);
    };
    auto started = std::chrono::steady_clock::now();

    std::vector<std::thread> clients;
    for (int c = 0; c < UDP_CLIENTS; ++c)
        clients.emplace_back([&, c] {
            UdpClient udp;
            for (int i = 0; i < QUERIES_PER_CLIENT; ++i) {
                uint16_t id = static_cast<uint16_t>(1000 * (c + 1) + i);
                // Neighbouring queries ask for different records, so an answer that reaches the
                // wrong query shows in its address as well as its id.
                const auto &[name, address] = soak_names()[static_cast<size_t>(i) % soak_names().size()];
                if (!udp.send_to_relay(dns_query(id, name, TYPE_A))) {
                    fail("UDP send failed");
                    return;
                }
                auto datagram = udp.receive(10s);
                std::string why = mismatch(datagram ? std::optional<std::string>(datagram->bytes) : std::nullopt, id,
                                           address);
                if (!why.empty())
                    fail("UDP query " + std::to_string(id) + ": " + why);
                else
                    ++answered;
            }
        });
    for (int c = 0; c < TCP_CLIENTS; ++c)
        clients.emplace_back([&, c] {
            for (int done = 0; done < QUERIES_PER_CLIENT;) {
                TcpClient tcp;
                if (!tcp.connected()) {
                    fail("TCP connect failed");
                    return;
                }
                for (int on_connection = 0; on_connection < TCP_QUERIES_PER_CONNECTION && done < QUERIES_PER_CLIENT;) {
                    std::string batch;
                    std::vector<std::pair<uint16_t, std::string>> expected;
                    // done counts queries as they are built, not as they are answered, so a client
                    // that returns early leaves answered short of the total.
                    for (int b = 0; b < TCP_BATCH && done < QUERIES_PER_CLIENT; ++b, ++done, ++on_connection) {
                        uint16_t id = static_cast<uint16_t>(30000 + 1000 * c + done);
                        const auto &[name, address] = soak_names()[static_cast<size_t>(done) % soak_names().size()];
                        batch += tcp_form(dns_query(id, name, TYPE_A));
                        expected.emplace_back(id, address);
                    }
                    if (!tcp.send(batch)) {
                        fail("TCP send failed");
                        return;
                    }
                    // Answers are read in the order the queries were written, so one that
                    // overtakes another fails on its id. After a mismatch the rest of the stream
                    // can no longer be paired up, and the client stops.
                    for (const auto &[id, address] : expected) {
                        std::string why = mismatch(tcp.read_message(10s), id, address);
                        if (!why.empty()) {
                            fail("TCP query " + std::to_string(id) + ": " + why);
                            return;
                        }
                        ++answered;
                    }
                }
            }
        });
    // After the joins no client thread touches failures, which is why it is read below without the
    // mutex.
    for (auto &client : clients)
        client.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string all;
    for (const auto &f : failures)
        all += f + "\n";
    EXPECT_TRUE(failures.empty()) << all;
    // 8 times 150 is 1200 in the small run, 8000 in the large one.
    int total = (UDP_CLIENTS + TCP_CLIENTS) * QUERIES_PER_CLIENT;
    EXPECT_EQ(answered.load(), total);
    printf("dns soak: %d UDP and %d TCP queries, %d answered and matched, %.1f s\n", UDP_CLIENTS * QUERIES_PER_CLIENT,
           TCP_CLIENTS * QUERIES_PER_CLIENT, answered.load(), seconds);

    // Polled, because the relay may let go of the last connections a little after the clients have
    // closed them.
    EXPECT_TRUE(soak::wait_for_descriptor_count(relay_->pid(), idle, 15s))
        << "idle " << idle << ", now " << soak::descriptor_count(relay_->pid());
    // Id 7 lies outside the clients' blocks, so it cannot be confused with a query of the load.
    UdpClient udp;
    ASSERT_TRUE(udp.send_to_relay(dns_query(7, ALPHA_NAME, TYPE_A)));
    auto datagram = udp.receive(10s);
    EXPECT_EQ(mismatch(datagram ? std::optional<std::string>(datagram->bytes) : std::nullopt, 7, ALPHA_ADDRESS), "");
}

}  // namespace
