// tovrel-socks4server: a SOCKS 4 and 4a server (CONNECT only) whose
// outgoing connections are tunnels through an HTTP proxy.
#include "socks4.h"

int main(int argc, char **argv)
{
    run_socks_server("tovrel-socks4server", argc, argv, socks4::steps);
}
