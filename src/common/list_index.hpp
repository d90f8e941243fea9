// Numbering of lists of 32-bit words by content: each distinct list gets
// the next number 0, 1, 2..., and a list is found again by its words.
//
// Profiles can hold a million lists that are all different (a metadata list
// per tile and iteration), so a list costs its words and a few more, not a
// heap vector and a hash node of its own: the lists lie one after another
// in one array, and the table is open addressing over their numbers
// (hash_slots.hpp). The lists come from files, so the hash is keyed per
// index (keyed_hash.hpp): nobody can choose lists that crowd one run of
// slots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/hash_slots.hpp"
#include "common/keyed_hash.hpp"

namespace zuv {

class ListIndex {
 public:
  static constexpr std::uint32_t kNone = HashSlots::kNone;
  static constexpr std::size_t kNoLead = static_cast<std::size_t>(-1);

  // With a lead, word `lead` of the lists is a number of another numbering
  // that they meet in order, as a step meets its metadata list: the first
  // list with each such number is kept beside the number instead of in the
  // table, so that a list whose part is new costs no lookup at all, and any
  // other list one more comparison.
  explicit ListIndex(std::size_t lead = kNoLead) : lead_(lead) {}

  // The number of the list, numbering it next when it is new; second is
  // true then.
  std::pair<std::uint32_t, bool> insert(std::span<const std::uint32_t> list) {
    const bool led = lead_ < list.size();
    const std::uint32_t part = led ? list[lead_] : 0;
    if (led && part < firsts_.size() && equal(this->list(firsts_[part]), list)) return {firsts_[part], false};
    if (led && part == firsts_.size() && part >= tabled_end_) {
      // No list with this part has been met.
      firsts_.push_back(append(list));
      return {firsts_.back(), true};
    }
    const HashSlots::Probe probe =
        slots_.find(hash_(list), [&](std::uint32_t number) { return equal(this->list(number), list); });
    if (probe.number != kNone) return {probe.number, false};
    const std::uint32_t number = append(list);
    if (led && part == firsts_.size()) {
      firsts_.push_back(number);
    } else {
      // Beyond the parts met in order: later lists with this part look in
      // the table too.
      if (led && part > firsts_.size()) tabled_end_ = std::max<std::uint64_t>(tabled_end_, std::uint64_t{part} + 1);
      slots_.add(probe, number);
    }
    return {number, true};
  }

  // Room for `lists` lists without growing, for a caller that knows.
  // With a lead, the table is left to grow: most lists may never need it.
  void reserve(std::size_t lists) {
    ends_.reserve(lists);
    if (lead_ == kNoLead) {
      slots_.reserve(lists);
    } else {
      firsts_.reserve(lists);
    }
  }

  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint32_t> list(std::uint32_t number) const {
    const std::size_t begin = number == 0 ? 0 : ends_[number - 1];
    return {words_.data() + begin, ends_[number] - begin};
  }

 private:
  std::uint32_t append(std::span<const std::uint32_t> list) {
    const auto number = static_cast<std::uint32_t>(size());
    words_.insert(words_.end(), list.begin(), list.end());
    ends_.push_back(words_.size());
    return number;
  }

  static bool equal(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  KeyedHash hash_;
  std::vector<std::uint32_t> words_;  // every list, one after another
  std::vector<std::size_t> ends_;     // by number, where its list ends in words_
  HashSlots slots_;
  std::size_t lead_;
  std::vector<std::uint32_t> firsts_;  // by part, the first list with it
  std::uint64_t tabled_end_ = 0;       // parts from here on were never tabled beyond firsts_
};

}  // namespace zuv
