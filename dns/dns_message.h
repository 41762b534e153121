// The little tovrel-dns reads inside a DNS message (RFC 1035 section 4.1,
// RFC 6891): the header, the question section and a query's EDNS0 OPT
// record, so that an answer over UDP fits what its client can take, and so
// that a query upstream never answered gets a SERVFAIL of its own. Every
// routine takes the message and its length and never reads past them,
// whatever the bytes say.
#pragma once

#include <cstddef>
#include <cstdint>

// The fixed header: ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT.
inline constexpr size_t DNS_HEADER_SIZE = 12;
// The largest answer a client without EDNS0 takes over UDP (RFC 1035 4.2.1),
// and the largest payload of one UDP datagram over IPv4.
inline constexpr size_t DNS_UDP_CLASSIC_LIMIT = 512;
inline constexpr size_t DNS_UDP_PAYLOAD_MAX = 65507;

// Byte offsets in the header, and the truncation bit of its flags.
inline constexpr size_t DNS_FLAGS_OFFSET = 2;
inline constexpr size_t DNS_QDCOUNT_OFFSET = 4;
inline constexpr size_t DNS_ANCOUNT_OFFSET = 6;
inline constexpr size_t DNS_NSCOUNT_OFFSET = 8;
inline constexpr size_t DNS_ARCOUNT_OFFSET = 10;
inline constexpr unsigned char DNS_FLAG_TC = 0x02;  // in the first flags byte
// The rest of the flags (RFC 1035 4.1.1): in the first byte QR, OPCODE and
// RD, in the second RA and RCODE.
inline constexpr unsigned char DNS_FLAG_QR = 0x80;
inline constexpr unsigned char DNS_OPCODE_MASK = 0x78;
inline constexpr unsigned char DNS_FLAG_RD = 0x01;
inline constexpr unsigned char DNS_FLAG_RA = 0x80;
inline constexpr unsigned char DNS_RCODE_SERVFAIL = 2;
inline constexpr uint16_t DNS_TYPE_OPT = 41;

// Returns the offset just past the name that starts at `at` (its labels up
// to the root label, or up to a compression pointer), or 0 when the name
// runs past the end or holds a label type other than plain or pointer.
size_t skip_name(const unsigned char *message, size_t length, size_t at);
// Returns the offset just past the resource record that starts at `at`, or
// 0 when the record runs past the end.
size_t skip_record(const unsigned char *message, size_t length, size_t at);
// Returns the offset just past the question section (DNS_HEADER_SIZE when
// QDCOUNT is 0), or 0 when the header or a question runs past the end.
size_t question_section_end(const unsigned char *message, size_t length);
// Returns the UDP payload size the query's OPT record announces, or 0 when
// the query has none or is malformed anywhere up to it.
size_t edns_payload_size(const unsigned char *query, size_t length);
// Returns the largest answer the sender of this query takes over UDP: 512,
// or its OPT record's size raised to at least 512 and cut to 65507.
size_t udp_answer_limit(const unsigned char *query, size_t length);
// Cuts an answer that is longer than limit (at least DNS_HEADER_SIZE) down
// in place to its header with TC set, ANCOUNT, NSCOUNT and ARCOUNT 0, and
// its question section. When that section cannot be read or does not fit
// the limit, the header alone with QDCOUNT 0 too. Returns the new length;
// an answer within the limit is left as it is and its length returned.
size_t truncate_answer(unsigned char *answer, size_t length, size_t limit);
// Writes into answer (room for length bytes) the SERVFAIL answer to a query
// that got no answer from upstream: the query's ID, OPCODE, RD and question
// section, with QR, RA and RCODE 2, and no records. Returns its length,
// never more than the query's; 0 when the message is no query (QR set), so
// that two relays never answer each other's failures, or when its header or
// question section cannot be read.
size_t build_servfail(const unsigned char *query, size_t length, unsigned char *answer);
