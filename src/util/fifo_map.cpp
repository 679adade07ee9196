#include "util/fifo_map.h"

#include "logging/logger.h"

namespace korvel::util::fifo_internal {

// The map is generic and has no component logger of its own, so the
// warning goes to the process default logger.
void WarnTTLWithoutTidyInterval() {
  logging::Default().Warn("TTL configured without TidyInterval; automatic expiration is disabled");
}

}  // namespace korvel::util::fifo_internal
