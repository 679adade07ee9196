// The JSON line format of log files (and of a "json" console): one object
// per record with "time" (UTC, RFC 3339), "level", optional "source",
// "msg", then the attributes in call order with groups as nested objects.
// Thread-safe; each line reaches the writer in one Write.
#pragma once

#include <memory>

#include "logging/logger.h"
#include "logging/text_handler.h"
#include "logging/writer.h"

namespace korvel::logging {

// A null writer means standard output.
std::shared_ptr<Handler> NewJsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options = {});

}  // namespace korvel::logging
