// Test helpers: a handler that records every log call in memory, and a
// scope guard that installs a logger as the process default and restores
// the previous one. For tests only; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "logging/logger_factory.h"

namespace korvel::logging::testing {

struct CapturedRecord {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  // Attributes attached to the logger first, then those of the call; groups
  // opened with WithGroup appear as Group attributes.
  std::vector<Attr> attrs;
  std::source_location source;

  // The first top-level attribute with this key, or nullptr.
  const Attr* Find(std::string_view key) const;
  // Find(key)->value.ToString(), or "" when absent.
  std::string Text(std::string_view key) const;
  // The "logger" attribute of named loggers, or "".
  std::string LoggerName() const { return Text("logger"); }
};

class CapturingHandler final : public Handler {
 public:
  // Records every level at or above level.
  static std::shared_ptr<CapturingHandler> Create(Level level = Level::kDebug);

  // A logger that records into this handler.
  Logger NewLogger();

  std::vector<CapturedRecord> Records() const;
  std::size_t Count() const;
  // True when a record with this level and exact message was captured.
  bool Contains(Level level, std::string_view message) const;
  // Waits until pred holds for the captured records or the timeout passes;
  // returns whether it held.
  bool WaitFor(const std::function<bool(const std::vector<CapturedRecord>&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits for a record with this exact message.
  bool WaitForMessage(std::string_view message, std::chrono::milliseconds timeout) const;
  void Clear();
  // Changes the threshold of this handler object only (not of copies).
  void SetLevel(Level level) { level_ = level; }

  bool Enabled(Level level) const override;
  Result<> Handle(const Record& record) const override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  struct Store;
  CapturingHandler(std::shared_ptr<Store> store, Level level);

 private:
  std::shared_ptr<Store> store_;
  Level level_;
  std::vector<Attr> base_;
  std::vector<std::string> groups_;
};

// Installs logger as the process default for the lifetime of the guard.
class ScopedDefaultLogger {
 public:
  explicit ScopedDefaultLogger(Logger logger);
  ~ScopedDefaultLogger();
  ScopedDefaultLogger(const ScopedDefaultLogger&) = delete;
  ScopedDefaultLogger& operator=(const ScopedDefaultLogger&) = delete;

 private:
  Logger previous_;
};

// Captures the process default logger for its lifetime:
//   testing::CaptureDefault capture;
//   ... code under test logs through logging::Default() ...
//   EXPECT_TRUE(capture.handler->Contains(Level::kWarn, "Invalid format, using default"));
class CaptureDefault {
 public:
  explicit CaptureDefault(Level level = Level::kDebug)
      : handler(CapturingHandler::Create(level)), guard_(handler->NewLogger()) {}

  std::shared_ptr<CapturingHandler> handler;

 private:
  ScopedDefaultLogger guard_;
};

// A LoggerFactory for components under test: every logger it makes records
// into one CapturingHandler; named loggers carry logger=<snake-case name>.
//   testing::CapturingLoggerFactory factory;
//   auto worker = Worker::New(&factory, ...);
//   EXPECT_TRUE(factory.handler->WaitForMessage("Worker starting", 5s));
class CapturingLoggerFactory final : public LoggerFactory {
 public:
  explicit CapturingLoggerFactory(Level level = Level::kDebug) : handler(CapturingHandler::Create(level)) {}

  std::vector<LoggerConfig> Config() const override;
  std::string LogDir() const override { return std::string(kLogDir); }
  Logger NewLeveledLogger(Level level) const override;
  Logger NewLogger() const override { return handler->NewLogger(); }
  Logger NewNamedLogger(std::string_view name) const override;
  void SetConfig(std::vector<LoggerConfig> config) override;

  std::shared_ptr<CapturingHandler> handler;

 private:
  mutable std::mutex mu_;
  std::vector<LoggerConfig> config_;
};

}  // namespace korvel::logging::testing
