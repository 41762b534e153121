// Fixtures for the DNS relay's tests: network and mount namespaces of the
// test's own, a second network namespace reached over a veth pair, a real
// dnsmasq and a scripted DNS server inside that one, tovrel-dns itself on
// port 53 of the test's namespace, dig, and a small DNS client that builds
// and reads messages byte by byte.
//
// tovrel-dns always binds port 53 on every address of its namespace, so
// its DNS servers must live in another one; the namespaces need root.
#pragma once

#include "dns_messages.h"
#include "fake_proxy.h"
#include "namespaces.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dnstest {

using testsupport::ChildProcess;
using testsupport::FakeProxy;
using testsupport::milliseconds;
using testsupport::ProxyScript;
using testsupport::RealProxy;

// The test's namespace on its side of the veth pair, and the addresses of
// the second namespace: dnsmasq listens on the first, the scripted server on
// the second.
inline constexpr const char *TEST_SIDE_ADDRESS = "198.18.0.1";
inline constexpr const char *DNSMASQ_ADDRESS = "198.18.0.2";
inline constexpr const char *SCRIPTED_ADDRESS = "198.18.0.3";
inline constexpr int DNS_PORT = 53;

// Fixed records of the test dnsmasq.
inline constexpr const char *ALPHA_NAME = "alpha.test";
inline constexpr const char *ALPHA_ADDRESS = "198.51.100.10";
inline constexpr const char *BETA_NAME = "beta.test";
inline constexpr const char *BETA_ADDRESS = "198.51.100.11";
inline constexpr const char *GAMMA_NAME = "gamma.test";
inline constexpr const char *GAMMA_ADDRESS = "198.51.100.12";
// A TXT set whose answer is well over 512 bytes.
inline constexpr const char *BIG_TXT_NAME = "big.test";
inline constexpr int BIG_TXT_STRINGS = 30;
std::string big_txt_string(int index);

inline constexpr uint16_t TYPE_A = testsupport::DNS_TYPE_A;
inline constexpr uint16_t TYPE_TXT = testsupport::DNS_TYPE_TXT;

bool running_under_ci();

// Root is needed for the namespaces. Under CI=true a test that cannot have
// it fails; elsewhere it is skipped and says why.
#define DNS_REQUIRE_ROOT()                                                                                  \
    do {                                                                                                    \
        if (geteuid() != 0) {                                                                               \
            if (::dnstest::running_under_ci())                                                              \
                GTEST_FAIL() << "tovrel-dns tests must run as root under CI=true (namespaces of their own)"; \
            GTEST_SKIP() << "needs root: runs tovrel-dns on port 53 in network and mount namespaces of its own"; \
        }                                                                                                   \
    } while (0)

// Runs a command to its end (bounded). Returns its exit status; output gets
// standard output and error together.
int run_command(const std::vector<std::string> &argv, std::string *output = nullptr,
                milliseconds timeout = milliseconds(20000));

// Puts the calling test into network and mount namespaces of its own and
// makes the second namespace beside it, with DNSMASQ_ADDRESS and
// SCRIPTED_ADDRESS inside. Null and error on failure.
std::unique_ptr<testsupport::PeerNetwork> enter_dns_test_network(std::string *error);

// Real dnsmasq inside the second namespace serving the fixed records (and
// any extra host records, "NAME,ADDRESS"), answering queries directly once
// start returns. Stopped by its pid.
class Dnsmasq {
public:
    static std::unique_ptr<Dnsmasq> start(const testsupport::PeerNetwork &network, std::string *error,
                                          const std::vector<std::string> &extra_hosts = {});
    pid_t pid() const { return process_->pid(); }

private:
    Dnsmasq() = default;
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::ChildProcess> process_;
};

// --- DNS messages (dns_messages.h) ----------------------------------------

using testsupport::dns_query;
using testsupport::edns_query;
using testsupport::filler_message;
using testsupport::first_a_address;
using testsupport::header_and_question;
using testsupport::message_id;
using testsupport::own_opt_record;
using testsupport::response_code;
using testsupport::servfail_reply;
using testsupport::sized_reply;
using testsupport::tcp_form;
using testsupport::truncated_reply;

// A UDP client socket bound to address on a free port.
class UdpClient {
public:
    explicit UdpClient(const char *address = "127.0.0.1");
    int port() const { return port_; }
    bool send_to_relay(const std::string &message);
    struct Datagram {
        std::string bytes;
        std::string from_address;
        int from_port;
    };
    // The next datagram, or nullopt if none arrives within the timeout.
    std::optional<Datagram> receive(milliseconds timeout = milliseconds(5000));

private:
    testsupport::Fd fd_;
    int port_ = 0;
};

// A TCP connection to the relay's port 53.
class TcpClient {
public:
    TcpClient();
    TcpClient(TcpClient &&) = default;
    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool send(const std::string &bytes) { return testsupport::send_all(fd_.get(), bytes); }
    // The next message in TCP form, without its prefix, or nullopt when the
    // stream ends or nothing complete arrives in time.
    std::optional<std::string> read_message(milliseconds timeout = milliseconds(5000));
    // True when the relay ends the connection within the timeout.
    bool closed_by_relay(milliseconds timeout = milliseconds(5000));
    void close() { fd_.reset(); }
    void reset() { testsupport::close_with_reset(fd_); }

private:
    testsupport::Fd fd_;
};

