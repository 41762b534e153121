"""Parses DNS messages with dnspython, strictly, one file each.

Usage: dns_parse_answers.py FILE...

Prints one line per file, in the order named: the file's base name, then
either "malformed" and the parser's reason, or "ok" and what the message
holds: id, rcode, tc (0 or 1), qd (each question as the hex of its name's
uncompressed wire form, its type and its class, joined by ";"), an, ns
(record counts), and opt ("none", or payload/do/version/option count).
dnspython refuses a compression pointer that does not go back, a name over
255 bytes, a record that runs past the end and bytes after the last record.
"""
import os
import sys

import dns.flags
import dns.message


def describe(wire):
    try:
        message = dns.message.from_wire(wire)
    except Exception as error:  # every refusal is a finding, whatever its kind
        return "malformed " + type(error).__name__
    questions = ";".join(
        "%s/%d/%d" % (r.name.to_wire().hex(), r.rdtype, r.rdclass) for r in message.question
    )
    if message.edns < 0:
        opt = "none"
    else:
        opt = "%d/%d/%d/%d" % (
            message.payload,
            1 if message.ednsflags & dns.flags.DO else 0,
            message.edns,
            len(message.options),
        )
    return "ok id=%d rcode=%d tc=%d qd=%s an=%d ns=%d opt=%s" % (
        message.id,
        message.rcode(),
        1 if message.flags & dns.flags.TC else 0,
        questions,
        len(message.answer),
        len(message.authority),
        opt,
    )


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            print(os.path.basename(path), describe(f.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
