// The slots of an open-addressed hash table over numbers 0, 1, 2..., for
// indexes that keep their keys themselves, in number order (list_index.hpp,
// text_index.hpp): a slot is a number and 32 bits of its key's hash, so the
// table costs 8 bytes a slot and a lookup that misses touches one of them
// most of the time.
//
// The slot a key starts from is drawn from those 32 bits alone, so growing
// moves slots without hashing any key again or reading the keys at all.
// Keys come from files, so the hash given must be keyed (keyed_hash.hpp):
// then nobody can choose keys that crowd one run of slots, and a run is
// short whatever the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuv {

class HashSlots {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // What a lookup found: the number of the key, or kNone and the slot
  // where the key goes when it is added.
  struct Probe {
    std::uint32_t number;
    std::uint32_t tag;
    std::size_t slot;
  };

  HashSlots() : slots_(kFirstSlots) {}

  // The number among those added with this hash for which same(number)
  // holds.
  template <class Same>
  Probe find(std::uint64_t hash, const Same& same) const {
    const auto tag = static_cast<std::uint32_t>(hash);
    std::size_t at = home(tag);
    for (; slots_[at].number != kNone; at = next(at)) {
      if (slots_[at].tag == tag && same(slots_[at].number)) return {slots_[at].number, tag, at};
    }
    return {kNone, tag, at};
  }

  // Puts `number` where the last find, which found nothing, left off. No
  // other number may have been added since.
  void add(const Probe& probe, std::uint32_t number) {
    slots_[probe.slot] = {probe.tag, number};
    if (++used_ * 2 > slots_.size()) rehash(slots_.size() * 2);
  }

  // Room for `numbers` numbers without growing.
  void reserve(std::size_t numbers) {
    std::size_t count = slots_.size();
    while (count < 2 * numbers) count *= 2;
    if (count != slots_.size()) rehash(count);
  }

  std::size_t size() const { return used_; }

 private:
  static constexpr std::size_t kFirstSlots = 16;
  static constexpr unsigned kFirstShift = 64 - 4;

  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t number = kNone;
  };

  // The tag spread over the table by a multiplicative hash, its top bits.
  std::size_t home(std::uint32_t tag) const {
    return static_cast<std::size_t>((std::uint64_t{tag} * 0x9E3779B97F4A7C15u) >> shift_);
  }
  std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  // `count` slots, a power of two, filled from the old ones: each number
  // moves a bounded number of times over the table's life, about twice on
  // average.
  void rehash(std::size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t c = count; c > 1; c /= 2) --shift_;
    for (const Slot& slot : old) {
      if (slot.number == kNone) continue;
      std::size_t at = home(slot.tag);
      while (slots_[at].number != kNone) at = next(at);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half in use
  unsigned shift_ = kFirstShift;
  std::size_t used_ = 0;
};

}  // namespace zuv
