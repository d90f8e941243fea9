// Numbering of texts by content: each distinct text gets the next number
// 0, 1, 2..., and a text is found again by its bytes.
//
// The index holds views, not copies: whoever adds a text says which bytes
// stand for it from then on (a copy of its own, or bytes that outlive the
// index anyway), so a text is kept once however many indexes number it.
// The table is open addressing over the numbers (hash_slots.hpp), and a
// text is hashed once per lookup, whether it is found or added. The texts
// come from files, so the hash is keyed per index (keyed_hash.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash_slots.hpp"
#include "common/keyed_hash.hpp"

namespace zuv {

class TextIndex {
 public:
  // The number of the text; second is true when it is new. A new text is
  // numbered next, as the bytes keep(text) returns, which must equal it and
  // outlive the index; keep may throw to refuse the text, which leaves the
  // index as it was.
  template <class Keep>
  std::pair<std::uint32_t, bool> insert(std::string_view text, Keep&& keep) {
    const HashSlots::Probe probe = slots_.find(hash_(text), [&](std::uint32_t number) { return texts_[number] == text; });
    if (probe.number != HashSlots::kNone) return {probe.number, false};
    const std::string_view kept = keep(text);
    const auto number = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(kept);
    slots_.add(probe, number);
    return {number, true};
  }

  void reserve(std::size_t texts) {
    texts_.reserve(texts);
    slots_.reserve(texts);
  }

  std::size_t size() const { return texts_.size(); }
  std::string_view text(std::uint32_t number) const { return texts_[number]; }

 private:
  KeyedHash hash_;
  std::vector<std::string_view> texts_;  // by number
  HashSlots slots_;
};

}  // namespace zuv
