// Where a refused CONNECT reply ends. A proxy that keeps its connection open
// after a refusal (keep-alive, with Content-Length or a chunked body) would
// otherwise hold the exchange until its deadline; one that sends an endless
// page would fill standard output for as long.
#include "http_connect.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {
bool header_is(const refused_reply &reply, const char *name)
{
    size_t length = strlen(name);
    return reply.line_length > length && strncasecmp(reply.line, name, length) == 0 &&
           reply.line[length] == ':';
}

const char *header_value(const refused_reply &reply, const char *name)
{
    const char *value = reply.line + strlen(name) + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    return value;
}

// The decimal value of text, or -1 when it is not a number. Saturates, so
// that a huge length still means "more than the copy may take".
long long decimal_value(const char *text)
{
    if (!isdigit(static_cast<unsigned char>(*text)))
        return -1;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text)
        value = value > REFUSED_REPLY_LIMIT ? value : value * 10 + (*text - '0');
    while (*text == ' ' || *text == '\t')
        ++text;
    return *text == '\0' ? value : -1;
}

// The hexadecimal chunk size at the start of text, or -1 when there is none.
long long chunk_size_value(const char *text)
{
    if (!isxdigit(static_cast<unsigned char>(*text)))
        return -1;
    long long value = 0;
    for (; isxdigit(static_cast<unsigned char>(*text)); ++text) {
        int digit = isdigit(static_cast<unsigned char>(*text)) ? *text - '0' : (tolower(*text) - 'a' + 10);
        value = value > REFUSED_REPLY_LIMIT ? value : value * 16 + digit;
    }
    return value;
}

void note_header(refused_reply &reply)
{
    if (header_is(reply, "Content-Length")) {
        reply.content_length = decimal_value(header_value(reply, "Content-Length"));
    } else if (header_is(reply, "Transfer-Encoding")) {
        const char *value = header_value(reply, "Transfer-Encoding");
        for (const char *c = value; *c != '\0'; ++c)
            if (strncasecmp(c, "chunked", 7) == 0)
                reply.chunked = true;
    }
}

// A whole line has been seen in reply.line (without its LF or CR LF): move
// on.
void end_of_line(refused_reply &reply)
{
    bool empty = reply.line_length == 0;
    switch (reply.part) {
    case refused_reply::HEADERS:
        if (!empty) {
            note_header(reply);
        } else if (reply.chunked) {
            // A chunked body's own framing wins over a Content-Length.
            reply.part = refused_reply::CHUNK_SIZE;
        } else if (reply.content_length >= 0) {
            reply.part = refused_reply::BODY;
            reply.remaining = reply.content_length;
            if (reply.remaining == 0)
                reply.part = refused_reply::COMPLETE;
        } else {
            reply.part = refused_reply::UNTIL_CLOSE;
        }
        break;
    case refused_reply::CHUNK_SIZE: {
        long long size = chunk_size_value(reply.line);
        if (size < 0) {
            reply.part = refused_reply::UNTIL_CLOSE;  // not a chunk: whatever comes
        } else if (size == 0) {
            reply.part = refused_reply::TRAILERS;
        } else {
            reply.part = refused_reply::CHUNK_DATA;
            reply.remaining = size;
        }
        break;
    }
    case refused_reply::CHUNK_END:
        reply.part = refused_reply::CHUNK_SIZE;
        break;
    case refused_reply::TRAILERS:
        if (empty)
            reply.part = refused_reply::COMPLETE;
        break;
    default:
        break;
    }
    reply.line_length = 0;
    reply.line[0] = '\0';
}

// Keeps one byte of the line being read, as long as the line's room lasts:
// what does not fit is not needed to tell a header or a chunk size.
void keep_line_byte(refused_reply &reply, char byte)
{
    if (reply.line_length + 1 < sizeof reply.line) {
        reply.line[reply.line_length++] = byte;
        reply.line[reply.line_length] = '\0';
    }
}

// Takes one byte of a line-framed part. Lines end at LF, as the status line
// did; a CR right before the LF is not part of the line, so that an empty
// line is LF or CR LF. A CR is held until the next byte tells which it is.
void take_line_byte(refused_reply &reply, char byte)
{
    bool held_cr = reply.cr_held;
    reply.cr_held = false;
    if (byte == '\n') {
        end_of_line(reply);
        return;
    }
    if (held_cr)
        keep_line_byte(reply, '\r');
    if (byte == '\r')
        reply.cr_held = true;
    else
        keep_line_byte(reply, byte);
}
}  // namespace

void begin_refused_reply(refused_reply *reply)
{
    *reply = refused_reply{};
}

size_t take_refused_reply(refused_reply *reply, const char *bytes, size_t count)
{
    size_t used = 0;
    while (used < count && reply->part != refused_reply::COMPLETE) {
        switch (reply->part) {
        case refused_reply::UNTIL_CLOSE:
            return count;
        case refused_reply::BODY:
        case refused_reply::CHUNK_DATA: {
            size_t left = count - used;
            size_t take = static_cast<long long>(left) < reply->remaining ? left : static_cast<size_t>(reply->remaining);
            used += take;
            reply->remaining -= static_cast<long long>(take);
            if (reply->remaining == 0)
                reply->part = reply->part == refused_reply::BODY ? refused_reply::COMPLETE : refused_reply::CHUNK_END;
            break;
        }
        default:
            take_line_byte(*reply, bytes[used++]);
            break;
        }
    }
    return used;
}

bool refused_reply_complete(const refused_reply &reply)
{
    return reply.part == refused_reply::COMPLETE;
}
