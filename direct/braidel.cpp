// braidel: forwards one local TCP port directly to one fixed remote host and
// port, for up to ten clients at once, printing a traffic note for every
// chunk it relays. No proxy is involved.
#include "forwarding.h"

#include <sys/socket.h>

#include <cstdio>

namespace {
const char *const USAGE_ARGUMENTS = "remote_host remote_port local_port";

const char *remote_host;
const char *remote_port;

// A remote host that does not answer holds the whole loop while braidel
// connects to it; it is given up after this time, as the proxy is in the
// tools that tunnel.
constexpr int REMOTE_CONNECT_TIMEOUT_SECONDS = 30;

// Connects the slot's remote socket to remote_host:remote_port. Returns false
// after printing the failure's message; what was opened is left in
// *remote_fd for the frame to close.
bool connect_remote(int, int *remote_fd)
{
    *remote_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (*remote_fd < 0) {
        report_failed_call("socket");
        return false;
    }
    sockaddr_in address;
    if (resolve_address(remote_host, remote_port, &address) < 0) {
        report_unresolved();
        return false;
    }
    if (connect_within(*remote_fd, &address, REMOTE_CONNECT_TIMEOUT_SECONDS) < 0) {
        report_connect_failure(remote_fd);
        return false;
    }
    limit_relay_writes(*remote_fd);
    return true;
}

// "antes_de_write" ("before the write") is braidel's long-standing trace
// line; scripts match it; keep it. It is flushed so that it shows while the
// write may block.
void print_before_write()
{
    printf("antes_de_write\n");
    fflush(stdout);
}
const relay_options TRACED_WRITE{.before_write = print_before_write};
const relay_options PLAIN_WRITE{};
}  // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    install_sigpipe_handler();
    print_banner("braidel", TOOL_VERSION, DIRECT_ATTRIBUTION);
    if (argc != 4)
        exit_with_usage("braidel", USAGE_ARGUMENTS);
    remote_host = argv[1];
    remote_port = argv[2];
    // Only checked here: the text is converted for every connection.
    (void)checked_port("braidel", "remote_port", remote_port);

    // Every note is flushed as it is printed, so that it shows while a read
    // or write may block.
    const forwarding_table table{
        .tool = "braidel",
        .far_name = "remote",
        .connecting_to = "remote host",
        .connecting_host = remote_host,
        .connecting_port = remote_port,
        .remote_host = remote_host,
        .remote_port = remote_port,
        .open_far_side = connect_remote,
        .far_to_local = {TRACED_WRITE, "Bytes"},
        .local_to_far = {PLAIN_WRITE, "bytes"},
        .flush_each_note = true,
    };
    run_forwarder(table, argv[3]);
}
