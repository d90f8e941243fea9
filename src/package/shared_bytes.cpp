// SharedBytes: a byte string that owns a share of its block (the block goes
// when its last share does).
#include "package/shared_bytes.hpp"

#include <cstring>

namespace zuv::package {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = std::span<const std::uint8_t>(*owned);
  owner_ = std::move(owned);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace zuv::package
