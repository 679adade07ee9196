// Fans one record out to several handlers (one per configured output).
// Each output applies its own level. Thread-safe when its handlers are.
#pragma once

#include <memory>
#include <vector>

#include "logging/logger.h"

namespace korvel::logging {

// One handler returns itself; none gives a handler that drops everything.
std::shared_ptr<Handler> NewMultiHandler(std::vector<std::shared_ptr<Handler>> handlers);

}  // namespace korvel::logging
