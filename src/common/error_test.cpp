/*
 * Pins the exact text of error reports by throwing real errors inside a callable and formatting
 * what report_of catches. The expected strings rely on Linux error numbers and untranslated system
 * messages.
 */
#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zuv {
namespace {

std::string report_of(const std::function<void()>& fail) {
  try {
    fail();
  } catch (const std::exception& error) {
    return format_error_report(error);
  }
  // ADD_FAILURE rather than FAIL, which returns void and so cannot be used in a function returning
  // a string.
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

TEST(ErrorReport, MessageWithoutCauses) {
  EXPECT_EQ(report_of([] { throw Error("package has no physical tile 7"); }),
            "Error: package has no physical tile 7\n");
}

TEST(ErrorReport, ContextAroundOsErrorShowsOneIndentedCause) {
  EXPECT_EQ(report_of([] { throw_os_error_with_context(ENOENT, "read missing.o"); }),
            "Error: read missing.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedAndContinuationLinesAligned) {
  // Mixes both kinds of link: with_context nests middle in outer and inner in middle, while root
  // is the cause given to inner's constructor. Outer is the headline, so numbering starts at 0
  // with middle.
  const auto fail = [] {
    with_context("outer", [] {
      with_context("middle\nsecond line", [] { throw Error("inner", std::make_exception_ptr(Error("root"))); });
    });
  };
  EXPECT_EQ(report_of(fail),
            "Error: outer\n\nCaused by:\n"
            "    0: middle\n"
            "       second line\n"
            "    1: inner\n"
            "    2: root\n");
}

TEST(ErrorReport, SingleMultiLineCauseKeepsFourSpaceIndent) {
  EXPECT_EQ(report_of([] { throw Error("top", std::make_exception_ptr(Error("a\nb"))); }),
            "Error: top\n\nCaused by:\n    a\n    b\n");
}

TEST(OsErrorText, PlatformTextAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace zuv
