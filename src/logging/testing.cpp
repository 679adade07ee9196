/*
 * Keeps log records in memory so that tests can query them or wait for them. Copies of a
 * CapturingHandler share one Store, while the level, the attached attributes and the open groups
 * belong to each copy; that is how derived loggers feed the handler a test holds. Handle adds a
 * record under the store's mutex and then wakes the waiters. ScopedDefaultLogger swaps the process
 * default logger, and CapturingLoggerFactory makes all its loggers from one handler.
 */
#include "logging/testing.h"

#include <algorithm>

namespace korvel::logging::testing {

struct CapturingHandler::Store {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<CapturedRecord> records;
};

// The pointer refers into this record's attrs, so it must not outlive the record, for example a
// temporary copy from Records().
const Attr* CapturedRecord::Find(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::string CapturedRecord::Text(std::string_view key) const {
  const Attr* a = Find(key);
  return a ? a->value.ToString() : std::string();
}

CapturingHandler::CapturingHandler(std::shared_ptr<Store> store, Level level)
    : store_(std::move(store)), level_(level) {}

std::shared_ptr<CapturingHandler> CapturingHandler::Create(Level level) {
  return std::make_shared<CapturingHandler>(std::make_shared<Store>(), level);
}

// The logger gets a copy of the handler, so a later SetLevel here does not affect it, though its
// records still arrive in the same store.
Logger CapturingHandler::NewLogger() { return Logger(std::make_shared<CapturingHandler>(*this)); }

std::vector<CapturedRecord> CapturingHandler::Records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::size_t CapturingHandler::Count() const {
  std::lock_guard lock(store_->mu);
  return store_->records.size();
}

bool CapturingHandler::Contains(Level level, std::string_view message) const {
  std::lock_guard lock(store_->mu);
  return std::any_of(store_->records.begin(), store_->records.end(),
                     [&](const CapturedRecord& r) { return r.level == level && r.message == message; });
}

bool CapturingHandler::WaitFor(const std::function<bool(const std::vector<CapturedRecord>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store_->mu);
  // pred runs with the store's mutex held, so it must use the vector it is given; calling Records
  // or Count from it would deadlock.
  return store_->cv.wait_for(lock, timeout, [&] { return pred(store_->records); });
}

bool CapturingHandler::WaitForMessage(std::string_view message, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<CapturedRecord>& records) {
        return std::any_of(records.begin(), records.end(),
                           [&](const CapturedRecord& r) { return r.message == message; });
      },
      timeout);
}

void CapturingHandler::Clear() {
  std::lock_guard lock(store_->mu);
  store_->records.clear();
}

bool CapturingHandler::Enabled(Level level) const { return level >= level_; }

namespace {

// Nests attrs inside the given group path.
std::vector<Attr> InGroups(const std::vector<std::string>& groups, std::vector<Attr> attrs) {
  // Wraps from the innermost group outwards: groups a, b around x give b{x} first, then a{b{x}}.
  // Without groups, attrs come back unchanged.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    std::vector<Attr> wrapped;
    wrapped.push_back(Group(*it, std::move(attrs)));
    attrs = std::move(wrapped);
  }
  return attrs;
}

}  // namespace

Result<> CapturingHandler::Handle(const Record& record) const {
  CapturedRecord r;
  r.time = record.time;
  r.level = record.level;
  r.message = std::string(record.message);
  r.source = record.source;
  r.attrs = base_;
  // A call without attributes skips the nesting, which would otherwise add empty groups to the
  // record.
  if (!record.attrs.empty()) {
    auto call = InGroups(groups_, std::vector<Attr>(record.attrs.begin(), record.attrs.end()));
    r.attrs.insert(r.attrs.end(), call.begin(), call.end());
  }
  {
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(r));
  }
  store_->cv.notify_all();
  return Ok();
}

std::shared_ptr<Handler> CapturingHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto next = std::make_shared<CapturingHandler>(*this);
  // Nested under the groups open now, so a group opened later does not enclose these attributes.
  auto nested = InGroups(groups_, std::move(attrs));
  next->base_.insert(next->base_.end(), nested.begin(), nested.end());
  return next;
}

std::shared_ptr<Handler> CapturingHandler::WithGroup(std::string name) const {
  auto next = std::make_shared<CapturingHandler>(*this);
  if (!name.empty()) next->groups_.push_back(std::move(name));
  return next;
}

// previous_ is initialised before the body runs, so it holds the old default. Nested guards must
// end in reverse order to restore it correctly.
ScopedDefaultLogger::ScopedDefaultLogger(Logger logger) : previous_(Default()) { SetDefault(std::move(logger)); }

ScopedDefaultLogger::~ScopedDefaultLogger() { SetDefault(std::move(previous_)); }

std::vector<LoggerConfig> CapturingLoggerFactory::Config() const {
  std::lock_guard lock(mu_);
  return config_.empty() ? DefaultConfig() : config_;
}

Logger CapturingLoggerFactory::NewLeveledLogger(Level level) const {
  // The level is set on a copy, so the shared handler keeps its own threshold.
  auto leveled = std::make_shared<CapturingHandler>(*handler);
  leveled->SetLevel(level);
  return Logger(std::move(leveled));
}

Logger CapturingLoggerFactory::NewNamedLogger(std::string_view name) const {
  return handler->NewLogger().With({String("logger", SnakeCase(name))});
}

void CapturingLoggerFactory::SetConfig(std::vector<LoggerConfig> config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

}  // namespace korvel::logging::testing
