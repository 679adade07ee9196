#include "support/build_constants.h"

#include <utility>

namespace korvel::version {
namespace {

// Constructed on first use, so the generated source may install its values
// from its own static initialiser whatever the initialisation order is.
BuildConstants& Storage() {
  static BuildConstants constants;
  return constants;
}

}  // namespace

const BuildConstants& GetBuildConstants() { return Storage(); }

BuildConstants SetBuildConstants(BuildConstants constants) { return std::exchange(Storage(), std::move(constants)); }

}  // namespace korvel::version
