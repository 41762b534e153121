// What the soak and fault tests share: a remote that takes part in
// full-duplex streams and checks what it receives, a client that drives one
// such stream through a tool, and the relaying tools behind one interface, so
// that a table of tools drives every run and adding a tool is one row.
#pragma once

#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "relaying_tools.h"
#include "servers.h"
#include "streams.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The large runs (label "soak") belong to scripts/soak, which sets
// TOVREL_SOAK_RUN=1; a plain ctest run that selects no label skips them.
#define SOAK_REQUIRE_SOAK_RUN()                                                                   \
    do {                                                                                          \
        const char *soak_run = getenv("TOVREL_SOAK_RUN");                                         \
        if (soak_run == nullptr || std::string(soak_run) != "1")                                  \
            GTEST_SKIP() << "a long run: scripts/soak runs it (ctest -L soak, TOVREL_SOAK_RUN=1)"; \
    } while (0)

namespace soak {

using namespace testsupport;

// The relaying tools by name.
inline const std::string TOVREL = "tovrel";
inline const std::string SOCKS5 = "tovrel-socks5server";
inline const std::string SOCKS4 = "tovrel-socks4server";
inline const std::string INETD = "tovrel-inetd";
inline const std::string BRAIDEL = "braidel";

// One full-duplex stream: the client sends a duplex stream header
// (streams.h: MODE_DUPLEX, the seed, up_bytes, the id, down_bytes,
// reset_after), then up_bytes of its own stream, while the remote sends
// down_bytes of another; the remote closes once both are done. With
// reset_after not 0 the remote instead resets the connection once it has
// received that many bytes. The seed must fit in 32 bits.
struct StreamPlan {
    uint64_t id;
    uint64_t up_bytes;
    uint64_t down_bytes;
    uint64_t seed;
    uint64_t reset_after = 0;
};
std::string stream_header(const StreamPlan &plan);

// The remote of the streams. Every connection reads the header, then
// receives and sends at once, in chunks of random size; what it received is
// kept by stream id.
class DuplexServer : public TcpServer {
public:
    struct Received {
        uint64_t bytes;
        uint64_t checksum;
    };
    // A greeting, when given, is sent as soon as a client connects, before
    // the header arrives: a remote that speaks first.
    explicit DuplexServer(std::string greeting = "");
    ~DuplexServer() override { stop(); }
    const std::string &greeting() const { return greeting_; }
    // What the stream's up direction delivered, once its connection is done.
    std::optional<Received> wait_for(uint64_t id, milliseconds timeout);

private:
    void record(uint64_t id, Received received);
    std::string greeting_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, Received> received_;
};

// What a client saw of its stream.
struct StreamOutcome {
    bool sent = false;          // header and up stream written whole
    uint64_t up_checksum = 0;   // of what it sent
    uint64_t down_bytes = 0;    // received
    uint64_t down_checksum = 0; // of what it received
    bool greeted = false;       // the remote's greeting came first, whole
    bool closed_after = false;  // the stream ended after the last byte
    std::string error;
};
// The checksum the down direction of a plan must arrive with.
uint64_t expected_down_checksum(const StreamPlan &plan);
uint64_t expected_up_checksum(const StreamPlan &plan);

// Drives one stream on a connected fd (the tool's side already set up):
// writes and reads at the same time, every wait bounded by timeout.
// With a greeting, expects it before anything else.
StreamOutcome run_stream(int fd, const StreamPlan &plan, milliseconds timeout, const std::string &greeting = "");

// The open descriptors of a process, from /proc/PID/fd; -1 if it is gone.
int descriptor_count(pid_t pid);
// Waits until the process has exactly count descriptors open.
bool wait_for_descriptor_count(pid_t pid, int count, milliseconds timeout);

// A relaying tool running in front of one target port, through the proxy at
// proxy_port where it uses one.
class RelayTool {
public:
    virtual ~RelayTool() = default;
    // A connection through the tool to the target, ready for stream bytes;
    // an invalid Fd and the reason when the tool refuses.
    virtual Fd open_stream(std::string *error) = 0;
    // A connection to the tool with nothing sent yet (for tovrel-inetd, a
    // new process's descriptors 0 and 1), for clients that misbehave.
    virtual Fd connect_raw() = 0;
    // The long-running process, or null for a tool started per connection.
    virtual ChildProcess *process() = 0;
    // For a tool started per connection: the exit status of every process
    // started so far, once each has ended (nullopt if one is still running).
    virtual std::optional<std::vector<int>> exit_statuses(milliseconds) { return std::vector<int>{}; }
};

struct ToolRow {
    const char *name;
    bool uses_proxy;
    // Starts the tool in front of target_port; null when it does not start.
    std::function<std::unique_ptr<RelayTool>(int proxy_port, int target_port)> start;
};
// Every relaying tool of the table (relaying_tools.h): tovrel, both SOCKS
// servers, tovrel-inetd, braidel.
const std::vector<ToolRow> &relaying_tools();
const ToolRow &tool_row(const std::string &name);

// SOCKS handshakes on a connected fd, for the fault tests that drive the
// servers by hand. Return the reply bytes read (10 for SOCKS 5's request
// reply, 8 for SOCKS 4).
std::string socks5_connect(int fd, const std::string &request_after_greeting);
std::string socks4_connect(int fd, const std::string &request);
std::string socks5_ipv4_request(int port);
std::string socks4_ipv4_request(int port);

// Runs count streams of bytes_each per direction at once through the tool
// and checks every one on both ends; returns the failures, one line each.
std::vector<std::string> soak_streams(RelayTool &tool, DuplexServer &remote, int count, uint64_t bytes_each,
                                      uint64_t first_id, milliseconds timeout);

}  // namespace soak
