// Loopback helpers for tests that need an address where nothing answers.
#pragma once

namespace korvel::testing {

// A 127.0.0.1 port that nothing listens on: bound to learn a free number,
// then released. Another process could take it meanwhile; tests use it only
// for "connection refused" paths. 0 when no socket could be had.
int ClosedLoopbackPort();

}  // namespace korvel::testing
