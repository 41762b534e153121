// DNS messages for the tests, the benchmarks and their servers: queries
// built byte by byte, the answers the test servers give, and readers for
// the fields a test looks at. Every builder returns the message without the
// TCP length prefix; tcp_form adds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

inline constexpr uint16_t DNS_TYPE_A = 1;
inline constexpr uint16_t DNS_TYPE_TXT = 16;

// Big-endian 16-bit fields.
void put_u16(std::string &into, uint16_t value);
uint16_t get_u16(const std::string &from, size_t at);

// A standard query with recursion desired for one name, type and class IN.
std::string dns_query(uint16_t id, const std::string &name, uint16_t type);
// The same query with an EDNS0 OPT record announcing udp_size; when size
// is larger than that makes, a padding option fills it to exactly size bytes.
std::string edns_query(uint16_t id, const std::string &name, uint16_t type, uint16_t udp_size, size_t size = 0);
// The bytes of a message's header and question section, or empty when its
// question section runs past its end.
std::string header_and_question(const std::string &message);
// An answer of exactly size bytes to a query: its header with QR set and one
// answer counted, its question, then filler standing for the records.
std::string sized_reply(const std::string &query, size_t size);
// The OPT record the relay adds to an answer of its own when the query had
// one: its UDP payload size 1232, the query's DO bit, no options.
std::string own_opt_record(bool dnssec_ok = false);
// What a client must get over UDP in place of an answer too large for it:
// the answer's header with TC set, the record counts 0, and its question;
// with the relay's OPT record (ARCOUNT 1) when the query has one.
std::string truncated_reply(const std::string &answer, const std::string &query = "");
// What a client must get when upstream gives no answer to its query: the
// query's header and question with QR, RA and RCODE 2 (SERVFAIL), its
// OPCODE and RD kept, the record counts 0; with the relay's OPT record
// (ARCOUNT 1) when the query has one.
std::string servfail_reply(const std::string &query);
// The answer the benchmarks' responders give to a query: its header and
// question plus one A record of 127.0.0.1 (empty for fewer than 12 bytes).
std::string dns_answer_for(const std::string &query);
// A filler message of exactly size bytes that starts with the id; a
// scripted server does not need more than that.
std::string filler_message(uint16_t id, size_t size, uint32_t seed);

// The message behind its 2-byte big-endian length prefix.
std::string tcp_form(const std::string &message);
uint16_t message_id(const std::string &message);
// The response code of an answer (low 4 bits of byte 3), or -1 if too short.
int response_code(const std::string &message);
// The address of the first A record of the answer section, or empty.
std::string first_a_address(const std::string &message);

}  // namespace testsupport
