// Context: what a call chain carries besides its arguments: a stop token
// for cancellation and a few immutable values keyed by type (the identity
// layer attaches the acting identity this way). A Context is a small
// value, cheap to copy and safe to share between threads; deriving a new
// one never changes the original.
#pragma once

#include <memory>
#include <stop_token>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace korvel {

class Canceller;
struct CancellableContext;

class Context {
 public:
  // Never stopped, no values.
  Context() = default;
  // Stops when stop does (for example a std::jthread's token).
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  const std::stop_token& StopToken() const { return stop_; }
  bool Stopped() const { return stop_.stop_requested(); }

  // A child with this context's values that stops when this context stops
  // or when the returned canceller is used, whichever comes first.
  // Cancelling the child never touches this context.
  CancellableContext WithCancel() const;

  // A copy that also carries value under the key T; it shadows a value of
  // the same type carried before.
  template <typename T>
  Context WithValue(T value) const {
    using Key = std::decay_t<T>;
    Context child = *this;
    child.values_ = std::make_shared<const ValueNode>(
        ValueNode{typeid(Key), std::make_shared<const Key>(std::move(value)), values_});
    return child;
  }

  // The value stored under T, or nullptr. The returned pointer keeps the
  // value alive on its own.
  template <typename T>
  std::shared_ptr<const T> Value() const {
    for (const ValueNode* node = values_.get(); node != nullptr; node = node->next.get()) {
      if (node->type == typeid(T)) return std::static_pointer_cast<const T>(node->value);
    }
    return nullptr;
  }

 private:
  struct ValueNode {
    std::type_index type;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> next;
  };

  std::stop_token stop_;
  // Keeps the link from a parent's token to this context's own stop
  // source registered for as long as any copy of the context lives.
  std::shared_ptr<const void> cancel_state_;
  std::shared_ptr<const ValueNode> values_;
};

// Stops the context it was created with. Copies share the same target;
// usable from any thread.
class Canceller {
 public:
  // Returns true for the call that actually stopped the context.
  bool Cancel() const;

 private:
  friend class Context;
  struct State;
  explicit Canceller(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct CancellableContext {
  Context context;
  Canceller cancel;
};

}  // namespace korvel
