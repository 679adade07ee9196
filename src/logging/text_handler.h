// The console text format: "[HH:MM:SS.mmm] LEVEL [name] message {attrs}"
// with the attributes as sorted, indented JSON, optionally coloured. One
// handler and everything derived from it share one mutex, so each line is
// written whole. Thread-safe.
#pragma once

#include <memory>

#include "logging/logger.h"
#include "logging/writer.h"

namespace korvel::logging {

struct HandlerOptions {
  Level level = Level::kInfo;
  bool add_source = false;
};

// A null writer means standard output.
std::shared_ptr<Handler> NewTextHandler(bool colorize, std::shared_ptr<Writer> writer = nullptr,
                                        HandlerOptions options = {});

// Wraps text at width columns on white space the way the console does for
// coloured messages; words longer than the width stay whole.
std::string WrapWords(std::string_view text, std::size_t width);

}  // namespace korvel::logging
