// Loopback helpers for tests: an address where nothing answers, and a
// whole write to a socket.
#pragma once

#include <string_view>

namespace korvel::testing {

// A 127.0.0.1 port that nothing listens on: bound to learn a free number,
// then released. Another process could take it meanwhile; tests use it only
// for "connection refused" paths. 0 when no socket could be had.
int ClosedLoopbackPort();

// Sends all of data on the socket fd (no SIGPIPE; retried after a signal);
// false once the peer is gone or the socket fails.
bool SendAll(int fd, std::string_view data);

}  // namespace korvel::testing
