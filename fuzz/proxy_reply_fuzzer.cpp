// Fuzz target: the proxy's reply as the library reads it. Each input is the
// whole byte stream a proxy sends after the request; it runs through
// run_connect_exchange (and so wait_for_crlf and parse_http_return_code)
// over an in-process stream pair (in_process_streams.h) made for the input,
// its proxy's side written and ended before the exchange begins, and the
// outcome is checked against a plain model of the reply rules: the result,
// what was printed, the refused reply copied to descriptor 1 up to where its
// headers say it ends, and, for an open tunnel, that every byte after the
// empty line is still unread in the socket.
//
// A first byte of 0xF8 to 0xFF is no part of the reply: it sets the
// receive limit of the proxy's side (one of fuzzinput::queue_capacity's
// limits), so that the request goes out in short writes. Replies begin
// with other bytes (the seed corpus's all do) and get no limit; a reply
// that begins with such a byte is the input with one more in front.
#include "connect_request_check.h"
#include "deadline.h"
#include "fuzz_net.h"
#include "input_pieces.h"
#include "tunnel.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const char *const HOST = "fuzz.example";
const char *const PORT = "443";
const std::string REQUEST = fuzzcheck::request_for(std::string(HOST) + ":" + PORT);
const std::string OVERRUN = "wait_for_crlf: BUFFER OVERRUN!\n";
const std::string BAD_RESPONSE = "parse_http_return_code: bad proxy response.\n";
// Beyond this the input would not fit the socket's buffers unread.
constexpr size_t MAX_INPUT = 32768;
// The first of the first bytes that set a receive limit.
constexpr uint8_t CAPACITY_BYTE = 0xF8;

