// What one bad client costs the others, through the real processes: a client
// that reads slowly and one that never reads (tovrel), and a client whose
// CONNECT the proxy never answers (tovrel-socks5server). In each case a
// bystander's tunnel is open first and echoes again and again while the bad
// client does its worst; every echo must come back whole once the bad
// client's send timeout or the exchange deadline has passed, and every byte
// the slow reader asked for must arrive. The waits are printed as figures
// ("limits under load: ..."); only bounds derived from the tools' own
// constants are asserted, never a speed. Built twice: the default suite's
// cases, and the slowest reader (LOAD_LIMITS_LONG, label "soak") for
// scripts/soak.
#include "soak_support.h"
#include "tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace soak;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Slack on top of a tool's own timeout for a loaded machine's scheduling.
constexpr auto SLACK = 30s;
constexpr auto SEND_TIMEOUT = std::chrono::seconds(RELAY_SEND_TIMEOUT_SECONDS);
constexpr auto EXCHANGE_DEADLINE = std::chrono::seconds(PROXY_EXCHANGE_TIMEOUT_SECONDS);

constexpr char FLOOD = 'F';
constexpr char ECHO = 'E';
constexpr uint64_t FLOOD_SEED = 41;

long long millis(Clock::duration d)
{
    return std::chrono::duration_cast<milliseconds>(d).count();
}

// The remote behind the tool. A client's first byte picks what it gets:
// FLOOD and a count (8 bytes, little-endian): that many bytes of a known
// stream, then the end of stream; ECHO: every later byte back.
class FloodOrEchoServer : public TcpServer {
public:
    FloodOrEchoServer()
        : TcpServer([](int fd) {
              std::string role = read_exactly(fd, 1, 60s);
              if (role == std::string(1, ECHO)) {
                  char buf[4096];
                  for (;;) {
                      ssize_t n = recv(fd, buf, sizeof buf, 0);
                      if (n <= 0 || !send_all(fd, std::string_view(buf, static_cast<size_t>(n))))
                          return;
                  }
              }
              std::string count_bytes = read_exactly(fd, 8, 60s);
              if (role != std::string(1, FLOOD) || count_bytes.size() != 8)
                  return;
              uint64_t left = 0;
              for (int i = 7; i >= 0; --i)
                  left = left << 8 | static_cast<unsigned char>(count_bytes[static_cast<size_t>(i)]);
              StreamBytes stream(FLOOD_SEED);
              char chunk[65536];
              while (left > 0) {
                  size_t size = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
                  stream.fill(chunk, size);
                  // A tunnel the tool has dropped ends the flood.
                  if (!send_all(fd, std::string_view(chunk, size), 600s))
                      return;
                  left -= size;
              }
              shutdown(fd, SHUT_WR);
              wait_for_close(fd, 60s);
          })
    {
    }
    ~FloodOrEchoServer() override { stop(); }
};

std::string flood_request(uint64_t count)
{
    std::string request(1, FLOOD);
    for (int i = 0; i < 8; ++i)
        request += static_cast<char>((count >> (8 * i)) & 0xff);
    return request;
}

uint64_t flood_checksum(uint64_t count)
{
    StreamBytes stream(FLOOD_SEED);
    Checksum sum;
    std::vector<char> chunk(65536);
    while (count > 0) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(count, chunk.size()));
        stream.fill(chunk.data(), size);
        sum.add(chunk.data(), size);
        count -= size;
    }
    return sum.value();
}

// The client whose tunnel is open before the bad client comes: it echoes a
// short text, waits for it, pauses a little, and again, until stopped, and
// keeps how long every echo took.
class Bystander {
public:
    explicit Bystander(Fd fd) : fd_(std::move(fd)) {}
    ~Bystander() { stop(); }

