// Runs a program as a child process with its standard input, output and
// error captured; every wait is bounded and the child is stopped by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// The path of a built tool, from the build's bin directory.
std::string tool_path(const std::string &name);
// The full path of a program on PATH or in /usr/sbin and /sbin; empty if none.
std::string find_program(const std::string &name);
// The name of the user this process runs as ("root" when it has none).
std::string current_user();

struct ChildOptions {
    // Descriptors to hand the child as its standard input and output instead
    // of pipes (for instance one end of a socket pair); -1 keeps the pipe.
    int stdin_fd = -1;
    int stdout_fd = -1;
    // Standard error onto standard output's descriptor, as a super-server
    // hands over one connection as descriptors 0, 1 and 2.
    bool stderr_to_stdout = false;
    // Give standard input /dev/null-like end of file from the start.
    bool stdin_at_eof = false;
    std::string working_directory;
};

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string> &argv, const ChildOptions &options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }

    // What the child has written so far; of a very long standard output only
    // the beginning and the latest part are kept.
    std::string out() const;
    std::string err() const;
    // Bytes the child has written to each stream so far.
    size_t out_size() const;

    // Wait until the text appears in standard output (or error) at or after
    // position from. Return the position where it starts, or nullopt on timeout.
    std::optional<size_t> wait_for_out(const std::string &text, milliseconds timeout = milliseconds(10000),
                                       size_t from = 0);
    std::optional<size_t> wait_for_err(const std::string &text, milliseconds timeout = milliseconds(10000),
                                       size_t from = 0);
    // Occurrences of text in the captured standard output.
    size_t count_out(const std::string &text) const;

    // Writes to the child's standard input pipe.
    bool write_stdin(const std::string &bytes);
    void close_stdin();

    // The exit status (0-255), or 128 + signal number when a signal ended it,
    // or nullopt when it is still running after the timeout.
    std::optional<int> wait_exit(milliseconds timeout = milliseconds(10000));
    bool running();
    // Stops the child with SIGKILL and reaps it.
    void kill_now();

private:
    void read_output();
    std::optional<size_t> wait_for(const std::string &stream_text, bool is_err, const std::string &text,
                                   milliseconds timeout, size_t from);

    pid_t pid_ = -1;
    int stdin_pipe_ = -1;
    int out_pipe_ = -1;
    int err_pipe_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    size_t out_total_ = 0;
    size_t out_dropped_ = 0;
    bool output_closed_ = false;
    std::thread reader_;
};

// Runs a program to its end. Returns its exit status, or nullopt when it is
// still running after the timeout (it is then killed); err, when given,
// gets its standard error.
std::optional<int> run_to_end(const std::vector<std::string> &argv, std::string *err = nullptr,
                              milliseconds timeout = milliseconds(30000));
// Lowers the descriptor limit of the running process pid so that it can
// open room more descriptors, those from its lowest free number on; those
// it closes later lie below the limit and can be opened again. Returns
// false, with what went wrong in error, when prlimit fails.
bool leave_descriptors(pid_t pid, int room, std::string *error);

}  // namespace testsupport
