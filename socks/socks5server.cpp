// tovrel-socks5server: a SOCKS 5 server (no authentication, CONNECT only)
// whose outgoing connections are tunnels through an HTTP proxy.
#include "socks5.h"

int main(int argc, char **argv)
{
    run_socks_server("tovrel-socks5server", argc, argv, socks5::steps);
}
