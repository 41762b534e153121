// The forwarders' frame: tovrel and braidel each forward one local port to
// one fixed remote host and port, for up to ten clients, and differ only in
// how a client's far side opens and in the notes they print. A forwarder
// hands run_forwarder its table of what differs; the loop owns the rest.
#pragma once

#include "frame.h"
#include "relay.h"

// One direction of a forwarder's relay.
struct forwarding_direction {
    relay_options options;  // what the relay step adds to this direction
    const char *unit;       // the traffic note's unit: " N UNIT"
};

// What one forwarder does in its own way.
struct forwarding_table {
    const char *tool;  // its name, for its start-up lines
    // The far side's name in traffic notes: "FAR -> local (N) ", "local -> FAR (N)".
    const char *far_name;
    // "Connecting to WHAT (HOST:PORT)", printed before the far side opens.
    const char *connecting_to;
    const char *connecting_host;
    const char *connecting_port;
    // The fixed remote, for "(HOST:PORT) <-> (localhost)".
    const char *remote_host;
    const char *remote_port;
    // Opens the slot's far side into *far_fd (an open socket, or -1) and
    // returns true; returns false after printing why, leaving what it opened
    // in *far_fd for the frame to close.
    bool (*open_far_side)(int slot, int *far_fd);
    forwarding_direction far_to_local;
    forwarding_direction local_to_far;
    // Every note is flushed as it is printed, so that it shows while a read
    // or write may block; otherwise a pass's notes are flushed at its end,
    // and a traffic label before a write that has to wait.
    bool flush_each_note;
};

// The rest of a forwarder's start-up and its loop: checks the local_port
// argument, listens there ("Listening in port N", then "Press ENTER to
// Quit"), and serves the listener and the slots until descriptor 0 is
// readable. Never returns; a start-up failure ends the process.
[[noreturn]] void run_forwarder(const forwarding_table &table, const char *local_port);
