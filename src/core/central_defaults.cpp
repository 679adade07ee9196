/*
 * Defines the mutable default strings; static initialisers in other files may run before they are
 * filled.
 */
#include "core/central_defaults.h"

namespace korvel::defaults {

std::string CentralAddress = kCentralAddress;
std::string CentralAPIProtocol = kCentralAPIProtocol;
std::string CentralMessageProtocol = kCentralMessageProtocol;

}  // namespace korvel::defaults