// --- A scripted DNS server -------------------------------------------------

// What the scripted server sends back for one query: the bytes in pieces,
// with a pause before each piece after the first. By default the answer is
// the query with the response bit set, in TCP form, in one piece.
struct ScriptedAnswer {
    std::vector<std::string> pieces;
    milliseconds gap{0};
    // End the sending side after the pieces instead of waiting for the
    // relay to close first.
    bool close_after = false;
};
using AnswerMaker = std::function<ScriptedAnswer(const std::string &query_message)>;
// The query with the response bit set, the scripted server's usual answer.
std::string echoed(const std::string &query_message);
ScriptedAnswer echo_answer(const std::string &query_message);

// TCP on SCRIPTED_ADDRESS:53 inside the second namespace. Each connection carries
// one query: the server reads its prefix and message, records the bytes as
// they came, sends the answer, then waits for the other side to close.
class ScriptedDnsServer {
public:
    struct Exchange {
        std::string received;          // prefix and message as received
        bool closed_after_answer = false;  // the other side closed within 5 s
        size_t accepted_as = 0;        // 0 for the first connection, and so on
    };
    static std::unique_ptr<ScriptedDnsServer> start(AnswerMaker maker, const testsupport::PeerNetwork &network,
                                                    std::string *error);
    ~ScriptedDnsServer();
    size_t connections() const { return accepted_.load(); }
    // The exchanges finished so far, in the order their connections were
    // accepted, once at least count have.
    std::vector<Exchange> wait_for_exchanges(size_t count, milliseconds timeout = milliseconds(10000));

private:
    ScriptedDnsServer() = default;
    void accept_loop();
    void serve(int fd, size_t accepted_as);

    AnswerMaker maker_;
    testsupport::Fd listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Exchange> exchanges_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// --- tovrel-dns and dig ----------------------------------------------------

// Starts tovrel-dns for the DNS server through the proxy at proxy_host
// (127.0.0.1 unless given) and waits until it listens on TCP and UDP port
// 53; null and error otherwise.
std::unique_ptr<testsupport::ChildProcess> start_relay(const std::string &dns_server, int proxy_port,
                                                       std::string *error,
                                                       const std::string &proxy_host = "127.0.0.1");
// True once text has appeared count times in the relay's standard output
// (flushed at the end of each pass), false after the timeout.
bool wait_for_count(testsupport::ChildProcess &relay, const std::string &text, size_t count,
                    milliseconds timeout = milliseconds(10000));
// The start-up lines tovrel-dns prints after its banner.
std::string relay_start_lines();

// Runs dig against the relay on 127.0.0.1 with bounded waits; returns what
// it printed, standard error included.
std::string run_dig(const std::vector<std::string> &args);

// tovrel-dns on port 53 of the test's own namespace with its DNS server in
// the second one: real dnsmasq behind a real proxy, or the scripted server
// behind the fake proxy.
class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        DNS_REQUIRE_ROOT();
        std::string error;
        network_ = enter_dns_test_network(&error);
        ASSERT_TRUE(network_) << error;
    }

    // The scripted server behind the fake proxy, whose tunnel step carries
    // each query's stream to it.
    void start_scripted(AnswerMaker maker = echo_answer, std::vector<ProxyScript> scripts = {ProxyScript::accept()})
    {
        std::string error;
        server_ = ScriptedDnsServer::start(std::move(maker), *network_, &error);
        ASSERT_TRUE(server_) << error;
        proxy_ = std::make_unique<FakeProxy>(std::move(scripts));
        relay_ = start_relay(SCRIPTED_ADDRESS, proxy_->port(), &error);
        ASSERT_TRUE(relay_) << error;
    }

    // Real dnsmasq behind a real proxy (tinyproxy, squid or apache).
    void start_real_parts(const char *proxy = "tinyproxy")
    {
        std::string error;
        dnsmasq_ = Dnsmasq::start(*network_, &error);
        ASSERT_TRUE(dnsmasq_) << error;
        real_proxy_ = testsupport::start_real_proxy(proxy, &error);
        ASSERT_TRUE(real_proxy_) << error;
        relay_ = start_relay(DNSMASQ_ADDRESS, real_proxy_->port(), &error);
        ASSERT_TRUE(relay_) << error;
    }

    void TearDown() override
    {
        if (HasFailure() && relay_)
            ADD_FAILURE() << "tovrel-dns printed (end):\n"
                          << relay_->out().substr(relay_->out().size() > 3000 ? relay_->out().size() - 3000 : 0)
                          << "\nand on standard error:\n"
                          << relay_->err();
    }

    // Members end in reverse order: the relay first, the namespace last.
    std::unique_ptr<testsupport::PeerNetwork> network_;
    std::unique_ptr<Dnsmasq> dnsmasq_;
    std::unique_ptr<RealProxy> real_proxy_;
    std::unique_ptr<ScriptedDnsServer> server_;
    std::unique_ptr<FakeProxy> proxy_;
    std::unique_ptr<ChildProcess> relay_;
};

}  // namespace dnstest
