// The production wiring of the command tree: the boot layer's hooks and the
// command bodies that other modules supply.
#pragma once

#include "cli/commands.h"

namespace korvel::cli {

// The TreeSetup main builds the tree with.
TreeSetup DefaultTreeSetup();

}  // namespace korvel::cli