    bool ready() { return fd_.valid() && send_all(fd_.get(), std::string(1, ECHO)) && echo_once(); }
    void start()
    {
        waits_.clear();
        thread_ = std::thread([this] {
            while (!stopping_ && echo_once())
                std::this_thread::sleep_for(50ms);
        });
    }
    // Stops after the echo under way, then makes one more: served after the
    // bad client is done with.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
            echo_once();
        }
    }
    bool all_echoed() const { return failures_ == 0; }
    size_t echoes() const { return waits_.size(); }
    Clock::duration longest() const
    {
        return waits_.empty() ? Clock::duration() : *std::max_element(waits_.begin(), waits_.end());
    }
    Clock::duration median() const
    {
        if (waits_.empty())
            return Clock::duration();
        std::vector<Clock::duration> sorted = waits_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    std::string figures() const
    {
        return "bystander's echo median " + std::to_string(millis(median())) + " ms, longest " +
               std::to_string(millis(longest())) + " ms over " + std::to_string(echoes()) + " echoes";
    }

private:
    // One echo. It takes two passes of the tool's loop, one each way, and
    // the bad client can hold each of them for its whole timeout.
    bool echo_once()
    {
        std::string text = "echo " + std::to_string(1000000 + waits_.size());
        auto started = Clock::now();
        auto bound = 2 * std::max(SEND_TIMEOUT, EXCHANGE_DEADLINE) + SLACK;
        bool echoed = send_all(fd_.get(), text) &&
                      read_exactly(fd_.get(), text.size(), std::chrono::duration_cast<milliseconds>(bound)) == text;
        waits_.push_back(Clock::now() - started);
        if (!echoed)
            ++failures_;
        return echoed;
    }

    Fd fd_;
    std::atomic<bool> stopping_{false};
    std::vector<Clock::duration> waits_;
    int failures_ = 0;
    std::thread thread_;
};

void report(const std::string &name, const std::string &figures)
{
    printf("limits under load: %s: %s\n", name.c_str(), figures.c_str());
    fflush(stdout);
    testing::Test::RecordProperty("figures", figures);
}

// tovrel through the fake proxy in front of the flood-or-echo remote, with
// the bystander's tunnel open in slot 0.
struct TovrelUnderLoad {
    FloodOrEchoServer remote;
    FakeProxy proxy;
    std::unique_ptr<RelayTool> tool = tool_row("tovrel").start(proxy.port(), remote.port());
    std::unique_ptr<Bystander> bystander;

    bool started()
    {
        if (!tool)
            return false;
        std::string error;
        bystander = std::make_unique<Bystander>(tool->open_stream(&error));
        return bystander->ready();
    }
};

// How a slow reader takes its flood: reads of read_size with a pause after
// each.
struct SlowReader {
    const char *name;
    size_t read_size;
    milliseconds pause;
    uint64_t flood_bytes;
};

void PrintTo(const SlowReader &r, std::ostream *out)
{
    *out << r.name;
}

class LoadLimitsSlowReaders : public testing::TestWithParam<SlowReader> {};

// Once the buffers on the way are full, every chunk the tool writes to a
// slow reader waits, and the loop with it, until the kernel reports room
// again or the send timeout passes; by then the reader has made room for
// the chunk, so it is never dropped and gets every byte.
TEST_P(LoadLimitsSlowReaders, HoldTheOthersWhileTheirSocketIsFull)
{
#ifdef LOAD_LIMITS_LONG
    SOAK_REQUIRE_SOAK_RUN();
#endif
    const SlowReader &slow = GetParam();
    TovrelUnderLoad load;
    ASSERT_TRUE(load.started());
    Fd reader = load.tool->connect_raw();
    ASSERT_TRUE(send_all(reader.get(), flood_request(slow.flood_bytes)));

    load.bystander->start();
    auto started = Clock::now();
    Checksum sum;
    uint64_t received = 0;
    for (;;) {
        std::string got =
            read_exactly(reader.get(), slow.read_size, std::chrono::duration_cast<milliseconds>(SEND_TIMEOUT + SLACK));
        sum.add(got);
        received += got.size();
        if (got.size() < slow.read_size)
            break;
        std::this_thread::sleep_for(slow.pause);
    }
    auto took = Clock::now() - started;
    load.bystander->stop();

    EXPECT_EQ(received, slow.flood_bytes);
    EXPECT_EQ(sum.value(), flood_checksum(slow.flood_bytes));
    EXPECT_TRUE(load.bystander->all_echoed()) << load.bystander->figures();
    EXPECT_EQ(load.tool->process()->err(), "");
    report(std::string("slow reader (tovrel, ") + slow.name + ")",
           load.bystander->figures() + "; the reader took its " + std::to_string(slow.flood_bytes >> 20) + " MiB in " +
               std::to_string(millis(took)) + " ms");
}

