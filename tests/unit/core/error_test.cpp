#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ErrorTest, WrapBuildsTheChainText) {
  Error inner("permission denied");
  Error outer = Wrap(Wrap(inner, "open korvel.yaml"), "config store could not be initialized");
  EXPECT_EQ(outer.Text(), "config store could not be initialized: open korvel.yaml: permission denied");
  EXPECT_EQ(outer.Message(), "config store could not be initialized");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "open korvel.yaml: permission denied");
}

TEST(ErrorTest, NotFoundSurvivesWrapping) {
  Error wrapped = Wrap(Error::FromErrno(ENOENT, "open x"), "load");
  EXPECT_TRUE(wrapped.IsNotFound());
  EXPECT_FALSE(Wrap(Error::FromErrno(EACCES, "open x"), "load").IsNotFound());
  EXPECT_FALSE(Error("plain").IsNotFound());
  EXPECT_EQ(wrapped.Text(), "load: open x: No such file or directory");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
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

}  // namespace
}  // namespace korvel
