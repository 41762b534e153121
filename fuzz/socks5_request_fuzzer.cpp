// Fuzz target: a SOCKS 5 client's byte stream through tovrel-socks5server's
// own steps (greeting, method choice, request), as laid out in
// socks_harness.h. Besides memory errors it catches a CONNECT request that
// any client bytes could split or extend, a success reply for a tunnel that
// did not open, a slot that never closes and a leaked descriptor.
#include "socks5.h"
#include "socks_harness.h"

namespace {

const std::string REMOTE_FIRST = "REMOTE FIRST\r\n";

void check_replies(int mode, const std::string &received)
{
    // 05 00 chose no authentication; the request's reply is the next 10 bytes.
    if (received.size() < 12 || received[0] != 5 || received[1] != 0)
        return;
    if (received[2] != 5)
        fuzznet::fail("request reply version");
    if (received[3] != 0)
        return;
    if (socksfuzz::mode_refuses(mode))
        fuzznet::fail("success reply for a tunnel that did not open");
    if (REMOTE_FIRST.compare(0, received.size() - 12, received, 12) != 0)
        fuzznet::fail("bytes after the success reply are not the remote's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return socksfuzz::run_input(data, size, socks5::steps, check_replies);
}
