// Numbering of lists of 32-bit words by content: each distinct list gets
// the next number 0, 1, 2..., and a list is found again by its words.
//
// Profiles can hold a million lists that are all different (a metadata list
// per tile and iteration), so a list costs its words and a few more, not a
// heap vector and a hash node of its own: the lists lie one after another
// in one array, and the table is open addressing over their numbers with a
// part of each hash beside the number, so a lookup that misses touches one
// slot. The lists come from files, so the hash is keyed per index
// (keyed_hash.hpp): nobody can choose lists that crowd one run of slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/keyed_hash.hpp"

namespace zuv {

class ListIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  ListIndex() : slots_(kFirstSlots) {}

  // The number of the list, numbering it next when it is new; second is
  // true then.
  std::pair<std::uint32_t, bool> insert(std::span<const std::uint32_t> list) {
    const std::size_t hash = hash_(list);
    const auto tag = static_cast<std::uint32_t>(hash);
    std::size_t at = home(hash);
    for (; slots_[at].number != kNone; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at].tag == tag && equal(this->list(slots_[at].number), list)) return {slots_[at].number, false};
    }
    const auto number = static_cast<std::uint32_t>(size());
    slots_[at] = {tag, number};
    words_.insert(words_.end(), list.begin(), list.end());
    ends_.push_back(words_.size());
    if (size() * 2 > slots_.size()) grow();
    return {number, true};
  }

  // Room for `lists` lists without growing, for a caller that knows.
  void reserve(std::size_t lists) {
    ends_.reserve(lists);
    std::size_t slots = slots_.size();
    while (slots < 2 * lists) slots *= 2;
    if (slots != slots_.size()) rehash(slots);
  }

  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint32_t> list(std::uint32_t number) const {
    const std::size_t begin = number == 0 ? 0 : ends_[number - 1];
    return {words_.data() + begin, ends_[number] - begin};
  }

 private:
  static constexpr std::size_t kFirstSlots = 16;

  struct Slot {
    std::uint32_t tag = 0;  // the hash's low bits, a first test before the words
    std::uint32_t number = kNone;
  };

  static bool equal(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // The hash's high bits pick the slot, its low bits are the tag.
  std::size_t home(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15u) >> 32) &
           (slots_.size() - 1);
  }

  // Twice the slots, the lists hashed again: each list is hashed a bounded
  // number of times over the index's life, about twice on average.
  void grow() { rehash(slots_.size() * 2); }

  void rehash(std::size_t slots) {
    slots_.assign(slots, Slot{});
    for (std::uint32_t number = 0; number < size(); ++number) {
      const std::size_t hash = hash_(list(number));
      std::size_t at = home(hash);
      while (slots_[at].number != kNone) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {static_cast<std::uint32_t>(hash), number};
    }
  }

  KeyedHash hash_;
  std::vector<std::uint32_t> words_;  // every list, one after another
  std::vector<std::size_t> ends_;     // by number, where its list ends in words_
  std::vector<Slot> slots_;           // a power of two, at most half in use
};

}  // namespace zuv
