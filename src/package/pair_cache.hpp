// A cache of entries found by a 64-bit hash of their key, two entries per
// hash: the newer first, so two entries in use that fall on the same pair
// both stay, and a third pushes out the older. Nothing is chained, so
// colliding keys (chosen by a file, say) only make lookups miss; a lookup
// costs two comparisons whatever was put in. The table starts small and
// grows fourfold, up to a fixed size, whenever a quarter of it was filled
// since it last grew.
//
// Entry is a plain record with a `hash` field and an `empty()` test; the
// caller compares keys, since only it knows what a key is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuv::package {

template <class Entry>
class PairCache {
 public:
  static constexpr std::size_t kFirstSlots = 256;
  static constexpr std::size_t kMostSlots = std::size_t{1} << 16;

  // The two entries a key with this hash may be in (either may be empty).
  std::array<const Entry*, 2> candidates(std::uint64_t hash) const {
    const std::size_t pair = hash & (slots_.size() - 2);
    return {&slots_[pair], &slots_[pair + 1]};
  }

  void put(Entry entry) {
    place(std::move(entry));
    if (++added_ > slots_.size() / 4 && slots_.size() < kMostSlots) grow();
  }

 private:
  void place(Entry entry) {
    const std::size_t pair = entry.hash & (slots_.size() - 2);
    slots_[pair + 1] = std::move(slots_[pair]);
    slots_[pair] = std::move(entry);
  }

  void grow() {
    std::vector<Entry> old(slots_.size() * 4);
    old.swap(slots_);
    // Older entries first, so each pair keeps its newer one in front.
    for (std::size_t i = old.size(); i-- > 0;) {
      if (!old[i].empty()) place(std::move(old[i]));
    }
    added_ = 0;
  }

  std::vector<Entry> slots_ = std::vector<Entry>(kFirstSlots);
  std::size_t added_ = 0;
};

}  // namespace zuv::package
