/*
 * Builds a table of errors covering every kind and compares each one's kind, full message and
 * cause chain. In the chain the driver's own message comes first and a wrapped error second.
 */
#include "driver/driver_error.hpp"

#include <gtest/gtest.h>

namespace zuv::driver {
namespace {

// Each kind's display text, and the error it wraps as the cause.
TEST(DriverError, DisplaysEachKindWithItsCause) {
  const Error inner("tile 3 has no image");
  const struct {
    DriverError error;
    DriverError::Kind kind;
    const char* message;
    // Null marks an error built without a cause, whose chain holds just its own message.
    const char* cause;
  } cases[] = {
      {DriverError::io("open ZUV device", 2), DriverError::Kind::Io,
       "open ZUV device: No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {DriverError::invalid("NUL in path"), DriverError::Kind::Invalid, "invalid device data: NUL in path", nullptr},
      {DriverError::timeout("hardware autoloader"), DriverError::Kind::Timeout, "device timeout: hardware autoloader",
       nullptr},
      {DriverError::package(inner), DriverError::Kind::Package, "package error: tile 3 has no image",
       "tile 3 has no image"},
      {DriverError::elf(inner), DriverError::Kind::Elf, "ELF error: tile 3 has no image", "tile 3 has no image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    const std::vector<std::string> chain = error_chain(c.error);
    // This has to stop the test on a mismatch, because chain[1] is read next and would be out of
    // range in a one-entry chain.
    ASSERT_EQ(chain.size(), c.cause ? 2u : 1u) << c.message;
    if (c.cause) {
      EXPECT_EQ(chain[1], c.cause);
    }
  }
}

}  // namespace
}  // namespace zuv::driver
