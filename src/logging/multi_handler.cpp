/*
 * Passes each log call on to a list of child handlers and folds their answers into one. WithAttrs
 * and WithGroup derive every child and wrap the results in a new object, so the handler they are
 * called on keeps its own list.
 */
#include "logging/multi_handler.h"

#include <utility>

namespace korvel::logging {
namespace {

class MultiHandler final : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<Handler>> handlers) : handlers_(std::move(handlers)) {}

  bool Enabled(Level level) const override {
    for (const auto& h : handlers_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }

  // Every output gets the record even when an earlier one fails; the first
  // failure is reported.
  Result<> Handle(const Record& record) const override {
    Result<> result = Ok();
    for (const auto& h : handlers_) {
      // Enabled is true as soon as one child wants the level, so each child is asked again here:
      // with children at debug and error, an info record reaches only the first.
      if (!h->Enabled(record.level)) continue;
      auto r = h->Handle(record);
      // Replaced only while result still holds success, so a later failure does not displace the
      // first.
      if (!r && result) result = std::move(r);
    }
    return result;
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<std::shared_ptr<Handler>> next;
    next.reserve(handlers_.size());
    for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(next));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    std::vector<std::shared_ptr<Handler>> next;
    next.reserve(handlers_.size());
    for (const auto& h : handlers_) next.push_back(h->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(next));
  }

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

}  // namespace

std::shared_ptr<Handler> NewMultiHandler(std::vector<std::shared_ptr<Handler>> handlers) {
  if (handlers.size() == 1) return std::move(handlers.front());
  return std::make_shared<MultiHandler>(std::move(handlers));
}

}  // namespace korvel::logging
