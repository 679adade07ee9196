/*
 * Tests the context, which carries a stop signal and values looked up by type. WithCancel gives a
 * child context with its own canceller, and WithValue gives a new context holding one more value.
 * Stops travel from parent to child and not back, and deriving leaves the original as it was.
 */
#include "core/context.h"

#include <stop_token>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// A type of the test's own, used as the key for the value lookups.
struct ActingIdentity {
  std::string subject;
};

// Without a source there is no stop state at all, so stop_possible() is false. A child still gets
// its own stop, which does not reach back to the parent.
TEST(ContextTest, DefaultContextNeverStops) {
  Context context;
  EXPECT_FALSE(context.Stopped());
  EXPECT_FALSE(context.StopToken().stop_possible());
  auto child = context.WithCancel();
  EXPECT_FALSE(child.context.Stopped());
  EXPECT_TRUE(child.cancel.Cancel());
  EXPECT_TRUE(child.context.Stopped());
  EXPECT_FALSE(context.Stopped());
}

// Copies share the stop state, so a copy made before the stop sees it as well.
TEST(ContextTest, FollowsTheTokenItWasMadeFrom) {
  std::stop_source source;
  Context context(source.get_token());
  Context copy = context;
  EXPECT_FALSE(copy.Stopped());
  source.request_stop();
  EXPECT_TRUE(context.Stopped());
  EXPECT_TRUE(copy.Stopped());
}

TEST(ContextTest, ParentStopReachesEveryDescendant) {
  std::stop_source source;
  Context root(source.get_token());
  auto child = root.WithCancel();
  auto grandchild = child.context.WithCancel();
  EXPECT_FALSE(grandchild.context.Stopped());
  source.request_stop();
  EXPECT_TRUE(child.context.Stopped());
  EXPECT_TRUE(grandchild.context.Stopped());
  // Cancel reports whether this very call caused the stop, so it is false here.
  EXPECT_FALSE(child.cancel.Cancel());  // already stopped through the parent
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  std::stop_source source;
  Context root(source.get_token());
  auto child = root.WithCancel();
  auto grandchild = child.context.WithCancel();
  // The copy acts on the same child as the original, so whichever cancels first gets true and the
  // other false.
  Canceller again = child.cancel;
  EXPECT_TRUE(again.Cancel());
  EXPECT_FALSE(child.cancel.Cancel());  // effective once, shared by copies
  EXPECT_TRUE(child.context.Stopped());
  EXPECT_TRUE(grandchild.context.Stopped());
  EXPECT_FALSE(root.Stopped());
}

// The stop comes before the child exists, so WithCancel has to take over the parent's state and
// not only wait for later stops.
TEST(ContextTest, ChildOfAStoppedParentStartsStopped) {
  std::stop_source source;
  source.request_stop();
  auto child = Context(source.get_token()).WithCancel();
  EXPECT_TRUE(child.context.Stopped());
}

TEST(ContextTest, ChildOutlivesItsParentContext) {
  std::stop_source source;
  // The parent is a local of the lambda and is destroyed on return, so the child's link to the
  // source must not depend on it.
  CancellableContext child = [&] {
    Context parent(source.get_token());
    return parent.WithCancel();
  }();
  source.request_stop();
  EXPECT_TRUE(child.context.Stopped());
}

TEST(ContextTest, ValuesAreKeyedByTypeAndImmutable) {
  Context base;
  EXPECT_FALSE(base.Value<ActingIdentity>());

  // The 42 is stored under int, next to the identity. The agent context replaces only the identity
  // and still finds the number through admin.
  Context admin = base.WithValue(ActingIdentity{"admin-1"}).WithValue(42);
  Context agent = admin.WithValue(ActingIdentity{"agent-7"});

  EXPECT_FALSE(base.Value<ActingIdentity>());  // deriving never changes the original
  auto admin_identity = admin.Value<ActingIdentity>();
  auto agent_identity = agent.Value<ActingIdentity>();
  auto number = agent.Value<int>();
  ASSERT_TRUE(admin_identity && agent_identity && number);
  EXPECT_EQ(admin_identity->subject, "admin-1");
  EXPECT_EQ(agent_identity->subject, "agent-7");  // the newer value shadows
  EXPECT_EQ(*number, 42);
  // A type that was not stored gives an empty pointer, not an error.
  EXPECT_FALSE(agent.Value<std::string>());
}

// The lookup returns a shared pointer, so the value stays alive after the block has destroyed the
// context it came from.
TEST(ContextTest, ValuesTravelWithCancellableChildrenAndOutliveTheContext) {
  std::shared_ptr<const ActingIdentity> held;
  {
    auto child = Context().WithValue(ActingIdentity{"agent-7"}).WithCancel();
    held = child.context.Value<ActingIdentity>();
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(held->subject, "agent-7");
}

}  // namespace
}  // namespace korvel
