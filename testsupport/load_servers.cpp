/*
 * Every server here hands callbacks to start_polled, and what a callback returns tells the loop
 * who has the descriptor now: still the loop, nobody because it was closed, or another thread. The
 * target server reads one byte to tell echoes from streams and moves the streams to threads that
 * work on two shared atomic counters. The super-server starts a program for an accepted connection
 * and collects it in later passes of the loop. The DNS responder gathers bytes per connection
 * until a whole query is there. State keyed by descriptor is erased before the close, because the
 * system may give the same number to the next connection.
 */
#include "load_servers.h"

#include "dns_messages.h"
#include "net.h"
#include "recorded_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

namespace testsupport {

namespace {
// Reads of an upload are capped by PATTERN_MAX_SPAN and not by this size, so this must not be the
// smaller of the two.
constexpr size_t STREAM_BUFFER = 256 * 1024;

// One stream after its mode byte: the rest of the header, then the bytes.
void serve_stream(int fd, char mode, std::atomic<long> *bad_uploads, std::atomic<int> *open_streams)
{
    // Runs on every way out of the function. The count falls after the close, so whoever sees it
    // reach zero knows the sockets are closed too.
    struct Ended {
        int fd;
        std::atomic<int> *open_streams;
        ~Ended()
        {
            close(fd);
            --*open_streams;
        }
    } ended{fd, open_streams};
    set_timeouts(fd, 60);
    unsigned char header[STREAM_HEADER_SIZE];
    // take_mode has already consumed this byte from the socket; it is put back in front so that
    // the decoder sees a whole header.
    header[0] = static_cast<unsigned char>(mode);
    if (!read_full(fd, header + 1, STREAM_HEADER_SIZE - 1))
        return;
    StreamHeader wanted = decode_stream_header(header);
    uint32_t seed = wanted.seed;
    uint64_t size = wanted.size;
    if (mode == MODE_DOWNLOAD) {
        for (uint64_t sent = 0; sent < size;) {
            size_t span = static_cast<size_t>(std::min<uint64_t>(size - sent, PATTERN_MAX_SPAN));
            if (!write_full(fd, pattern_at(seed, sent), span))
                break;
            sent += span;
        }
        return;
    }
    std::vector<unsigned char> buffer(STREAM_BUFFER);
    uint64_t received = 0;
    bool good = true;
    while (received < size && good) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - received, PATTERN_MAX_SPAN));
        ssize_t n = read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        // An early end of stream, an error and the 60 second receive timeout all count as a bad
        // upload.
        if (n <= 0) {
            good = false;
            break;
        }
        if (memcmp(buffer.data(), pattern_at(seed, received), static_cast<size_t>(n)) != 0)
            good = false;
        received += static_cast<uint64_t>(n);
    }
    // Counted before the verdict goes out, so a client that has read its verdict finds the count
    // up to date.
    if (!good)
        ++*bad_uploads;
    char verdict = good ? UPLOAD_GOOD : UPLOAD_BAD;
    // Closing with input unread would reset the connection and could cost the client this byte,
    // hence the draining loop after it.
    write_full(fd, &verdict, 1);
    // Bytes that follow the counted ones are the client's filler, dropped
    // until it closes.
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
}
}  // namespace

// --- TargetServer -----------------------------------------------------------

bool TargetServer::start(std::string *error)
{
    PollMode mode;
    mode.readable = [this](int fd) { return take_mode(fd); };
    return start_polled("target server", 512, std::move(mode), error);
}

TcpServer::Connection TargetServer::take_mode(int fd)
{
    char mode = 0;
    ssize_t n = read(fd, &mode, 1);
    if (n <= 0 || echoed_.count(fd) != 0) {
        // End of stream (or stray bytes) after the echo: done.
        echoed_.erase(fd);
        close(fd);
        return Connection::Closed;
    }
    if (mode == MODE_ECHO) {
        write_full(fd, &mode, 1);
        echoed_.insert(fd);
        return Connection::Open;
    }
    if (mode == MODE_UPLOAD || mode == MODE_DOWNLOAD) {
        // Counted here and not in the thread, so the stream never goes uncounted between the
        // hand-over and the thread's first step. The thread keeps pointers into this object, which
        // must therefore outlive it.
        ++open_streams_;
        std::thread(serve_stream, fd, mode, &bad_uploads_, &open_streams_).detach();
        return Connection::HandedOver;
    }
    close(fd);
    return Connection::Closed;
}

