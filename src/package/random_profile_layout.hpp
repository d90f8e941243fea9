// Test helper: a profile report written as a Cap'n Proto message laid out
// at random, for holding the profile readers to any valid layout; and as
// our own writer lays it out.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/file_descriptor.hpp"
#include "package/handmade_message.hpp"
#include "package/profile_file.hpp"
#include "package/profile_report.hpp"
#include "package/profile_wire.hpp"

namespace zuv::package::testing {

// What our writer puts in a file, with segments of at most that many words.
inline std::string written_profile(const ProfileReport& report,
                                   std::uint64_t max_segment_words = wire::kMaxSegmentWords) {
  FileDescriptor file(::memfd_create("profile", MFD_CLOEXEC));
  FileDescriptor reader(::dup(file.get()));
  write_profile(report, std::move(file), max_segment_words);
  std::string bytes;
  char buffer[4096];
  ::lseek(reader.get(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// Step fields at their wire offsets: 3 data words, 4 pointers.
inline void write_step(const StructAt& step, std::uint32_t local_index, std::uint32_t phase, std::uint32_t epoch,
                       std::uint16_t kind, std::uint32_t event_cycles) {
  step.u32(0, local_index);
  step.u32(4, phase);
  step.u32(8, epoch);
  step.u16(12, kind);
  step.u32(16, event_cycles);
}

// Writes a report as a message laid out at random: objects spread over a
// few segments and reached through near, far and double-far pointers; steps
// shared by their samples or copied for each; texts and lists shared or
// not; structs larger than the schema's; shared steps before or after the
// tiles. Every such message is valid and must read as the report.
class RandomLayout {
 public:
  RandomLayout(const ProfileReport& report, std::uint32_t seed)
      : report_(report), random_(seed), segments_(1 + random_() % 3), message_(segments_) {
    share_steps_ = random_() % 2 == 0;
    share_texts_ = random_() % 2 == 0;
    share_lists_ = random_() % 2 == 0;
  }

  std::string bytes() {
    const StructAt root = message_.root(2, 1);
    root.u32(0, 5);
    root.u64(8, report_.clock_hz);
    const bool steps_first = random_() % 2 == 0;
    if (share_steps_ && steps_first) {
      for (std::uint32_t s = 0; s < report_.steps.size(); ++s) shared_step(s);
    }
    const std::vector<StructAt> tiles =
        list_of_structs(root.pointer(0), static_cast<std::uint32_t>(report_.tiles.size()), 1, 1);
    for (std::size_t t = 0; t < report_.tiles.size(); ++t) {
      const TileProfile& tile = report_.tiles[t];
      tiles[t].u32(0, tile.physical_tile);
      // Now and then samples larger than a reader takes in one go.
      const std::uint16_t data_words = random_() % 4 == 0 ? 12 : 1 + random_() % 2;
      const std::uint16_t pointers = random_() % 4 == 0 ? 6 : 1 + random_() % 2;
      const std::vector<StructAt> samples =
          list_of_structs(tiles[t].pointer(0), static_cast<std::uint32_t>(tile.samples.size()), data_words, pointers);
      for (std::size_t s = 0; s < tile.samples.size(); ++s) {
        const CycleSample& sample = tile.samples[s];
        samples[s].u32(0, sample.start_cycle);
        samples[s].u32(4, sample.end_cycle);
        const Placed step = share_steps_ ? shared_step(sample.step) : step_copy(sample.step);
        link(samples[s].pointer(0), step.at, struct_word(step.data_words, step.pointers));
      }
    }
    return message_.bytes();
  }

 private:
  struct Placed {
    Where at;
    std::uint16_t data_words;
    std::uint16_t pointers;
  };

  std::uint32_t any_segment() { return static_cast<std::uint32_t>(random_() % segments_); }

  static std::uint64_t struct_word(std::uint16_t data_words, std::uint16_t pointers) {
    return wire::struct_pointer(0, data_words, pointers);
  }

  // Points `pointer` at `target`, whose pointer word (kind and sizes, no
  // offset yet) is `word`: a near pointer within a segment, and across
  // segments a far pointer, single or double.
  void link(Where pointer, Where target, std::uint64_t word) {
    if (pointer.segment == target.segment && random_() % 4 != 0) {
      message_.word(pointer) = with_offset(word, pointer, target);
      return;
    }
    if (random_() % 2 == 0) {
      const Where pad = message_.far_pointer(pointer, target.segment);
      message_.word(pad) = with_offset(word, pad, target);
      return;
    }
    const std::uint32_t segment = any_segment();
    const Where pad = message_.allocate(segment, 2);
    message_.word(pointer) = 2 | 4 | std::uint64_t{pad.word} << 3 | std::uint64_t{segment} << 32;
    message_.word(pad) = wire::far_pointer(target.segment, target.word);
    message_.word(pad + 1) = word;  // the tag: kind and sizes, no offset
  }

  static std::uint64_t with_offset(std::uint64_t word, Where pointer, Where target) {
    const std::int64_t offset = static_cast<std::int64_t>(target.word) - pointer.word - 1;
    return (word & ~std::uint64_t{0xFFFFFFFC}) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2);
  }

  // A composite list at `pointer`, somewhere; returns its elements.
  std::vector<StructAt> list_of_structs(Where pointer, std::uint32_t count, std::uint16_t data_words,
                                        std::uint16_t pointers) {
    const std::uint32_t words = count * (data_words + pointers);
    const Where tag = message_.allocate(any_segment(), 1 + words);
    message_.word(tag) = wire::list_tag(count, data_words, pointers);
    link(pointer, tag, wire::list_pointer(0, wire::ElementSize::Composite, words));
    std::vector<StructAt> elements;
    for (std::uint32_t i = 0; i < count; ++i) {
      elements.push_back({&message_, tag + 1 + i * (data_words + pointers), data_words, pointers});
    }
    return elements;
  }

  void text(Where pointer, const SharedText& value) {
    if (value.empty() && random_() % 2 == 0) return;  // null; otherwise a text of just its NUL
    const std::string key(value.view());
    if (share_texts_) {
      if (const auto found = texts_.find(key); found != texts_.end()) {
        link(pointer, found->second, wire::list_pointer(0, wire::ElementSize::Byte, value.size() + 1));
        return;
      }
    }
    const Where at = message_.allocate(any_segment(), static_cast<std::uint32_t>(value.size() / 8 + 1));
    if (!value.empty()) message_.put_bytes(at, 0, value.data(), value.size());
    link(pointer, at, wire::list_pointer(0, wire::ElementSize::Byte, value.size() + 1));
    texts_.emplace(key, at);
  }

  Placed step_copy(std::uint32_t id) {
    const ProfileStep& step = report_.steps[id];
    const std::uint16_t data_words = 3 + random_() % 2;
    const std::uint16_t pointers = 4 + random_() % 2;
    const StructAt wire{&message_, message_.allocate(any_segment(), data_words + pointers), data_words, pointers};
    write_step(wire, step.local_index, step.phase, step.epoch, static_cast<std::uint16_t>(step.kind),
               step.exchange_event_cycles);
    text(wire.pointer(0), step.operation);
    text(wire.pointer(1), step.kernel);
    if (!step.metadata.empty()) {
      const auto found = share_lists_ ? metadata_.find(id) : metadata_.end();
      if (found != metadata_.end()) {
        link(wire.pointer(2), found->second.first, found->second.second);
      } else {
        const auto entries = list_of_structs(wire.pointer(2), static_cast<std::uint32_t>(step.metadata.size()), 0, 2);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          text(entries[i].pointer(0), step.metadata[i].name);
          text(entries[i].pointer(1), step.metadata[i].value);
        }
        metadata_.emplace(id, std::pair(Where{entries[0].data.segment, entries[0].data.word - 1},
                                        wire::list_pointer(0, wire::ElementSize::Composite,
                                                           2 * static_cast<std::uint32_t>(entries.size()))));
      }
    }
    if (!step.exchange_activities.empty()) {
      const auto activities =
          list_of_structs(wire.pointer(3), static_cast<std::uint32_t>(step.exchange_activities.size()), 2, 0);
      for (std::size_t i = 0; i < activities.size(); ++i) {
        activities[i].u16(0, static_cast<std::uint16_t>(step.exchange_activities[i].kind));
        activities[i].u32(4, step.exchange_activities[i].start_cycle);
        activities[i].u32(8, step.exchange_activities[i].end_cycle);
      }
    }
    return {wire.data, data_words, pointers};
  }

  Placed shared_step(std::uint32_t id) {
    if (const auto found = steps_.find(id); found != steps_.end()) return found->second;
    return steps_.emplace(id, step_copy(id)).first->second;
  }

  const ProfileReport& report_;
  std::mt19937 random_;
  std::uint32_t segments_;
  HandmadeMessage message_;
  bool share_steps_ = false;
  bool share_texts_ = false;
  bool share_lists_ = false;
  std::map<std::uint32_t, Placed> steps_;
  std::map<std::string, Where> texts_;
  std::map<std::uint32_t, std::pair<Where, std::uint64_t>> metadata_;  // the tag and its pointer word
};

}  // namespace zuv::package::testing
