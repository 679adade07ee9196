#include "core/context.h"

#include <optional>

namespace korvel {

struct Canceller::State {
  struct Forward {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source;
  // Declared after source, so it is deregistered before source goes away.
  std::optional<std::stop_callback<Forward>> parent_link;
};

CancellableContext Context::WithCancel() const {
  auto state = std::make_shared<Canceller::State>();
  // Runs at once when the parent is already stopped.
  if (stop_.stop_possible()) state->parent_link.emplace(stop_, Canceller::State::Forward{&state->source});
  Context child = *this;
  child.stop_ = state->source.get_token();
  child.cancel_state_ = state;
  return CancellableContext{std::move(child), Canceller(std::move(state))};
}

bool Canceller::Cancel() const { return state_->source.request_stop(); }

}  // namespace korvel
