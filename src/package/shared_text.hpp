// Immutable texts that many model objects share.
//
// A profile repeats the same few step texts (operations, kernels, metadata
// names and values) on every tile and every step; three million samples would
// otherwise hold ten million small heap strings, and making them would cost
// more than reading the file. A SharedText owns its bytes like a string, but a
// copy shares them and nothing can change them, so the model stays owned and
// independent of the file. The empty text holds no memory.
//
// TextInterner hands out one SharedText per distinct text as a reader meets
// them. It is a cache, not a set: each text has one slot chosen by its hash,
// and a text that finds its slot taken by another simply gets its own copy.
// However the texts of a file collide, a lookup costs one hash and one
// comparison, so the worst a hostile file can do is to make every text a
// fresh copy, which is what reading without interning costs anyway.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::package {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text);  // NOLINT: implicit, a text is a text
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit, read-only view
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return text_ ? text_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  // True when both hold the very same bytes (not just equal ones): a cheap
  // first test for callers that remember texts they have seen.
  bool shares_with(const SharedText& other) const noexcept { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.text_ == b.text_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  std::shared_ptr<const std::string> text_;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

class TextInterner {
 public:
  TextInterner();

  // A text equal to `text`, sharing the bytes of an earlier equal text when
  // the cache still holds one. Otherwise before_copy(text) runs first (it
  // may throw to refuse the text) and a new copy is made and remembered.
  template <class F>
  SharedText intern(std::string_view text, F&& before_copy) {
    if (text.empty()) return {};
    const std::size_t hash = hash_of(text);
    Slot& slot = slots_[hash & (slots_.size() - 1)];
    if (slot.hash == hash && slot.text.view() == text) return slot.text;
    before_copy(text);
    SharedText copy(text);
    slot = {hash, copy};
    if (++copies_ > slots_.size() / 2) grow();
    return copy;
  }

 private:
  static std::size_t hash_of(std::string_view text) noexcept;
  // More slots, up to a fixed number, for a reader that meets many texts;
  // small messages keep a small table.
  void grow();
  std::size_t copies_ = 0;

  struct Slot {
    std::size_t hash = 0;
    SharedText text;
  };
  std::vector<Slot> slots_;
};

}  // namespace zuv::package

template <>
struct fmt::formatter<zuv::package::SharedText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zuv::package::SharedText& text, Context& context) const {
    return fmt::formatter<std::string_view>::format(text.view(), context);
  }
};
