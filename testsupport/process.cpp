/*
 * Starts child processes, collects their output and waits for text or for their end, with helpers
 * to find programs and limit descriptors. The ChildProcess constructor forks and starts a reader
 * thread, which drains both output pipes into buffers under a mutex and signals a condition
 * variable; the waiting methods search those buffers. Exit is polled separately with waitpid and
 * its status is remembered. The destructor kills the child first and then stops the reader through
 * a pipe of its own.
 */
#include "process.h"

#include "net.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#ifndef TOVREL_BIN_DIR
#error "TOVREL_BIN_DIR must name the build's bin directory"
#endif

namespace testsupport {

namespace {
// A tool that prints a message on every pass without pause must not exhaust
// the test's memory: past OUTPUT_CAP the oldest output after the first
// OUTPUT_HEAD bytes is dropped, and positions stay those of the whole stream.
constexpr size_t OUTPUT_CAP = 64u << 20;
// Must stay below half of OUTPUT_CAP, since trimming leaves half the cap and this much of it is
// the untouched beginning.
constexpr size_t OUTPUT_HEAD = 16u << 20;
using Clock = std::chrono::steady_clock;
}  // namespace

std::string tool_path(const std::string &name)
{
    return std::string(TOVREL_BIN_DIR) + "/" + name;
}

std::string find_program(const std::string &name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // The system directories are appended because an ordinary user's PATH often lacks them.
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        // An empty PATH entry has end equal to start and is skipped. The first match wins, and an
        // empty string means none was found.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string current_user()
{
    const passwd *entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const ChildOptions &options)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these pipes out of other programs started meanwhile; an inherited write
    // end would hold back the end of stream. The copies dup2 makes for 0, 1 and 2 lose the flag,
    // so the child keeps those.
    if (pipe2(stop_pipe_, O_CLOEXEC) < 0 || pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    // Built before the fork: another thread may hold the heap lock at that moment, and the child
    // could then hang on an allocation. The pointers refer to argv's own strings.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int child_in = options.stdin_fd >= 0 ? options.stdin_fd : in[0];
        if (options.stdin_at_eof)
            child_in = open("/dev/null", O_RDONLY);
        int child_out = options.stdout_fd >= 0 ? options.stdout_fd : out[1];
        dup2(child_in, 0);
        dup2(child_out, 1);
        // When the output pipe or the error pipe is not used, the child's write end closes at exec
        // and the reader sees that stream end at once.
        dup2(options.stderr_to_stdout ? child_out : err[1], 2);
        // The child gets a clean signal state whatever the test runner set.
        signal(SIGPIPE, SIG_DFL);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        execv(args[0], args.data());
        // Reached only when execv failed. The parent sees 127 for that and 126 for a failed chdir;
        // _exit skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    // The parent has to drop the child's ends, because its own copy of a write end would keep the
    // reader from seeing the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_pipe_ = in[1];
    out_pipe_ = out[0];
    err_pipe_ = err[0];
    if (options.stdin_fd >= 0 || options.stdin_at_eof) {
        close(stdin_pipe_);
        stdin_pipe_ = -1;
    }
    reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess()
{
    kill_now();
    char stop = 0;
    // A grandchild may still hold the output pipes open after the kill, so the reader needs this
    // byte to leave its poll; without it the join could block.
    [[maybe_unused]] ssize_t ignored = write(stop_pipe_[1], &stop, 1);
    if (reader_.joinable())
        reader_.join();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    if (stdin_pipe_ >= 0)
        close(stdin_pipe_);
}

void ChildProcess::read_output()
{
    pollfd fds[3] = {{out_pipe_, POLLIN, 0}, {err_pipe_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                (i == 0 ? out_pipe_ : err_pipe_) = -1;
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::lock_guard lock(mutex_);
            if (i == 0) {
                out_.append(buf, static_cast<size_t>(n));
                out_total_ += static_cast<size_t>(n);
                if (out_.size() > OUTPUT_CAP) {
                    // At 64 MiB + 1 KiB, drop is 32 MiB + 1 KiB: the first 16 MiB and the newest
                    // 16 MiB remain. Cutting to half the cap rather than to the cap avoids moving
                    // the buffer on each later read.
                    size_t drop = out_.size() - OUTPUT_CAP / 2;
                    out_.erase(OUTPUT_HEAD, drop);
                    out_dropped_ += drop;
                }
            } else if (err_.size() < OUTPUT_CAP) {
                // Standard error keeps its beginning and discards the rest, but the pipe is still
                // read so that the child does not block on it.
                err_.append(buf, std::min(static_cast<size_t>(n), OUTPUT_CAP - err_.size()));
            }
            changed_.notify_all();
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    std::lock_guard lock(mutex_);
    // Set on every way out of the loop, so waiters learn that no more output will come.
    output_closed_ = true;
    changed_.notify_all();
}

std::string ChildProcess::out() const
{
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const
{
    std::lock_guard lock(mutex_);
    return err_;
}

size_t ChildProcess::out_size() const
{
    std::lock_guard lock(mutex_);
    // Counts dropped bytes as well, so it is a stream position and can exceed the length of out().
    // Given as from to wait_for_out, it limits the search to later output.
    return out_total_;
}

std::optional<size_t> ChildProcess::wait_for(const std::string &, bool is_err, const std::string &text,
                                             milliseconds timeout, size_t from)
{
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + timeout;
    // Stream positions are mapped to what is kept of standard output.
    auto find = [&]() -> std::optional<size_t> {
        if (is_err) {
            size_t at = err_.find(text, from);
            return at != std::string::npos ? std::optional<size_t>(at) : std::nullopt;
        }
        // With 40 MiB dropped, position 60 MiB is at 20 MiB in the buffer, and a match at 21 MiB
        // is reported as 61 MiB. A position inside the dropped part moves up to the first byte
        // kept after the head.
        size_t start = from < OUTPUT_HEAD ? from : std::max(OUTPUT_HEAD, from - std::min(from, out_dropped_));
        size_t at = out_.find(text, start);
        if (at == std::string::npos)
            return std::nullopt;
        return at < OUTPUT_HEAD ? at : at + out_dropped_;
    };
    for (;;) {
        if (auto at = find())
            return at;
        // Checked after the search, so text in the last output is still found once the streams
        // have closed.
        if (output_closed_)
            return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return find();
    }
}

std::optional<size_t> ChildProcess::wait_for_out(const std::string &text, milliseconds timeout, size_t from)
{
    return wait_for("", false, text, timeout, from);
}

std::optional<size_t> ChildProcess::wait_for_err(const std::string &text, milliseconds timeout, size_t from)
{
    return wait_for("", true, text, timeout, from);
}

size_t ChildProcess::count_out(const std::string &text) const
{
    std::lock_guard lock(mutex_);
    size_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". Dropped output is not counted.
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size()))
        ++count;
    return count;
}

bool ChildProcess::write_stdin(const std::string &bytes)
{
    return stdin_pipe_ >= 0 && write_full(stdin_pipe_, bytes.data(), bytes.size());
}

void ChildProcess::close_stdin()
{
    if (stdin_pipe_ >= 0) {
        close(stdin_pipe_);
        stdin_pipe_ = -1;
    }
}

std::optional<int> ChildProcess::wait_exit(milliseconds timeout)
{
    // waitpid reports a child's end only once, so later calls answer from the remembered status.
    if (status_)
        return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by signal is reported as in a shell: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the reader drain what the child wrote before it ended; a
            // grandchild that keeps the pipes open only delays this.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, milliseconds(2000), [this] { return output_closed_; });
            return status_;
        }
        if (r < 0)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        usleep(5000);
    }
}

bool ChildProcess::running()
{
    // A zero timeout makes a single check. The call that first notices the end may still take up
    // to two seconds while the output drains.
    return !wait_exit(milliseconds(0)).has_value();
}

void ChildProcess::kill_now()
{
    // Once the child has been reaped its process number may belong to another process, so no
    // signal may be sent then.
    if (status_ || pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    wait_exit(milliseconds(10000));
}

std::optional<int> run_to_end(const std::vector<std::string> &argv, std::string *err, milliseconds timeout)
{
    ChildProcess p(argv);
    // Waiting first lets the reader drain, so err is copied after the output. On a timeout the
    // status is empty and the destructor of p kills the child.
    auto status = p.wait_exit(timeout);
    if (err != nullptr)
        *err = p.err();
    return status;
}

bool leave_descriptors(pid_t pid, int room, std::string *error)
{
    std::set<int> open;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    int lowest_free = 0;
    while (open.count(lowest_free) != 0)
        ++lowest_free;
    // The limit is one above the highest number allowed: with 0 to 6 open and room 3 it is 10,
    // which leaves 7, 8 and 9. Descriptors already open are not closed by it.
    std::string limit = std::to_string(lowest_free + room);
    std::string err;
    // An empty status does not equal 0, so a prlimit that timed out counts as a failure too.
    if (run_to_end({find_program("prlimit"), "--pid", std::to_string(pid), "--nofile=" + limit + ":" + limit}, &err) == 0)
        return true;
    *error = "prlimit --nofile=" + limit + " failed: " + err;
    return false;
}

}  // namespace testsupport
