// The tunnel library whole, for a reader or a test that wants all of it.
// Each tool includes only the rooms it uses: frame.h (start-up, slots,
// descriptor sets, ports, listeners, writes), relay.h (the relay step),
// http_connect.h (the CONNECT exchange and the openers) and listener.h
// (the listening tools' side of the loop).
#pragma once

#include "frame.h"
#include "http_connect.h"
#include "listener.h"
#include "relay.h"
