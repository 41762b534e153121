#include "soak_support.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Also the largest random size: sizes() % MAX_CHUNK + 1 runs from 1 to 65536, so a chunk is never
// empty and never overruns its buffer.
constexpr size_t MAX_CHUNK = 65536;

// The two directions' offsets into the pattern differ, so that bytes sent
// back the way they came do not pass for the other direction's.
uint32_t up_seed(uint64_t seed) { return static_cast<uint32_t>(seed * 2 + 1); }
uint32_t down_seed(uint64_t seed) { return static_cast<uint32_t>(seed * 2 + 2); }

// Waits for fd to be ready for events until the deadline. False on timeout.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        // Waits in slices of at most a second, which also keeps the cast to int in range for long
        // deadlines. An error or hang-up on fd counts as ready too; the caller's send or recv then
        // reports it.
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Sends count bytes of the generated stream in chunks of random size.
bool send_generated(int fd, StreamBytes &bytes, uint64_t count, std::mt19937_64 &sizes, Checksum &sum,
                    Clock::time_point deadline)
{
    std::vector<char> chunk(MAX_CHUNK);
    while (count > 0) {
        size_t size = std::min<uint64_t>(count, sizes() % MAX_CHUNK + 1);
        bytes.fill(chunk.data(), size);
        // The sum takes in the whole chunk before any of it is sent, so after a false return it
        // covers more than what went out and is of no use for comparison.
        sum.add(chunk.data(), size);
        size_t at = 0;
        while (at < size) {
            if (!wait_ready(fd, POLLOUT, deadline))
                return false;
            // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE
            // that would end the test process. MSG_DONTWAIT keeps a large chunk from blocking past
            // the deadline; a partial send moves at forward and the loop waits again.
            ssize_t n = send(fd, chunk.data() + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        count -= size;
    }
    return true;
}

// Receives up to count bytes in reads of random size. Returns the bytes read.
uint64_t receive_counted(int fd, uint64_t count, std::mt19937_64 &sizes, Checksum &sum, Clock::time_point deadline)
{
    std::vector<char> chunk(MAX_CHUNK);
    uint64_t got = 0;
    while (got < count) {
        if (!wait_ready(fd, POLLIN, deadline))
            break;
        // Never asks for more than is still due, so surplus bytes or the close stay in the socket
        // for the caller to find.
        size_t want = std::min<uint64_t>(count - got, sizes() % MAX_CHUNK + 1);
        ssize_t n = recv(fd, chunk.data(), want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // End of stream, an error and the deadline all end the loop alike; the caller sees them as
        // a count below the one it asked for.
        if (n <= 0)
            break;
        sum.add(chunk.data(), static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
    }
    return got;
}

uint64_t generated_checksum(uint32_t seed, uint64_t count)
{
    StreamBytes bytes(seed);
    Checksum sum;
    std::vector<char> chunk(MAX_CHUNK);
    while (count > 0) {
        size_t size = std::min<uint64_t>(count, MAX_CHUNK);
        bytes.fill(chunk.data(), size);
        sum.add(chunk.data(), size);
        count -= size;
    }
    return sum.value();
}
}  // namespace

uint64_t expected_down_checksum(const StreamPlan &plan) { return generated_checksum(down_seed(plan.seed), plan.down_bytes); }
uint64_t expected_up_checksum(const StreamPlan &plan) { return generated_checksum(up_seed(plan.seed), plan.up_bytes); }

DuplexServer::DuplexServer(std::string greeting)
    : TcpServer([this](int fd) {
          auto deadline = Clock::now() + 30min;
          if (!greeting_.empty() && !send_all(fd, greeting_))
              return;
          std::string encoded = read_exactly(fd, DUPLEX_HEADER_SIZE, 60s);
          if (encoded.size() != DUPLEX_HEADER_SIZE || encoded[0] != MODE_DUPLEX)
              return;
          StreamHeader header = decode_stream_header(reinterpret_cast<const unsigned char *>(encoded.data()));
          StreamPlan plan{header.id, header.size, header.down_bytes, header.seed, header.reset_after};
          if (plan.reset_after > 0) {
              std::mt19937_64 sizes(plan.seed);
              Checksum sum;
              uint64_t got = receive_counted(fd, plan.reset_after, sizes, sum, deadline);
              record(plan.id, {got, sum.value()});
              linger hard{1, 0};
              setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
              return;
          }
          std::thread sender([&] {
              StreamBytes bytes(down_seed(plan.seed));
              std::mt19937_64 sizes(plan.seed ^ 0xd0d0);
              Checksum sum;
              send_generated(fd, bytes, plan.down_bytes, sizes, sum, deadline);
          });
          std::mt19937_64 sizes(plan.seed ^ 0xe0e0);
          Checksum sum;
          uint64_t got = receive_counted(fd, plan.up_bytes, sizes, sum, deadline);
          sender.join();
          record(plan.id, {got, sum.value()});
      }),
      greeting_(std::move(greeting))
{
}

void DuplexServer::record(uint64_t id, Received received)
{
    std::lock_guard lock(mutex_);
    // A second stream with the same id replaces the first one's result, so ids have to be unique
    // for the life of the server.
    received_[id] = received;
    changed_.notify_all();
}

std::optional<DuplexServer::Received> DuplexServer::wait_for(uint64_t id, milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a result recorded before this call is found at
    // once. The entry stays in place and can be asked for again.
    if (!changed_.wait_for(lock, timeout, [&] { return received_.count(id) > 0; }))
        return std::nullopt;
    return received_[id];
}

std::string stream_header(const StreamPlan &plan)
{
    StreamHeader header;
    header.mode = MODE_DUPLEX;
    header.seed = static_cast<uint32_t>(plan.seed);
    header.size = plan.up_bytes;
    header.id = plan.id;
    header.down_bytes = plan.down_bytes;
    header.reset_after = plan.reset_after;
    return encode_stream_header(header);
}

StreamOutcome run_stream(int fd, const StreamPlan &plan, milliseconds timeout, const std::string &greeting)
{
    StreamOutcome outcome;
    auto deadline = Clock::now() + timeout;
    // The greeting is read before anything is sent, which shows that the tool passes on a remote
    // that speaks first.
    outcome.greeted = greeting.empty() || read_exactly(fd, greeting.size(), timeout) == greeting;
    if (!outcome.greeted)
        return outcome;
    std::atomic<bool> sent{false};
    // Not atomic: the sender thread writes it and this one reads it only after the join.
    uint64_t up_checksum = 0;
    std::thread sender([&] {
        if (!send_all(fd, stream_header(plan), timeout))
            return;
        StreamBytes bytes(up_seed(plan.seed));
        std::mt19937_64 sizes(plan.seed ^ 0xa0a0);
        Checksum sum;
        // True means the local socket took all the bytes, not that the remote got them;
        // soak_streams asks the server for that.
        sent = send_generated(fd, bytes, plan.up_bytes, sizes, sum, deadline);
        up_checksum = sum.value();
    });
    std::mt19937_64 sizes(plan.seed ^ 0xb0b0);
    Checksum sum;
    outcome.down_bytes = receive_counted(fd, plan.down_bytes, sizes, sum, deadline);
    outcome.down_checksum = sum.value();
    sender.join();
    outcome.sent = sent;
    outcome.up_checksum = up_checksum;
    // Waiting for the close makes sense only once the down stream is complete, and takes 90
    // seconds at most even under a longer timeout.
    if (outcome.down_bytes == plan.down_bytes)
        outcome.closed_after = wait_for_close(fd, std::min<milliseconds>(timeout, 90s));
    return outcome;
}

// Counts the entries of the process's fd directory in /proc, or returns -1 if it cannot be opened,
// as when the process has gone. Asked about the calling process, it also counts the descriptor
// that opendir itself uses.
int descriptor_count(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

bool wait_for_descriptor_count(pid_t pid, int count, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // An exact match: a count that has fallen below the wanted one does not pass either. It is
        // checked before the clock, so even a zero timeout gets one look.
        if (descriptor_count(pid) == count)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// --- The tools -------------------------------------------------------------

std::string socks5_ipv4_request(int port)
{
    return std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>((port >> 8) & 0xff) +
           static_cast<char>(port & 0xff);
}

std::string socks4_ipv4_request(int port)
{
    // SOCKS 4 puts the port before the address and ends with a user name and its zero byte, which
    // the length of 9 includes.
    return std::string("\x04\x01", 2) + static_cast<char>((port >> 8) & 0xff) + static_cast<char>(port & 0xff) +
           std::string("\x7f\x00\x00\x01soak\x00", 9);
}

// Offers no authentication as the sole method and expects it to be chosen. Returns the raw reply
// for the caller to judge, or an empty string if an earlier step failed.
std::string socks5_connect(int fd, const std::string &request)
{
    if (!send_all(fd, std::string("\x05\x01\x00", 3)) || read_exactly(fd, 2, 10s) != std::string("\x05\x00", 2))
        return "";
    if (!send_all(fd, request))
        return "";
    return read_exactly(fd, 10, 40s);
}

std::string socks4_connect(int fd, const std::string &request)
{
    if (!send_all(fd, request))
        return "";
    // Exactly the 8 bytes of the reply are read, so a greeting from the remote that follows
    // straight after it is left for run_stream.
    return read_exactly(fd, 8, 40s);
}

namespace {

// A tool that listens on a local port: the forwarders, with their one
// target given at start-up, and the SOCKS servers, asked for it per client.
class ListeningRelay : public RelayTool {
public:
    ListeningRelay(const RelayingTool &tool, int proxy_port, int target_port)
        : entry_(tool.entry), target_port_(target_port)
    {
        process_ = start_listening_tool(
            tool.name,
            tool_arguments(tool.name, std::to_string(target_port), std::to_string(proxy_port),
                           std::to_string(local_port_)),
            local_port_);
    }
    bool started() const { return process_ != nullptr; }
    Fd open_stream(std::string *error) override
    {
        Fd fd = connect_tcp("127.0.0.1", local_port_);
        if (!fd.valid()) {
            *error = "no connection to the local port";
            return fd;
        }
        if (entry_ == Entry::SOCKS5) {
            std::string reply = socks5_connect(fd.get(), socks5_ipv4_request(target_port_));
            if (reply.size() != 10 || reply[1] != 0) {
                *error = "SOCKS 5 request not granted";
                return Fd();
            }
        } else if (entry_ == Entry::SOCKS4) {
            std::string reply = socks4_connect(fd.get(), socks4_ipv4_request(target_port_));
            if (reply.size() != 8 || reply[1] != 0x5a) {
                *error = "SOCKS 4 request not granted";
                return Fd();
            }
        }
        return fd;
    }
    Fd connect_raw() override { return connect_tcp("127.0.0.1", local_port_); }
    ChildProcess *process() override { return process_.get(); }

private:
    int local_port_ = free_tcp_port();
    Entry entry_;
    int target_port_;
    std::unique_ptr<ChildProcess> process_;
};

// tovrel-inetd: one process per connection, as a super-server starts it,
// with one end of a socket pair as its descriptors 0 and 1.
class InetdTunnel : public RelayTool {
public:
    InetdTunnel(const RelayingTool &tool, int proxy_port, int target_port)
    {
        argv_ = tool_arguments(tool.name, std::to_string(target_port), std::to_string(proxy_port), "");
        argv_.insert(argv_.begin(), tool_path(tool.name));
    }
    Fd connect_raw() override
    {
        std::string error;
        return open_stream(&error);
    }
    Fd open_stream(std::string *error) override
    {
        int pair[2];
        // Close-on-exec, so that no other child keeps either end open.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            *error = "socketpair failed";
            return Fd();
        }
        ChildOptions options;
        options.stdin_fd = pair[1];
        options.stdout_fd = pair[1];
        std::lock_guard lock(mutex_);
        children_.push_back(std::make_unique<ChildProcess>(argv_, options));
        close(pair[1]);
        return Fd(pair[0]);
    }
    ChildProcess *process() override { return nullptr; }
    std::optional<std::vector<int>> exit_statuses(milliseconds timeout) override
    {
        std::lock_guard lock(mutex_);
        std::vector<int> statuses;
        for (auto &child : children_) {
            std::optional<int> status = child->wait_exit(timeout);
            if (!status)
                return std::nullopt;
            statuses.push_back(*status);
        }
        return statuses;
    }

private:
    std::vector<std::string> argv_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

// The tool of the row in front of target_port; null when it does not start.
std::unique_ptr<RelayTool> start_relay_tool(const RelayingTool &tool, int proxy_port, int target_port)
{
    if (tool.per_connection)
        return std::make_unique<InetdTunnel>(tool, proxy_port, target_port);
    auto listening = std::make_unique<ListeningRelay>(tool, proxy_port, target_port);
    if (!listening->started())
        return nullptr;
    return listening;
}
}  // namespace

const std::vector<ToolRow> &relaying_tools()
{
    static const std::vector<ToolRow> rows = [] {
        std::vector<ToolRow> made;
        for (const RelayingTool &tool : relaying_tool_table())
            made.push_back({tool.name.c_str(), tool.uses_proxy, [&tool](int proxy_port, int target_port) {
                                return start_relay_tool(tool, proxy_port, target_port);
                            }});
        return made;
    }();
    return rows;
}

const ToolRow &tool_row(const std::string &name)
{
    for (const ToolRow &row : relaying_tools())
        if (name == row.name)
            return row;
    throw std::runtime_error("no such tool: " + name);
}

std::vector<std::string> soak_streams(RelayTool &tool, DuplexServer &remote, int count, uint64_t bytes_each,
                                      uint64_t first_id, milliseconds timeout)
{
    // One slot per thread and no resizing while they run, so the threads write their results
    // without a lock.
    std::vector<std::string> failures(static_cast<size_t>(count));
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            // With first_id 100, stream 3 gets id 103 and seed 100003. Calls that share a server
            // need id ranges that do not overlap.
            StreamPlan plan{first_id + static_cast<uint64_t>(i), bytes_each, bytes_each,
                            first_id * 1000 + static_cast<uint64_t>(i)};
            std::string &failure = failures[static_cast<size_t>(i)];
            std::string error;
            Fd fd = tool.open_stream(&error);
            if (!fd.valid()) {
                failure = "stream " + std::to_string(plan.id) + ": " + error;
                return;
            }
            StreamOutcome outcome = run_stream(fd.get(), plan, timeout, remote.greeting());
            if (!outcome.greeted) {
                failure = "stream " + std::to_string(plan.id) + ": the remote's greeting did not come first";
                return;
            }
            // The remote may still be reading when the local end has finished, since the tool and
            // the sockets hold data in between.
            std::optional<DuplexServer::Received> received = remote.wait_for(plan.id, 30s);
            if (!outcome.sent)
                failure += " up stream not sent whole;";
            // Reports just the first fault of the down direction: a checksum over too few bytes
            // says nothing, and the close was not waited for in that case.
            if (outcome.down_bytes != plan.down_bytes)
                failure += " down: " + std::to_string(outcome.down_bytes) + " of " +
                           std::to_string(plan.down_bytes) + " bytes;";
            else if (outcome.down_checksum != expected_down_checksum(plan))
                failure += " down checksum differs;";
            else if (!outcome.closed_after)
                failure += " not closed after the last byte;";
            if (!received)
                failure += " remote never finished the up stream;";
            else if (received->bytes != plan.up_bytes)
                failure += " up: remote got " + std::to_string(received->bytes) + " of " +
                           std::to_string(plan.up_bytes) + " bytes;";
            else if (received->checksum != outcome.up_checksum)
                failure += " up checksum differs between the ends;";
            if (!failure.empty())
                failure = "stream " + std::to_string(plan.id) + ":" + failure;
        });
    }
    for (auto &client : clients)
        client.join();
    // Failures come back in stream order whichever thread ended first; an empty list means that
    // all streams passed.
    std::vector<std::string> result;
    for (auto &failure : failures)
        if (!failure.empty())
            result.push_back(failure);
    return result;
}

}  // namespace soak
