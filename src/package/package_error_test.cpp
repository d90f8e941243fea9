/*
 * Checks what a reader of a package error sees, by building one through each factory and comparing
 * its kind and the texts along its chain of causes with a table of expected ones.
 */
#include "package/package_error.hpp"

#include <gtest/gtest.h>

namespace zuv::package {
namespace {

TEST(PackageError, DisplayTextsAndCauses) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    // Outermost text first, then the cause's. The Invalid case expects a single entry, since that
    // factory passes a null cause.
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {PackageError::capnp("Message ends prematurely."),
       PackageError::Kind::Capnp,
       {"Cap'n Proto error: Message ends prematurely.", "Message ends prematurely."}},
      {PackageError::io(OsError(2)),
       PackageError::Kind::Io,
       {"I/O error: No such file or directory (os error 2)", "No such file or directory (os error 2)"}},
      {PackageError::utf8(Utf8Error{3, 1}),
       PackageError::Kind::Utf8,
       {"invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
        "invalid utf-8 sequence of 1 bytes from index 3"}},
      {PackageError::utf8(Utf8Error{5, std::nullopt}),
       PackageError::Kind::Utf8,
       {"invalid UTF-8 text: incomplete utf-8 byte sequence from index 5",
        "incomplete utf-8 byte sequence from index 5"}},
      {PackageError::schema_enum(65535),
       PackageError::Kind::SchemaEnum,
       {"unknown schema enum value: Enum value or union discriminant 65535 was not present in the schema.",
        "Enum value or union discriminant 65535 was not present in the schema."}},
      {PackageError::invalid("application has no tiles"),
       PackageError::Kind::Invalid,
       {"invalid package: application has no tiles"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // Comparing whole vectors also catches a cause too many or too few, which a check of the
    // display text alone would miss.
    EXPECT_EQ(error_chain(c.error), c.chain);
  }
}

}  // namespace
}  // namespace zuv::package
