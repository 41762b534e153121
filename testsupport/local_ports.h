#pragma once

// A port for a tool or peer under test to listen on. It is free on all
// addresses, for TCP and UDP alike, when it is handed out, and for a while no
// other process of the suite is handed the same one: ctest runs tests side by
// side, and two processes that each ask the system for a free port can get
// the same one before either has bound it. The loser's tool then fails to
// bind, and a start-up check that waits for the port to listen finds the
// winner's tool there instead.
//
// Ports come from below the range the system takes source ports of outgoing
// connections from, so that no connection made meanwhile takes one either.
int reserve_local_port();
