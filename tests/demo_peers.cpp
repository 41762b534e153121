// The local peers of scripts/demo: an HTTP CONNECT proxy, an HTTP server that
// answers every request with the named file, and an echo server, on loopback
// ports that it prints; then ports for the demo's own tools, reserved as the
// tests reserve theirs, so that a demo beside a test run takes none of the
// tests' ports. Runs until its standard input ends.
#include "fake_proxy.h"
#include "net.h"
#include "servers.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: demo-peers FILE\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    testsupport::FakeProxy proxy;
    testsupport::HttpServer http(file);
    testsupport::EchoServer echo;
    printf("proxy %d\nhttp %d\necho %d\nports", proxy.port(), http.port(), echo.port());
    for (int i = 0; i < 8; ++i)
        printf(" %d", testsupport::free_tcp_port());
    printf("\n");
    fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0)
        ;
    return 0;
}
