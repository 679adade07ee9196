/*
 * Checks how errors gather context and keep their meaning on the way up. Wrap adds a message in
 * front of an existing error, and the condition or errno below stays visible through the layers
 * unless an outer layer sets its own. Result carries either a value or such an error, and Fail and
 * Failf build the failing side.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Text joins the layers from the outermost inwards with ": ", while Message returns the outermost
// layer alone. Cause steps one layer down, so its text is the same chain without the first part.
TEST(ErrorTest, WrapBuildsTheChainText) {
  Error inner("permission denied");
  Error outer = Wrap(Wrap(inner, "open korvel.yaml"), "config store could not be initialized");
  EXPECT_EQ(outer.Text(), "config store could not be initialized: open korvel.yaml: permission denied");
  EXPECT_EQ(outer.Message(), "config store could not be initialized");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "open korvel.yaml: permission denied");
}

// The question is answered from the ENOENT below the wrapping, not from the message. EACCES and an
// error without a code both answer no.
TEST(ErrorTest, NotFoundSurvivesWrapping) {
  Error wrapped = Wrap(Error::FromErrno(ENOENT, "open x"), "load");
  EXPECT_TRUE(wrapped.IsNotFound());
  EXPECT_FALSE(Wrap(Error::FromErrno(EACCES, "open x"), "load").IsNotFound());
  EXPECT_FALSE(Error("plain").IsNotFound());
  EXPECT_EQ(wrapped.Text(), "load: open x: no such file or directory");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // The lambda returns a bare int or the outcome of Failf, and both convert to Result<int>.
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
  Result<> ok = Ok();
  EXPECT_TRUE(ok.has_value());
}

TEST(ErrorTest, ConditionSurvivesWrappingAndTheOuterLayerMayReclassify) {
  Error base("connect refused", ErrorCondition::kUnavailable);
  Error twice = Wrap(Wrap(base, "get key set"), "load identity");
  EXPECT_EQ(twice.Condition(), ErrorCondition::kUnavailable);
  EXPECT_TRUE(twice.Is(ErrorCondition::kUnavailable));
  EXPECT_EQ(twice.Text(), "load identity: get key set: connect refused");

  // Setting a condition on the outer layer changes only the classification; the text stays as Wrap
  // built it.
  Error reclassified = Wrap(base, "fetch").WithCondition(ErrorCondition::kDeadlineExceeded);
  EXPECT_EQ(reclassified.Condition(), ErrorCondition::kDeadlineExceeded);
  EXPECT_EQ(reclassified.Text(), "fetch: connect refused");
  EXPECT_EQ(Error("plain").Condition(), ErrorCondition::kNone);
}

// Each code is wrapped twice before it is asked for its condition, so the mapping has to reach
// through the layers. EIO has no condition of its own and gives kNone.
TEST(ErrorTest, OperatingSystemCodesStandForConditions) {
  struct Case {
    const char* name;
    int errnum;
    ErrorCondition want;
  };
  const Case cases[] = {
      {"missing file", ENOENT, ErrorCondition::kNotFound},  {"refused", ECONNREFUSED, ErrorCondition::kUnavailable},
      {"reset", ECONNRESET, ErrorCondition::kUnavailable},  {"timed out", ETIMEDOUT, ErrorCondition::kDeadlineExceeded},
      {"cancelled", ECANCELED, ErrorCondition::kCancelled}, {"denied", EACCES, ErrorCondition::kForbidden},
      {"exists", EEXIST, ErrorCondition::kConflict},        {"other", EIO, ErrorCondition::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wrap(Wrap(Error::FromErrno(c.errnum, "op"), "a"), "b").Condition(), c.want);
  }
  // A condition set on the way out wins over the code below it.
  Error set = Error("store", ErrorCondition::kUnavailable);
  // ENOENT alone would read as kNotFound, so the result shows which of the two was used.
  EXPECT_EQ(Wrap(Error::FromErrno(ENOENT, "x"), "y").WithCondition(ErrorCondition::kInvalidInput).Condition(),
            ErrorCondition::kInvalidInput);
  EXPECT_EQ(ConditionName(set.Condition()), "unavailable");
}

// With a condition as first argument, Failf still formats what follows, and the text does not
// mention the condition.
TEST(ErrorTest, FailWithConditionMakesAnErrorOfThatCondition) {
  Result<int> r = Failf(ErrorCondition::kNotFound, "job {} not found", 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "job 7 not found");
  EXPECT_TRUE(r.error().Is(ErrorCondition::kNotFound));
  Result<> c = Fail(ErrorCondition::kCancelled, "stopped");
  EXPECT_TRUE(c.error().Is(ErrorCondition::kCancelled));
}

}  // namespace
}  // namespace korvel
