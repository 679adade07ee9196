// Process-wide defaults for reaching Korvel Central. `init --central`,
// `--apip` and `--mssp` write into these variables directly, so a value given
// on the command line replaces the default for the rest of the process; the
// configuration mapper fills empty configuration fields from them. Set only
// from the command's main thread before any component reads them.
#pragma once

#include <string>

namespace korvel::defaults {

// The built-in values, also the defaults the init flags show.
inline constexpr const char* kCentralAddress = "central.korvel.io";
inline constexpr const char* kCentralAPIProtocol = "https";
inline constexpr const char* kCentralMessageProtocol = "wss";

// Host name of the production Korvel Central.
extern std::string CentralAddress;
// Scheme of Central's REST API.
extern std::string CentralAPIProtocol;
// Scheme of Central's message broker.
extern std::string CentralMessageProtocol;

}  // namespace korvel::defaults
