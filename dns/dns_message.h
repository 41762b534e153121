// The little tovrel-dns reads inside a DNS message (RFC 1035 section 4.1,
// RFC 6891): the header, the question section and a query's EDNS0 OPT
// record, so that an answer over UDP fits what its client can take, and so
// that a query upstream never answered gets a SERVFAIL of its own; and the
// two answers tovrel-dns writes itself, which any resolver must be able to
// parse whatever the query held. Every routine takes the message and its
// length and never reads past them, whatever the bytes say.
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
// A query's EDNS0 OPT record (RFC 6891 6.1.2), as far as a responder
// echoes it: found when the query is well-formed up to it.
struct edns_request {
    bool present;
    uint16_t payload_size;  // the record's CLASS
    bool dnssec_ok;         // the DO bit of its TTL
};
edns_request find_edns(const unsigned char *query, size_t length);
// Returns the UDP payload size the query's OPT record announces, or 0 when
// the query has none or is malformed anywhere up to it.
size_t edns_payload_size(const unsigned char *query, size_t length);
// Returns the largest answer the sender of this query takes over UDP: 512,
// or its OPT record's size raised to at least 512 and cut to 65507.
size_t udp_answer_limit(const unsigned char *query, size_t length);

// The longest name in its uncompressed form, length bytes and root label
// included (RFC 1035 2.3.4), and the most compression pointers followed in
// one name: as many as a name of that length has labels.
inline constexpr size_t DNS_NAME_MAX = 255;
inline constexpr int DNS_POINTER_HOPS_MAX = 127;
// Copies the name that starts at `at` into name (room for DNS_NAME_MAX
// bytes) uncompressed: its labels in order, compression pointers followed,
// and the root label. A pointer is followed only backwards, to an offset
// before where the labels being read began, so no name can loop or look
// past what has been read; a pointer elsewhere, a label type other than
// plain or pointer, a name that runs past the end or is longer than
// DNS_NAME_MAX, or more than DNS_POINTER_HOPS_MAX pointers make it
// unreadable. Returns the name's length (1 for the root) and puts into
// *end the offset just past the name where it stands in the message (past
// its first pointer, if it has one); 0 when unreadable.
size_t expand_name(const unsigned char *message, size_t length, size_t at, unsigned char *name, size_t *end);

// What tovrel-dns announces as its own UDP payload size in the OPT record
// of an answer it builds. It takes larger datagrams, but 1232 bytes cross
// any path without fragments, so a client that sizes its queries from it
// never needs more.
inline constexpr uint16_t DNS_OWN_UDP_PAYLOAD = 1232;
// An OPT record with no options: root name, TYPE, CLASS, TTL, RDLENGTH.
inline constexpr size_t DNS_OPT_RECORD_SIZE = 11;
// The DO bit in the first flags byte of an OPT record's TTL (its third byte).
inline constexpr unsigned char DNS_EDNS_FLAG_DO = 0x80;

// Writes into out (room for limit bytes, at least DNS_HEADER_SIZE +
// DNS_OPT_RECORD_SIZE) what a UDP client gets in place of an answer longer
// than limit: the answer's header with TC set and ANCOUNT and NSCOUNT 0,
// its question section written out uncompressed (expand_name), and, when
// the query has an OPT record, one of tovrel-dns's own (its payload size,
// the query's DO bit, no options) as the only additional record. When the
// answer's question section cannot be read or does not fit the limit, the
// header with QDCOUNT 0 too. Returns the length; 0 for an answer shorter
// than a header.
size_t build_truncated_answer(const unsigned char *answer, size_t length, size_t limit, const unsigned char *query,
                              size_t query_length, unsigned char *out);
// Writes into answer (room bytes, at least DNS_HEADER_SIZE +
// DNS_OPT_RECORD_SIZE) the SERVFAIL answer to a query that got no answer
// from upstream: the query's ID, OPCODE and RD, with QR, RA and RCODE 2; its
// question section written out uncompressed (expand_name); no answer or
// authority records; and, when the query has an OPT record, one of
// tovrel-dns's own as for a truncated answer. A question section that does
// not fit room is left out, QDCOUNT 0. Returns its length; 0 when the
// message is no query (QR set), so that two relays never answer each
// other's failures, or when its header or a question cannot be read: no
// answer at all is better than one its client cannot parse.
size_t build_servfail(const unsigned char *query, size_t length, unsigned char *answer, size_t room);
