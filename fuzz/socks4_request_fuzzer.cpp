// Fuzz target: a SOCKS 4 or 4a client's byte stream through
// tovrel-socks4server's own steps (version, command, address, user id, host
// name), as laid out in socks_harness.h. Besides memory errors it catches a
// CONNECT request that any client bytes could split or extend, a grant for a
// tunnel that did not open, a slot that never closes and a leaked descriptor.
#include "socks4.h"
#include "socks_harness.h"

namespace {

const std::string REMOTE_FIRST = "REMOTE FIRST\r\n";
constexpr char GRANTED = 0x5a;

void check_replies(int mode, const std::string &received)
{
    // VN 0, CD, then DSTPORT and DSTIP: 8 bytes.
    if (received.size() < 2 || received[0] != 0 || received[1] != GRANTED)
        return;
    if (socksfuzz::mode_refuses(mode))
        fuzznet::fail("grant for a tunnel that did not open");
    if (received.size() > 8 && REMOTE_FIRST.compare(0, received.size() - 8, received, 8) != 0)
        fuzznet::fail("bytes after the grant are not the remote's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return socksfuzz::run_input(data, size, socks4::steps, check_replies);
}
