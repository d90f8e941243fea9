// What the model of one message may take from memory: shared by the package
// reader (wire_read.hpp) and the profile reader (profile_read.cpp).
#pragma once

#include <cstdint>

namespace zuv::package {

// The memory the model of one message may take: three times the message
// plus 64 MiB. Honest packages need at most about three times their size (a
// binding or a step is two to three times its wire struct); the message block
// itself adds one more, which keeps a whole read within four times the file
// plus a constant.
class ModelBudget {
 public:
  static constexpr std::uint64_t kMessageMultiple = 3;
  static constexpr std::uint64_t kAllowanceBytes = std::uint64_t{64} << 20;

  explicit ModelBudget(std::uint64_t message_bytes);

  // Takes count * element_bytes from the budget; throws PackageError Capnp
  // when they are not left.
  void charge(std::uint64_t count, std::uint64_t element_bytes);

 private:
  std::uint64_t message_bytes_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

}  // namespace zuv::package
