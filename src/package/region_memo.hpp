// A cache of the steps a profile reader has decoded, found again by the
// bytes they were decoded from (profile_read.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "package/pair_cache.hpp"
#include "package/profile_sources.hpp"

namespace zuv::package::profile_read {

// Steps met before at other places, found again by their bytes: the bytes
// from a step's struct to where the next step starts, which is where a
// writer that puts each step's texts and lists right after it (as the
// library's builder does) has put them. A region is only remembered when
// everything its step was read from lies inside it and was reached by near
// pointers, which are relative to where they sit: a region with the same
// bytes (and a step pointer with the same sections) then reads as the same
// step wherever it is.
//
// A region is compared first with the one that followed the previous one
// last time, since tiles run their plans in the same order every time round;
// only when that guess fails is it hashed and looked up. The copies of
// remembered regions lie together, so comparisons read a few hot kilobytes.
// It is a cache: at most kMostEntries regions and a byte budget, two entries
// per hash, so regions whose hashes collide only miss, and a miss only costs
// the decoding the memo would have saved.
class RegionMemo {
 public:
  static constexpr std::uint64_t kMaxWords = 64;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  explicit RegionMemo(std::uint64_t message_bytes) : byte_budget_(2 * message_bytes) {}

  std::uint32_t find(const unsigned char* bytes, std::uint64_t words, std::uint32_t sections) {
    if (last_ != kNone) {
      std::array<std::uint32_t, kGuesses>& next = entries_[last_].next;
      for (std::size_t i = 0; i < kGuesses && next[i] != kNone; ++i) {
        const std::uint32_t guess = next[i];
        if (!same(entries_[guess], bytes, words, sections)) continue;
        std::rotate(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(i),
                    next.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return found(guess);
      }
    }
    const std::uint64_t hash = hash_of(bytes, words, sections);
    for (const Slot* slot : slots_.candidates(hash)) {
      if (!slot->empty() && slot->hash == hash && same(entries_[slot->entry], bytes, words, sections)) {
        follows(slot->entry);
        return found(slot->entry);
      }
    }
    return kNone;
  }

  void remember(const unsigned char* bytes, std::uint64_t words, std::uint32_t sections, std::uint32_t step) {
    const std::uint64_t size = words * kWordBytes;
    if (entries_.size() == kMostEntries || size > byte_budget_) {
      last_ = kNone;
      return;
    }
    byte_budget_ -= size;
    const auto entry = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back({copy(bytes, size), words, sections, {kNone, kNone, kNone, kNone}, step});
    slots_.put({hash_of(bytes, words, sections), entry});
    follows(entry);
    last_ = entry;
  }

  // The next step does not follow a remembered one.
  void forget_last() { last_ = kNone; }

 private:
  static constexpr std::size_t kMostEntries = std::size_t{1} << 16;
  // A step may be followed by a few others in turn (tiles of a few kinds
  // exchange differently); each is tried before hashing.
  static constexpr std::size_t kGuesses = 4;
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 19;

  struct Entry {
    const unsigned char* bytes;  // the copy
    std::uint64_t words;
    std::uint32_t sections;
    std::array<std::uint32_t, kGuesses> next;  // entries that followed this one, the latest first
    std::uint32_t step;
  };
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t entry = kNone;
    bool empty() const { return entry == kNone; }
  };

  static bool same(const Entry& entry, const unsigned char* bytes, std::uint64_t words, std::uint32_t sections) {
    if (entry.sections != sections || entry.words != words) return false;
    // Regions are a few words long: comparing words inline beats a call.
    std::uint64_t differ = 0;
    for (std::uint64_t i = 0; i < words; ++i)
      differ |= load64(entry.bytes + i * kWordBytes) ^ load64(bytes + i * kWordBytes);
    return differ == 0;
  }

  void follows(std::uint32_t entry) {
    if (last_ == kNone) return;
    std::array<std::uint32_t, kGuesses>& next = entries_[last_].next;
    const auto at = std::find(next.begin(), next.end() - 1, entry);
    std::rotate(next.begin(), at, at + 1);
    next[0] = entry;
  }

  std::uint32_t found(std::uint32_t entry) {
    last_ = entry;
    return entries_[entry].step;
  }

  const unsigned char* copy(const unsigned char* bytes, std::uint64_t size) {
    if (chunks_.empty() || chunk_used_ + size > kChunkBytes) {
      chunks_.push_back(std::make_unique<unsigned char[]>(kChunkBytes));
      chunk_used_ = 0;
    }
    unsigned char* at = chunks_.back().get() + chunk_used_;
    std::memcpy(at, bytes, size);
    chunk_used_ += size;
    return at;
  }

  // Four lanes, so the multiplications of neighbouring words overlap.
  static std::uint64_t hash_of(const unsigned char* bytes, std::uint64_t words, std::uint32_t sections) {
    constexpr std::uint64_t kMultiplier = 0xBF58476D1CE4E5B9u;
    std::uint64_t lanes[4] = {sections, 0x9E3779B97F4A7C15u, 0x94D049BB133111EBu, 0xD6E8FEB86659FD93u};
    for (std::uint64_t i = 0; i < words; ++i) {
      std::uint64_t& lane = lanes[i % 4];
      lane = (lane ^ load64(bytes + i * kWordBytes)) * kMultiplier;
      lane ^= lane >> 31;
    }
    return (lanes[0] ^ lanes[1] * 3 ^ lanes[2] * 5 ^ lanes[3] * 7) * kMultiplier;
  }

  std::uint64_t byte_budget_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<unsigned char[]>> chunks_;
  std::size_t chunk_used_ = 0;
  std::uint32_t last_ = kNone;
  PairCache<Slot> slots_;
};

}  // namespace zuv::package::profile_read
