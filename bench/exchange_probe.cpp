// bench-exchange-probe: runs the tunnel library's CONNECT exchange COUNT
// times against a proxy, so that the system calls the library spends on the
// proxy's reply can be counted under strace. Each tunnel is checked: the
// first byte after the reply must be the echo of the one byte sent.
//
// Usage: bench-exchange-probe PROXY_PORT TARGET_PORT COUNT
#include "deadline.h"
#include "load_servers.h"
#include "net.h"
#include "tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench-exchange-probe PROXY_PORT TARGET_PORT COUNT\n");
        return 2;
    }
    install_sigpipe_handler();
    std::string target_port = argv[2];
    int count = atoi(argv[3]);
    sockaddr_in proxy;
    if (resolve_address("127.0.0.1", argv[1], &proxy) < 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        // The tools' own steps to the proxy, less the lookup of its address:
        // the exchange's deadline, which the reply reading waits against, then
        // the connect and the exchange.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        deadline by = deadline_in(PROXY_EXCHANGE_TIMEOUT_SECONDS);
        if (fd < 0 || connect_within(fd, &proxy, PROXY_EXCHANGE_TIMEOUT_SECONDS) < 0) {
            perror("bench-exchange-probe: connect");
            return 1;
        }
        if (run_connect_exchange(fd, "127.0.0.1", target_port.c_str(), by) != TUNNEL_OPEN) {
            fprintf(stderr, "bench-exchange-probe: exchange %d failed\n", i);
            return 1;
        }
        char byte = testsupport::MODE_ECHO;
        char back = 0;
        if (!testsupport::write_full(fd, &byte, 1) || !testsupport::read_full(fd, &back, 1) || back != byte) {
            fprintf(stderr, "bench-exchange-probe: tunnel %d did not echo\n", i);
            return 1;
        }
        close(fd);
    }
    printf("exchanges done: %d\n", count);
    return 0;
}
