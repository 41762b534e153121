/*
 * Starts child processes with posix_spawn, keeps their pids in a fixed table and ends them,
 * escalating to SIGKILL if they linger. A successful start records the pid, and the functions that
 * reap a process clear it again, so that a number the system may reuse is not signalled later.
 * Both ways out share that table: normal exit stops the children in order, while a signal kills
 * them directly. Neither takes effect until install_cleanup_handlers has run.
 */
#include "recorded_processes.h"

#include "net.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char **environ;

namespace testsupport {

namespace {
// Pids of running processes, readable from a signal handler.
constexpr int MAX_RECORDED = 512;
// Zero marks a free slot. Changes are made under record_lock, but on_signal reads without it,
// because the interrupted thread may be the one holding the lock.
volatile pid_t recorded[MAX_RECORDED];
std::mutex record_lock;

void record(pid_t pid)
{
    std::lock_guard<std::mutex> guard(record_lock);
    for (auto &slot : recorded)
        if (slot == 0) {
            slot = pid;
            return;
        }
}

void forget(pid_t pid)
{
    std::lock_guard<std::mutex> guard(record_lock);
    for (auto &slot : recorded)
        if (slot == pid)
            slot = 0;
}

// The pointers borrow from argv's strings, so argv must outlive the result unchanged. The closing
// null marks the end of the arguments for posix_spawn.
std::vector<char *> to_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> result;
    for (const auto &arg : argv)
        result.push_back(const_cast<char *>(arg.c_str()));
    result.push_back(nullptr);
    return result;
}

void open_into(posix_spawn_file_actions_t *actions, int fd, const std::string &path)
{
    const char *target = path.empty() ? "/dev/null" : path.c_str();
    posix_spawn_file_actions_addopen(actions, fd, target, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

// Keeps to calls allowed inside a signal handler, hence write and _exit rather than streams and
// exit. _exit skips the atexit handler, so the children are killed here.
void on_signal(int signal_number)
{
    const char *why = signal_number == SIGALRM ? "bench-run: time limit reached; stopping\n"
                                               : "bench-run: interrupted; stopping\n";
    [[maybe_unused]] ssize_t ignored = write(2, why, strlen(why));
    for (auto &slot : recorded)
        if (slot > 0)
            kill(slot, SIGKILL);
    _exit(3);
}
}  // namespace

Process start_process(const std::vector<std::string> &argv, const std::string &stdout_path,
                      const std::string &stderr_path, bool keep_stdin)
{
    Process process;
    process.name = argv[0];
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_stdin) {
        // Close-on-exec keeps both ends out of other children; a stray copy of the write end would
        // stop this child from seeing end of input. The dup2 copy on descriptor 0 does not carry
        // the flag.
        if (pipe2(pipe_fds, O_CLOEXEC) < 0)
            return process;
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    open_into(&actions, 1, stdout_path);
    open_into(&actions, 2, stderr_path);
    auto args = to_argv(argv);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[0] >= 0)
        close(pipe_fds[0]);
    if (failed != 0) {
        if (pipe_fds[1] >= 0)
            close(pipe_fds[1]);
        return process;
    }
    record(pid);
    process.pid = pid;
    process.stdin_writer = pipe_fds[1];
    return process;
}

pid_t start_with_socket(const std::vector<std::string> &argv, int socket_fd, const std::string &stderr_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, socket_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, socket_fd, 1);
    open_into(&actions, 2, stderr_path);
    auto args = to_argv(argv);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    record(pid);
    return pid;
}

bool still_running(Process &process)
{
    if (process.pid <= 0)
        return false;
    int status;
    pid_t result = waitpid(process.pid, &status, WNOHANG);
    if (result == 0)
        return true;
    // Reached when the child was just reaped or waitpid failed; with pid at -1, later calls send
    // it no signal.
    forget(process.pid);
    process.pid = -1;
    return false;
}

bool wait_until_listening(Process &process, int port, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (wait_for_tcp_listen(port, std::chrono::milliseconds(100)))
            return true;
        if (!still_running(process) || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// Polls every 5 ms: a timeout of 0 still checks once, and 10 checks at 0, 5 and 10. ECHILD counts
// as ended, since the child is no longer there to reap. After SIGTERM the process gets about
// another second; SIGKILL cannot be caught, so the last waitpid may block.
bool wait_or_kill(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int status;
        pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) {
            forget(pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
    for (int waited = 0; waited < 1000; waited += 5) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            forget(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    forget(pid);
    return false;
}

void stop_process(Process &process, int grace_ms)
{
    if (process.stdin_writer >= 0) {
        // The tools end on any input; a newline ends them at once.
        [[maybe_unused]] ssize_t ignored = write(process.stdin_writer, "\n", 1);
        close(process.stdin_writer);
        process.stdin_writer = -1;
    } else if (process.pid > 0) {
        kill(process.pid, SIGTERM);
    }
    if (process.pid > 0)
        wait_or_kill(process.pid, grace_ms);
    process.pid = -1;
}

void stop_all_processes()
{
    // Copied first because wait_or_kill calls forget, which takes record_lock again and would
    // deadlock. Signalling all of them before waiting lets them wind down side by side.
    std::vector<pid_t> pids;
    {
        std::lock_guard<std::mutex> guard(record_lock);
        for (auto &slot : recorded)
            if (slot > 0)
                pids.push_back(static_cast<pid_t>(slot));
    }
    for (pid_t pid : pids)
        kill(pid, SIGTERM);
    for (pid_t pid : pids)
        wait_or_kill(pid, 1000);
}

void install_cleanup_handlers()
{
    // The newline stop_process writes to a child that has already ended then fails with EPIPE
    // instead of killing the driver.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGALRM, on_signal);
    std::atexit(stop_all_processes);
}

}  // namespace testsupport