bool starts_with_name(const std::string &line, const std::string &name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (tolower(static_cast<unsigned char>(line[i])) != tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Where a refused reply ends, counting from its first byte after the status
// line: its headers, then the body that Content-Length or chunks announce,
// or everything when they announce none. Lines end at LF; a CR right before
// the LF is not part of the line; only a line's first 63 bytes, up to a NUL,
// are looked at.
class RefusalModel {
public:
    RefusalModel(const std::string &bytes) : bytes_(bytes) {}

    size_t end()
    {
        long long length = -1;
        bool chunked = false;
        for (;;) {
            bool empty;
            std::string line;
            if (!next_line(&line, &empty))
                return bytes_.size();
            if (empty)
                break;
            if (starts_with_name(line, "Content-Length")) {
                length = decimal(value_of(line, "Content-Length"));
            } else if (starts_with_name(line, "Transfer-Encoding")) {
                if (lower(line).find("chunked", strlen("Transfer-Encoding") + 1) != std::string::npos)
                    chunked = true;
            }
        }
        if (chunked)
            return chunks_end();
        if (length < 0)
            return bytes_.size();
        return std::min(bytes_.size(), at_ + static_cast<size_t>(length));
    }

private:
    size_t chunks_end()
    {
        for (;;) {
            bool empty;
            std::string line;
            if (!next_line(&line, &empty))
                return bytes_.size();
            size_t digits = 0;
            unsigned long long size = 0;
            for (; digits < line.size() && isxdigit(static_cast<unsigned char>(line[digits])); ++digits)
                size = std::min(size * 16 + std::stoull(line.substr(digits, 1), nullptr, 16), 1ull << 40);
            if (digits == 0)
                return bytes_.size();
            if (size == 0)
                break;
            if (size >= bytes_.size() - at_)
                return bytes_.size();
            at_ += size;
            if (!next_line(&line, &empty))  // the CR LF after the chunk's data
                return bytes_.size();
        }
        for (;;) {  // trailers up to the empty line
            bool empty;
            std::string line;
            if (!next_line(&line, &empty))
                return bytes_.size();
            if (empty)
                return at_;
        }
    }

    bool next_line(std::string *line, bool *empty)
    {
        size_t lf = bytes_.find('\n', at_);
        if (lf == std::string::npos)
            return false;
        std::string raw = bytes_.substr(at_, lf - at_);
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        at_ = lf + 1;
        *empty = raw.empty();
        raw = raw.substr(0, 63);
        *line = raw.substr(0, raw.find('\0'));
        return true;
    }

    static std::string value_of(const std::string &line, const std::string &name)
    {
        size_t at = name.size() + 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        return line.substr(at);
    }

    static long long decimal(const std::string &text)
    {
        size_t digits = 0;
        while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        if (digits == 0 || text.find_first_not_of(" \t", digits) != std::string::npos)
            return -1;
        long long value = 0;
        for (size_t i = 0; i < digits; ++i)
            value = std::min(value * 10 + (text[i] - '0'), 1ll << 40);
        return value;
    }

    const std::string &bytes_;
    size_t at_ = 0;
};
int captured_stdout;

struct Expected {
    int result;
    std::string printed;  // what descriptor 1 holds once stdout is flushed
    size_t rest;          // offset of the first byte after the reply
};

// The reply rules, written out plainly: a line ends at its first LF and may
// have at most 1500 bytes; the empty line that ends the headers is LF or
// CR LF.
class Model {
public:
    Model(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    Expected run()
    {
        for (;;) {
            if (!next_line())
                return {TUNNEL_BAD_REPLY, OVERRUN, 0};
            if (line_.size() >= 4 && line_.compare(0, 4, "HTTP") == 0)
                break;
        }
        // The line is handled as a C string: it ends at its first NUL.
        std::string text = line_.substr(0, line_.find('\0'));
        size_t space = text.find(' ');
        if (space == std::string::npos)
            return {TUNNEL_BAD_REPLY, BAD_RESPONSE, 0};
        std::string code = text.substr(space + 1, 3);
        if (code != "200") {
            std::string after(reinterpret_cast<const char *>(data_) + position_, size_ - position_);
            std::string copied = after.substr(0, RefusalModel(after).end());
            return {TUNNEL_REFUSED, "HTTP/1.1 " + code + "\n" + copied, size_};
        }
        while (line_ != "\n" && line_ != "\r\n")
            if (!next_line())
                return {TUNNEL_BAD_REPLY, OVERRUN, 0};
        return {TUNNEL_OPEN, "", position_};
    }

private:
    bool next_line()
    {
        line_.clear();
        for (;;) {
            if (line_.size() == static_cast<size_t>(BUFFER_SIZE) || position_ == size_)
                return false;
            char byte = static_cast<char>(data_[position_++]);
            line_.push_back(byte);
            if (byte == '\n')
                return true;
        }
    }

    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
    std::string line_;
};

void set_up()
{
    install_sigpipe_handler();
    // Descriptor 1 becomes a memory file so that what the exchange prints and
    // copies can be compared; stdout stays fully buffered, as when redirected.
    captured_stdout = memfd_create("stdout", 0);
    if (captured_stdout < 0 || dup2(captured_stdout, 1) < 0)
        fuzznet::fail("memfd for stdout");
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

// What descriptor 1 took since the last call. The file is written over from
// its start each time and never shrunk: its pages stay, and the bytes past
// what this input wrote are not looked at.
std::string take_stdout()
{
    fflush(stdout);
    off_t written = lseek(1, 0, SEEK_CUR);
    if (written < 0)
        fuzznet::fail("where stdout ends");
    std::string got(static_cast<size_t>(written), '\0');
    if (written > 0 && (pread(1, got.data(), got.size(), 0) != written || lseek(1, 0, SEEK_SET) < 0))
        fuzznet::fail("read back stdout");
    return got;
}

// True when fd holds exactly the bytes of expected, which arrived before
// the call, and nothing more.
bool holds_exactly(int fd, const std::string &expected)
{
    std::string got(expected.size() + 1, '\0');
    ssize_t n = recv(fd, got.data(), got.size(), MSG_DONTWAIT);
    return n == static_cast<ssize_t>(expected.size()) && got.compare(0, expected.size(), expected) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (set_up(), true);
    (void)ready;
    if (size > MAX_INPUT)
        return -1;
    size_t capacity = streams::NO_LIMIT;
    if (size > 0 && data[0] >= CAPACITY_BYTE) {
        capacity = fuzzinput::queue_capacity(1 + static_cast<unsigned>(data[0] - CAPACITY_BYTE) % 5);
        ++data;
        --size;
    }

    int ends[2];
    streams::make_pair(ends);
    int client = ends[0];
    int proxy = ends[1];
    if (capacity != streams::NO_LIMIT)
        fuzzinput::limit_harness_end(proxy, capacity);
    if (!fuzznet::write_all(proxy, data, size))
        fuzznet::fail("the reply does not fit the socket's buffers");
    shutdown(proxy, SHUT_WR);

    deadline by = deadline_in(PROXY_EXCHANGE_TIMEOUT_SECONDS);
    tunnel_result result = run_connect_exchange(client, HOST, PORT, by);
    std::string printed = take_stdout();
    Expected expected = Model(data, size).run();

    if (!holds_exactly(proxy, REQUEST))
        fuzznet::fail("the request bytes");
    if (result != expected.result)
        fuzznet::fail("the exchange's result");
    if (printed != expected.printed)
        fuzznet::fail("what the exchange printed or copied to descriptor 1");
    if (result == TUNNEL_OPEN) {
        // Nothing after the empty line may have been taken from the socket.
        bool ended = false;
        std::string rest = fuzznet::drain(client, &ended);
        if (!ended || rest != std::string(reinterpret_cast<const char *>(data) + expected.rest, size - expected.rest))
            fuzznet::fail("bytes after the empty line");
    }
    close(client);
    close(proxy);
    return 0;
}