// --- MiniInetd --------------------------------------------------------------

bool MiniInetd::start(const std::vector<std::string> &argv, const std::string &stderr_path, std::string *error)
{
    // Both are set before the loop starts, since hand_over reads them without the lock.
    argv_ = argv;
    stderr_path_ = stderr_path;
    PollMode mode;
    mode.accepted = [this](int fd) { return hand_over(fd); };
    mode.after_pass = [this] { reap(); };
    // Programs are reaped at least this often, so that wait_traced sees a
    // traced run end soon after it does.
    mode.interval = milliseconds(20);
    // The program gets the connection as accepted.
    mode.no_delay = false;
    return start_polled("super-server", 64, std::move(mode), error);
}

void MiniInetd::trace_next_into(const std::string &strace_path, const std::string &summary_path)
{
    std::lock_guard<std::mutex> guard(lock_);
    strace_path_ = strace_path;
    summary_path_ = summary_path;
    traced_done_ = false;
}

// Looks every 5 ms: a timeout of 12 checks at 0, 5 and 10, then gives up after the third sleep. A
// timeout of zero or less returns false without looking.
bool MiniInetd::wait_traced(int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (traced_done_.load())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TcpServer::Connection MiniInetd::hand_over(int fd)
{
    // A copy, so that the strace words put in front apply to this one run. Clearing summary_path_
    // below disarms the trace for later connections.
    std::vector<std::string> argv = argv_;
    bool traced = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!summary_path_.empty()) {
            argv.insert(argv.begin(), {strace_path_, "-c", "-f", "-o", summary_path_});
            summary_path_.clear();
            traced = true;
        }
    }
    pid_t pid = start_with_socket(argv, fd, stderr_path_);
    // The program has its own copy of the connection; with this one left open, the client would
    // see no end of stream when the program exits.
    close(fd);
    std::lock_guard<std::mutex> guard(lock_);
    // Only real pids are listed, because waitpid takes -1 to mean any child of the process.
    if (pid > 0)
        children_.push_back(pid);
    if (traced)
        traced_ = pid;
    return Connection::Closed;
}

// Reaps the programs whose connection has ended.
void MiniInetd::reap()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < children_.size();) {
        int status;
        // Asks for listed pids one by one, which leaves the process's other children to their own
        // waiters. After an erase the index stays, as the next entry has moved into its place.
        if (waitpid(children_[i], &status, WNOHANG) == children_[i]) {
            if (children_[i] == traced_) {
                traced_ = -1;
                traced_done_ = true;
            }
            children_.erase(children_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void MiniInetd::stop()
{
    // The loop has to be over before children_ is walked without the lock.
    TcpServer::stop();
    for (pid_t pid : children_)
        wait_or_kill(pid, 500);
    children_.clear();
}

// --- DnsResponder -----------------------------------------------------------

bool DnsResponder::start(std::string *error)
{
    PollMode mode;
    mode.readable = [this](int fd) { return answer(fd); };
    return start_polled("DNS responder", 128, std::move(mode), error);
}

TcpServer::Connection DnsResponder::answer(int fd)
{
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        pending_.erase(fd);
        close(fd);
        return Connection::Closed;
    }
    std::string &bytes = pending_[fd];
    bytes.append(chunk, static_cast<size_t>(n));
    while (bytes.size() >= 2) {
        // The length is big-endian: bytes 0x01 0x2C give 300, so the query is complete once 302
        // bytes are held. The casts keep bytes from 0x80 up from turning negative.
        size_t length = size_t{static_cast<unsigned char>(bytes[0])} << 8 | static_cast<unsigned char>(bytes[1]);
        if (bytes.size() < 2 + length)
            break;
        std::string framed = tcp_form(dns_answer_for(bytes.substr(2, length)));
        // Removes just the query answered; a further query, or the start of one, stays for the
        // next round or the next read.
        bytes.erase(0, 2 + length);
        write_full(fd, framed.data(), framed.size());
    }
    return Connection::Open;
}

}  // namespace testsupport
