#include "package/shared_text.hpp"

#include <functional>
#include <ostream>

namespace zuv::package {
namespace {

// Enough slots for every distinct text of a large profile (a few thousand
// operations and metadata values) to keep its own most of the time.
constexpr std::size_t kMostSlots = std::size_t{1} << 16;
constexpr std::size_t kFirstSlots = 64;

}  // namespace

SharedText::SharedText(std::string_view text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(text);
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
  return out << text.view();
}

TextInterner::TextInterner() : slots_(kFirstSlots) {}

void TextInterner::grow() {
  if (slots_.size() >= kMostSlots) return;
  std::vector<Slot> old(slots_.size() * 4);
  old.swap(slots_);
  for (Slot& slot : old) {
    if (!slot.text.empty()) slots_[slot.hash & (slots_.size() - 1)] = std::move(slot);
  }
  copies_ = 0;
}

std::size_t TextInterner::hash_of(std::string_view text) noexcept {
  return std::hash<std::string_view>{}(text);
}

}  // namespace zuv::package
