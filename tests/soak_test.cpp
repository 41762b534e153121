// Soak: every relaying tool carries ten full-duplex streams at once, with
// chunks of random size both ways, through real tinyproxy where the tool uses
// a proxy; every stream's checksum is compared on both ends. Afterwards the
// tool has exactly the descriptors it had when idle and serves a new client.
// Built twice: a small run for the default suite, and a large one
// (SOAK_LARGE, label "soak", TOVREL_SOAK_MIB per direction per stream,
// default 100) for scripts/soak.
#include "soak_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace soak;
using namespace std::chrono_literals;

namespace {

constexpr int STREAMS = 10;

uint64_t bytes_per_direction()
{
#ifdef SOAK_LARGE
    const char *mib = getenv("TOVREL_SOAK_MIB");
    uint64_t count = mib != nullptr && atoi(mib) > 0 ? static_cast<uint64_t>(atoi(mib)) : 100;
    return count << 20;
#else
    return 4u << 20;
#endif
}

milliseconds soak_timeout()
{
#ifdef SOAK_LARGE
    return std::chrono::duration_cast<milliseconds>(20min);
#else
    return 60s;
#endif
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &line : lines)
        all += line + "\n";
    return all;
}

#ifdef SOAK_LARGE
#define SOAK_FIXTURE LargeSoak
#else
#define SOAK_FIXTURE Soak
#endif
class SOAK_FIXTURE : public testing::TestWithParam<std::string> {};

TEST_P(SOAK_FIXTURE, TenDuplexStreamsArriveWholeAndNoDescriptorStaysOpen)
{
#ifdef SOAK_LARGE
    SOAK_REQUIRE_SOAK_RUN();
#endif
    const ToolRow &row = tool_row(GetParam());
    std::string error;
    std::unique_ptr<RealProxy> proxy;
    if (row.uses_proxy) {
        proxy = start_real_proxy("tinyproxy", &error);
        ASSERT_TRUE(proxy) << error;
    }
    DuplexServer remote;
    auto tool = row.start(proxy ? proxy->port() : 0, remote.port());
    ASSERT_TRUE(tool) << row.name << " did not start";
    ChildProcess *process = tool->process();
    int idle = process != nullptr ? descriptor_count(process->pid()) : 0;

    uint64_t bytes = bytes_per_direction();
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> failures = soak_streams(*tool, remote, STREAMS, bytes, 1, soak_timeout());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(failures.empty()) << joined(failures);
    printf("soak %s: %d streams x %llu bytes each way, %.1f s, %zu lost or damaged\n", row.name, STREAMS,
           static_cast<unsigned long long>(bytes), seconds, failures.size());

    if (process != nullptr) {
        EXPECT_TRUE(wait_for_descriptor_count(process->pid(), idle, 10s))
            << "idle " << idle << ", now " << descriptor_count(process->pid());
        EXPECT_TRUE(process->running());
    } else {
        auto statuses = tool->exit_statuses(10s);
        ASSERT_TRUE(statuses) << "a tunnel process did not end";
        for (int status : *statuses)
            EXPECT_EQ(status, 0);
    }
    // Still serving.
    failures = soak_streams(*tool, remote, 1, 65536, 100, 30s);
    EXPECT_TRUE(failures.empty()) << joined(failures);
}

INSTANTIATE_TEST_SUITE_P(Tools, SOAK_FIXTURE,
                         testing::Values("tovrel", "tovrel-socks5server", "tovrel-socks4server", "tovrel-inetd",
                                         "braidel"),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             std::string name;
                             for (char c : param_info.param)
                                 name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
