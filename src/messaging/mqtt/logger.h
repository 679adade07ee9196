// The MQTT client's own debug and error output. The messaging layer adapts
// it to its named logger; lines are plain text without attributes. Called
// from the client's I/O thread and from callers' threads: implementations
// must be thread-safe and must not call back into the client.
#pragma once

#include <memory>
#include <string_view>

namespace korvel::mqtt {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view line) = 0;
  virtual void Error(std::string_view line) = 0;
};

// Drops everything; the default when no logger is given.
std::shared_ptr<Logger> NullLogger();

}  // namespace korvel::mqtt
