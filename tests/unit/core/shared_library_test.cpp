/*
 * Checks binding C functions from a shared library at run time. A symbol list expands into a
 * struct of function pointers, BindAll fills them from a SharedLibrary, and Failure is asked
 * afterwards what went wrong.
 */
#include "core/shared_library.h"

#include <cstring>

#include <gtest/gtest.h>

// Declared only: the C library never defines it, so binding it must fail.
extern "C" int korvel_test_symbol_nobody_defines(void);

namespace korvel {
namespace {

// The list takes a macro X and applies it to each name, so the names are written once.
#define KORVEL_TEST_LIBC_SYMBOLS(X) X(strlen) X(strcmp)
KORVEL_LIBRARY_API(LibcApi, KORVEL_TEST_LIBC_SYMBOLS);

// The absent symbol stands between two real ones, so a non-null strcmp proves that binding went on
// after the miss.
#define KORVEL_TEST_ABSENT_SYMBOLS(X) X(strlen) X(korvel_test_symbol_nobody_defines) X(strcmp)
KORVEL_LIBRARY_API(AbsentApi, KORVEL_TEST_ABSENT_SYMBOLS);

TEST(SharedLibraryTest, BindsEveryListedSymbol) {
  LibcApi api;
  SharedLibrary library("libc.so.6");
  api.BindAll(library);
  EXPECT_FALSE(library.Failure().has_value());
  ASSERT_NE(api.strlen, nullptr);
  ASSERT_NE(api.strcmp, nullptr);
  EXPECT_EQ(api.strlen("four"), 4u);
  EXPECT_EQ(api.strcmp("a", "a"), 0);
}

TEST(SharedLibraryTest, NamesTheFirstMissingSymbolAndBindsTheRest) {
  AbsentApi api;
  SharedLibrary library("libc.so.6");
  api.BindAll(library);
  auto failure = library.Failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Text(), "load libc.so.6: symbol korvel_test_symbol_nobody_defines is missing");
  EXPECT_EQ(api.korvel_test_symbol_nobody_defines, nullptr);
  EXPECT_NE(api.strcmp, nullptr);
}

TEST(SharedLibraryTest, ALibraryThatDoesNotLoadBindsNothing) {
  LibcApi api;
  SharedLibrary library("libkorvel-absent.so.0");
  api.BindAll(library);
  auto failure = library.Failure();
  ASSERT_TRUE(failure.has_value());
  // Only the prefix is compared, because the reason after it is not fixed by this test.
  EXPECT_TRUE(failure->Text().starts_with("load libkorvel-absent.so.0: ")) << failure->Text();
  // The pointer stays null, so a caller can test it before use.
  EXPECT_EQ(api.strlen, nullptr);
}

}  // namespace
}  // namespace korvel
