// Processes a benchmark starts in the background, their output into files:
// every one is recorded by pid and stopped by that pid, also when the run is
// interrupted.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct Process {
    pid_t pid = -1;
    int stdin_writer = -1;  // write end of the process's standard input pipe, or -1
    std::string name;
};

// Starts argv[0] (a path) with standard input from a pipe held open by the
// driver (or from /dev/null when keep_stdin is false), standard output and
// standard error into the given files ("" for /dev/null). Returns a Process
// with pid -1 when it could not be started.
Process start_process(const std::vector<std::string> &argv, const std::string &stdout_path,
                      const std::string &stderr_path, bool keep_stdin = true);
// Starts argv with the socket as its descriptors 0 and 1, as an inetd
// would; standard error into stderr_path. Returns the pid, or -1.
pid_t start_with_socket(const std::vector<std::string> &argv, int socket_fd,
                        const std::string &stderr_path);
// True while the process has not ended (it is reaped when it has).
bool still_running(Process &process);
// Waits until a socket listens on the TCP port, for timeout_ms at most, and
// gives up at once when the process ends first (as one that finds its port
// taken does). Returns true when the port listens.
bool wait_until_listening(Process &process, int port, int timeout_ms);
// Ends a process: closes its standard input (the tools end on that), then
// SIGTERM and at last SIGKILL, each by its pid, and reaps it.
void stop_process(Process &process, int grace_ms = 1000);
// Waits up to timeout_ms for pid to end and reaps it; kills it by pid when
// it does not. Returns true when it ended by itself.
bool wait_or_kill(pid_t pid, int timeout_ms);
// Stops every process still recorded; installed for exit and for SIGINT,
// SIGTERM and SIGALRM.
void stop_all_processes();
void install_cleanup_handlers();

}  // namespace testsupport
