#include "dns_messages.h"

#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace testsupport {

void put_u16(std::string &into, uint16_t value)
{
    into.push_back(static_cast<char>(value >> 8));
    into.push_back(static_cast<char>(value & 0xff));
}

uint16_t get_u16(const std::string &from, size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(from[at]) << 8) | static_cast<unsigned char>(from[at + 1]));
}

namespace {
// Skips a possibly compressed name; returns the offset after it, or npos.
size_t skip_message_name(const std::string &message, size_t at)
{
    while (at < message.size()) {
        unsigned char length = static_cast<unsigned char>(message[at]);
        if (length == 0)
            return at + 1;
        if ((length & 0xc0) == 0xc0)
            return at + 2;
        at += 1 + length;
    }
    return std::string::npos;
}

}  // namespace

std::string dns_query(uint16_t id, const std::string &name, uint16_t type)
{
    std::string m;
    put_u16(m, id);
    put_u16(m, 0x0100);  // standard query, recursion desired
    put_u16(m, 1);       // one question
    put_u16(m, 0);
    put_u16(m, 0);
    put_u16(m, 0);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        m.push_back(static_cast<char>(dot - start));
        m += name.substr(start, dot - start);
        start = dot + 1;
    }
    m.push_back('\0');
    put_u16(m, type);
    put_u16(m, 1);  // class IN
    return m;
}

std::string edns_query(uint16_t id, const std::string &name, uint16_t type, uint16_t udp_size, size_t size)
{
    std::string m = dns_query(id, name, type);
    m[11] = 1;  // ARCOUNT: the OPT record
    constexpr size_t OPT_SIZE = 11, OPTION_HEADER = 4;
    size_t padding = size > m.size() + OPT_SIZE + OPTION_HEADER ? size - m.size() - OPT_SIZE - OPTION_HEADER : 0;
    size_t data_length = size > m.size() + OPT_SIZE ? OPTION_HEADER + padding : 0;
    m.push_back('\0');  // the root name
    put_u16(m, 41);     // TYPE OPT
    put_u16(m, udp_size);
    put_u16(m, 0);  // extended RCODE, version
    put_u16(m, 0);  // flags
    put_u16(m, static_cast<uint16_t>(data_length));
    if (data_length > 0) {
        put_u16(m, 12);  // option PADDING
        put_u16(m, static_cast<uint16_t>(padding));
        m.append(padding, '\0');
    }
    return m;
}

std::string header_and_question(const std::string &message)
{
    if (message.size() < 12)
        return "";
    size_t at = 12;
    for (uint16_t q = 0; q < get_u16(message, 4); ++q) {
        at = skip_message_name(message, at);
        if (at == std::string::npos || at + 4 > message.size())
            return "";
        at += 4;
    }
    return message.substr(0, at);
}

std::string sized_reply(const std::string &query, size_t size)
{
    std::string reply = header_and_question(query);
    reply[2] = static_cast<char>(reply[2] | 0x80);
    reply.replace(6, 6, std::string("\0\1\0\0\0\0", 6));
    if (reply.size() < size)
        reply += random_bytes(size - reply.size(), static_cast<uint32_t>(size));
    return reply;
}

std::string own_opt_record(bool dnssec_ok)
{
    std::string opt(1, '\0');  // the root name
    put_u16(opt, 41);           // TYPE OPT
    put_u16(opt, 1232);         // the relay's own UDP payload size
    put_u16(opt, 0);            // extended RCODE, version
    put_u16(opt, dnssec_ok ? 0x8000 : 0);
    put_u16(opt, 0);  // no options
    return opt;
}

namespace {
// The query's OPT record as the first record after its question, the way
// this file's queries carry it: nullopt without one, else its DO bit.
std::optional<bool> opt_dnssec_ok(const std::string &query)
{
    size_t at = header_and_question(query).size();
    if (at == 0 || get_u16(query, 10) == 0 || at + 11 > query.size() || query[at] != '\0' ||
        get_u16(query, at + 1) != 41)
        return std::nullopt;
    return (static_cast<unsigned char>(query[at + 7]) & 0x80) != 0;
}

// The answer's header and question with the record counts 0, and the
// relay's own OPT record when the query has one.
std::string own_answer(const std::string &header_and_question, const std::string &query)
{
    std::string answer = header_and_question;
    answer.replace(6, 6, std::string(6, '\0'));
    if (auto dnssec_ok = opt_dnssec_ok(query)) {
        answer[11] = 1;
        answer += own_opt_record(*dnssec_ok);
    }
    return answer;
}
}  // namespace

std::string truncated_reply(const std::string &answer, const std::string &query)
{
    std::string cut = own_answer(header_and_question(answer), query);
    cut[2] = static_cast<char>(cut[2] | 0x02);
    return cut;
}

std::string servfail_reply(const std::string &query)
{
    std::string reply = own_answer(header_and_question(query), query);
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x79));
    reply[3] = static_cast<char>(0x82);
    return reply;
}

std::string tcp_form(const std::string &message)
{
    std::string framed;
    put_u16(framed, static_cast<uint16_t>(message.size()));
    return framed + message;
}

uint16_t message_id(const std::string &message)
{
    return message.size() < 2 ? 0 : get_u16(message, 0);
}

int response_code(const std::string &message)
{
    return message.size() < 4 ? -1 : static_cast<unsigned char>(message[3]) & 0x0f;
}

std::string first_a_address(const std::string &message)
{
    if (message.size() < 12)
        return "";
    uint16_t questions = get_u16(message, 4);
    uint16_t answers = get_u16(message, 6);
    size_t at = 12;
    for (uint16_t q = 0; q < questions && at != std::string::npos; ++q) {
        at = skip_message_name(message, at);
        if (at != std::string::npos)
            at += 4;
    }
    for (uint16_t a = 0; a < answers && at != std::string::npos && at < message.size(); ++a) {
        at = skip_message_name(message, at);
        if (at == std::string::npos || at + 10 > message.size())
            return "";
        uint16_t type = get_u16(message, at);
        uint16_t length = get_u16(message, at + 8);
        at += 10;
        if (at + length > message.size())
            return "";
        if (type == DNS_TYPE_A && length == 4) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, message.data() + at, text, sizeof text);
            return text;
        }
        at += length;
    }
    return "";
}

std::string filler_message(uint16_t id, size_t size, uint32_t seed)
{
    std::string m = random_bytes(size, seed);
    if (size >= 2) {
        m[0] = static_cast<char>(id >> 8);
        m[1] = static_cast<char>(id & 0xff);
    }
    return m;
}

std::string dns_answer_for(const std::string &query)
{
    if (query.size() < 12)
        return "";
    std::string answer = query;
    answer[2] = '\x81';  // response, recursion desired
    answer[3] = '\x80';  // recursion available, no error
    answer[6] = '\x00';
    answer[7] = '\x01';  // one answer
    answer += std::string("\xc0\x0c\x00\x01\x00\x01", 6);  // name at offset 12, A, IN
    answer += std::string("\x00\x00\x00\x3c\x00\x04", 6);  // TTL 60, 4 bytes of data
    answer += std::string("\x7f\x00\x00\x01", 4);          // 127.0.0.1
    return answer;
}

}  // namespace testsupport