// A reader slower than the kernel's room reports holds the others for the
// whole send timeout each time its buffers fill: minutes in all, so that
// row is scripts/soak's (LOAD_LIMITS_LONG, label "soak").
#ifdef LOAD_LIMITS_LONG
const SlowReader SLOW_READERS[] = {{"8 KiB every 250 ms", 8 << 10, 250ms, 4u << 20}};
#else
const SlowReader SLOW_READERS[] = {{"64 KiB every 100 ms", 64 << 10, 100ms, 8u << 20},
                                   {"32 KiB every 250 ms", 32 << 10, 250ms, 6u << 20}};
#endif

INSTANTIATE_TEST_SUITE_P(Rates, LoadLimitsSlowReaders, testing::ValuesIn(SLOW_READERS),
                         [](const testing::TestParamInfo<SlowReader> &param_info) {
                             return std::to_string(param_info.param.read_size >> 10) + "KiBEvery" +
                                    std::to_string(param_info.param.pause.count()) + "ms";
                         });

#ifndef LOAD_LIMITS_LONG
// A client that asks for a flood and never reads: once every buffer on the
// way is full, the tool's write to it waits the whole send timeout, the
// others with it; then the client is dropped and the others are served.
TEST(LoadLimits, ZeroWindowReaderHoldsTheOthersUntilTheSendTimeoutDropsIt)
{
    TovrelUnderLoad load;
    ASSERT_TRUE(load.started());
    ChildProcess &process = *load.tool->process();
    Fd silent = load.tool->connect_raw();
    load.bystander->start();
    auto started = Clock::now();
    ASSERT_TRUE(send_all(silent.get(), flood_request(UINT64_MAX)));
    // The kernel may find room for a few more bytes now and then; each time
    // the next chunk's write waits its own send timeout.
    auto gave_up = process.wait_for_err("write: ", std::chrono::duration_cast<milliseconds>(6 * SEND_TIMEOUT + SLACK));
    auto dropped_after = Clock::now() - started;
    ASSERT_TRUE(gave_up) << "the tool never gave up on a client that does not read";
    EXPECT_TRUE(process.wait_for_out("proxy -> local (1) End of connection\n"));
    load.bystander->stop();

    EXPECT_GE(dropped_after, SEND_TIMEOUT) << "dropped before its send timeout";
    EXPECT_TRUE(load.bystander->all_echoed()) << load.bystander->figures();
    EXPECT_TRUE(process.running());
    report("zero-window reader (tovrel)", load.bystander->figures() + "; the reader was dropped " +
                                               std::to_string(millis(dropped_after)) + " ms after its request (" +
                                               process.err().substr(0, process.err().find('\n')) + ")");
}

// A client whose CONNECT the proxy takes and never answers: the exchange
// holds the server until its deadline, the others with it; then that
// client gets its failure reply and the others are served.
TEST(LoadLimits, StalledConnectHoldsTheOthersUntilTheExchangeDeadline)
{
    FloodOrEchoServer remote;
    ProxyScript stalled;
    stalled.read_request().stall(std::chrono::duration_cast<milliseconds>(4 * EXCHANGE_DEADLINE)).close();
    FakeProxy proxy({ProxyScript::accept(), stalled, ProxyScript::accept()});
    auto tool = tool_row("tovrel-socks5server").start(proxy.port(), remote.port());
    ASSERT_TRUE(tool);
    std::string error;
    Bystander bystander(tool->open_stream(&error));
    ASSERT_TRUE(bystander.ready()) << error;

    Fd victim = tool->connect_raw();
    ASSERT_TRUE(send_all(victim.get(), std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(read_exactly(victim.get(), 2, 10s), std::string("\x05\x00", 2));
    bystander.start();
    auto started = Clock::now();
    ASSERT_TRUE(send_all(victim.get(), socks5_ipv4_request(remote.port())));
    std::string reply = read_exactly(victim.get(), 10, std::chrono::duration_cast<milliseconds>(EXCHANGE_DEADLINE + SLACK));
    auto answered_after = Clock::now() - started;
    bystander.stop();

    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 1) << "general failure";
    EXPECT_TRUE(wait_for_close(victim.get()));
    // The deadline is kept to the millisecond, so it may end a hair early.
    EXPECT_GE(answered_after, EXCHANGE_DEADLINE - 1s) << "answered before the exchange deadline";
    EXPECT_TRUE(bystander.all_echoed()) << bystander.figures();
    EXPECT_TRUE(tool->process()->running());
    report("stalled CONNECT (tovrel-socks5server)", bystander.figures() + "; the stalled client got REP 01 after " +
                                                         std::to_string(millis(answered_after)) + " ms");
}
#endif

}  // namespace
