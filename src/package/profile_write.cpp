// Writing a profile file from the compact model.
//
// The message is encoded here word by word and written through one buffer
// of a few megabytes, never built whole in memory: the library's builder
// would hold the whole message (and its every step once per sample) before
// the first byte reached the file. What is written is an ordinary message
// of the profile schema, as the library would lay it out, except that each
// distinct step is written once and every sample that names it points at
// that one copy:
//
//   segment 0:  root pointer, profile struct, tiles list
//               then tile by tile, while they fit:
//   tile block: (a landing pad, in later segments)
//               the samples list, then the steps first named by its samples
//               in this segment, in the order they are first named, each
//               the way the builder writes one (struct, operation, kernel,
//               metadata list and its texts, activity list)
//
// A tile block that no longer fits the current segment starts a new one,
// which repeats the steps its samples name, so that every step pointer is a
// near pointer; the tile's entry reaches the block through a far pointer to
// its landing pad. Everything is laid out front to back, as the streaming
// reader wants it. Sizes are worked out in a first pass over the samples, so
// the segment table can go first.
#include <endian.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "package/package_error.hpp"
#include "package/profile_file.hpp"
#include "package/profile_wire.hpp"

namespace zuv::package {
namespace {

using wire::ElementSize;
using wire::kWordBytes;

constexpr std::uint64_t kMaxListElements = (std::uint64_t{1} << 29) - 1;
// The sections of the structs, as the schema fixes them.
constexpr std::uint16_t kStepDataWords = 3, kStepPointers = 4;
constexpr std::uint16_t kSampleWords = 2;
constexpr std::uint64_t kHeaderWords = 1 + 3 + 1;  // root pointer, profile struct, tiles list tag
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

// Words of a text with its NUL; the empty text is a null pointer and takes none.
std::uint64_t text_words(std::string_view text) {
  return text.empty() ? 0 : (text.size() + 1 + kWordBytes - 1) / kWordBytes;
}

// A list of this many elements, or the refusal a builder would give when the
// format cannot hold that many.
std::uint32_t list_count(std::size_t count) {
  if (count > kMaxListElements) {
    throw PackageError::capnp(fmt::format("a list of {} elements is more than a message can hold", count));
  }
  return static_cast<std::uint32_t>(count);
}

// One step as the builder would write it, with every pointer relative to
// the words themselves, so that the same words serve wherever they are put.
std::vector<std::uint64_t> encode_step(const ProfileStep& step) {
  std::vector<std::uint64_t> words(kStepDataWords + kStepPointers, 0);
  words[0] = std::uint64_t{step.local_index} | std::uint64_t{step.phase} << 32;
  words[1] = std::uint64_t{step.epoch} | std::uint64_t{static_cast<std::uint16_t>(step.kind)} << 32;
  words[2] = step.exchange_event_cycles;
  const auto offset_from = [&](std::size_t pointer) {
    return static_cast<std::int64_t>(words.size()) - static_cast<std::int64_t>(pointer) - 1;
  };
  const auto text = [&](std::size_t pointer, std::string_view text) {
    if (text.empty()) return;
    words[pointer] = wire::list_pointer(offset_from(pointer), ElementSize::Byte, list_count(text.size() + 1));
    const std::size_t at = words.size();
    words.resize(at + text_words(text), 0);
    std::memcpy(words.data() + at, text.data(), text.size());
  };
  text(3, step.operation);
  text(4, step.kernel);
  if (!step.metadata.empty()) {
    const std::uint32_t count = list_count(step.metadata.size());
    words[5] = wire::list_pointer(offset_from(5), ElementSize::Composite, list_count(2 * std::uint64_t{count}));
    words.push_back(wire::list_tag(count, 0, 2));
    const std::size_t first = words.size();
    words.resize(first + 2 * std::size_t{count}, 0);
    for (std::size_t i = 0; i < count; ++i) {
      text(first + 2 * i, step.metadata[i].name);
      text(first + 2 * i + 1, step.metadata[i].value);
    }
  }
  if (!step.exchange_activities.empty()) {
    const std::uint32_t count = list_count(step.exchange_activities.size());
    words[6] = wire::list_pointer(offset_from(6), ElementSize::Composite, list_count(2 * std::uint64_t{count}));
    words.push_back(wire::list_tag(count, 2, 0));
    for (const ProfileExchangeActivity& activity : step.exchange_activities) {
      words.push_back(std::uint64_t{static_cast<std::uint16_t>(activity.kind)} | std::uint64_t{activity.start_cycle}
                                                                                     << 32);
      words.push_back(activity.end_cycle);
    }
  }
  return words;
}

// Words to the file through one buffer; a failed write is the writer's
// Capnp error.
class Output {
 public:
  explicit Output(const FileDescriptor& file) : file_(file) { buffer_.reserve(kBufferBytes); }

  void word(std::uint64_t value) {
    value = htole64(value);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    buffer_.insert(buffer_.end(), bytes, bytes + kWordBytes);
    if (buffer_.size() >= kBufferBytes) flush();
  }
  void words(const std::vector<std::uint64_t>& values) {
    for (const std::uint64_t value : values) word(value);
  }
  void flush() {
    try {
      write_all(file_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
    } catch (const OsError& error) {
      throw PackageError::capnp(fmt::format("write: {}", error.what()));
    }
    buffer_.clear();
  }

 private:
  const FileDescriptor& file_;
  std::vector<unsigned char> buffer_;
};

class Writer {
 public:
  Writer(const ProfileReport& report, std::uint64_t max_segment_words)
      : report_(report),
        max_segment_words_(max_segment_words),
        encodings_(report.steps.size()),
        placed_in_(report.steps.size(), kNowhere),
        placed_at_(report.steps.size(), 0) {}

  void write(const FileDescriptor& file) {
    plan();
    Output out(file);
    segment_table(out);
    std::uint32_t segment = 0;
    segment_header(out);
    reset_places();
    for (std::size_t t = 0; t < report_.tiles.size(); ++t) {
      if (blocks_[t].segment != segment) {
        segment = blocks_[t].segment;
        reset_places();
      }
      tile_block(out, t);
    }
    out.flush();
  }

 private:
  static constexpr std::uint32_t kNowhere = 0xFFFFFFFF;

  struct Block {
    std::uint32_t segment;
    std::uint64_t at;  // its first word in the segment: the landing pad, or the tag in segment 0
  };

  // Where every tile block goes, and how large every segment is.
  void plan() {
    const std::uint64_t header = kHeaderWords + kSampleWords * std::uint64_t{list_count(report_.tiles.size())};
    if (header > max_segment_words_) throw PackageError::capnp("the tiles list is more than one segment can hold");
    segment_words_ = {header};
    reset_places();
    blocks_.reserve(report_.tiles.size());
    for (std::size_t t = 0; t < report_.tiles.size(); ++t) {
      const std::uint32_t segment = static_cast<std::uint32_t>(segment_words_.size() - 1);
      std::uint64_t words = block_words(t, segment);
      if (segment_words_.back() + words > max_segment_words_) {
        segment_words_.push_back(0);
        reset_places();
        words = block_words(t, segment + 1);
        if (words > max_segment_words_) {
          throw PackageError::capnp(
              fmt::format("the samples of tile {} and their steps are more than one segment can hold",
                          report_.tiles[t].physical_tile));
        }
      }
      const auto placed = static_cast<std::uint32_t>(segment_words_.size() - 1);
      blocks_.push_back({placed, segment_words_.back()});
      place_steps(t, segment_words_.back() + (placed > 0 ? 1 : 0));
      segment_words_.back() += words;
    }
  }

  void reset_places() { ++stamp_; }

  bool placed(std::uint32_t step) const { return placed_in_[step] == stamp_; }

  const std::vector<std::uint64_t>& encoding(std::uint32_t step) {
    if (encodings_[step].empty()) encodings_[step] = encode_step(report_.steps[step]);
    return encodings_[step];
  }

  // The words of a tile's block if it went into `segment` now.
  std::uint64_t block_words(std::size_t t, std::uint32_t segment) {
    const TileProfile& tile = report_.tiles[t];
    std::uint64_t words = (segment > 0 ? 1 : 0) + 1 + kSampleWords * std::uint64_t{list_count(tile.samples.size())};
    ++counting_;
    for (const CycleSample& sample : tile.samples) {
      if (sample.step >= report_.steps.size()) throw std::logic_error("a sample names a step the report does not have");
      if (placed(sample.step) || counted_[sample.step] == counting_) continue;
      counted_[sample.step] = counting_;
      words += encoding(sample.step).size();
    }
    return words;
  }

  // Gives the steps a tile's block adds their places, after its samples
  // list, which starts at `list` (the tag).
  void place_steps(std::size_t t, std::uint64_t list) {
    const TileProfile& tile = report_.tiles[t];
    std::uint64_t next = list + 1 + kSampleWords * tile.samples.size();
    for (const CycleSample& sample : tile.samples) {
      if (placed(sample.step)) continue;
      placed_in_[sample.step] = stamp_;
      placed_at_[sample.step] = next;
      next += encoding(sample.step).size();
    }
  }

  void segment_table(Output& out) {
    std::vector<std::uint32_t> table{static_cast<std::uint32_t>(segment_words_.size() - 1)};
    for (const std::uint64_t words : segment_words_) table.push_back(static_cast<std::uint32_t>(words));
    if (table.size() % 2 != 0) table.push_back(0);
    for (std::size_t i = 0; i < table.size(); i += 2)
      out.word(std::uint64_t{table[i]} | std::uint64_t{table[i + 1]} << 32);
  }

  void segment_header(Output& out) {
    const std::uint32_t tiles = static_cast<std::uint32_t>(report_.tiles.size());
    out.word(wire::struct_pointer(0, 2, 1));
    out.word(ProfileReport::kSchemaVersion);
    out.word(report_.clock_hz);
    out.word(wire::list_pointer(0, ElementSize::Composite, kSampleWords * tiles));
    out.word(wire::list_tag(tiles, 1, 1));
    for (std::uint32_t t = 0; t < tiles; ++t) {
      const std::uint64_t pointer = kHeaderWords + 2 * std::uint64_t{t} + 1;
      const Block& block = blocks_[t];
      out.word(report_.tiles[t].physical_tile);
      const std::uint32_t count = static_cast<std::uint32_t>(report_.tiles[t].samples.size());
      out.word(block.segment == 0 ? wire::list_pointer(static_cast<std::int64_t>(block.at - pointer - 1),
                                                       ElementSize::Composite, kSampleWords * count)
                                  : wire::far_pointer(block.segment, static_cast<std::uint32_t>(block.at)));
    }
  }

  void tile_block(Output& out, std::size_t t) {
    const TileProfile& tile = report_.tiles[t];
    const Block& block = blocks_[t];
    const std::uint32_t count = static_cast<std::uint32_t>(tile.samples.size());
    std::uint64_t list = block.at;
    if (block.segment > 0) {
      out.word(wire::list_pointer(0, ElementSize::Composite, kSampleWords * count));  // the landing pad
      ++list;
    }
    place_steps(t, list);
    out.word(wire::list_tag(count, 1, 1));
    for (std::uint32_t s = 0; s < count; ++s) {
      const CycleSample& sample = tile.samples[s];
      const std::uint64_t pointer = list + 1 + kSampleWords * std::uint64_t{s} + 1;
      out.word(std::uint64_t{sample.start_cycle} | std::uint64_t{sample.end_cycle} << 32);
      out.word(wire::struct_pointer(
          static_cast<std::int64_t>(placed_at_[sample.step]) - static_cast<std::int64_t>(pointer) - 1, kStepDataWords,
          kStepPointers));
    }
    // The new steps, in the order place_steps gave them places.
    std::uint64_t next = list + 1 + kSampleWords * std::uint64_t{count};
    for (const CycleSample& sample : tile.samples) {
      if (placed_at_[sample.step] != next) continue;
      const std::vector<std::uint64_t>& words = encoding(sample.step);
      out.words(words);
      next += words.size();
    }
  }

  const ProfileReport& report_;
  std::uint64_t max_segment_words_;
  std::vector<std::vector<std::uint64_t>> encodings_;
  // Which steps the current segment holds, and where: a step is placed when
  // placed_in_ holds the current stamp, so starting a segment forgets them
  // all at once.
  std::vector<std::uint32_t> placed_in_;
  std::vector<std::uint64_t> placed_at_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> counted_ = std::vector<std::uint32_t>(report_.steps.size(), 0);
  std::uint32_t counting_ = 0;
  std::vector<Block> blocks_;
  std::vector<std::uint64_t> segment_words_;
};

}  // namespace

void write_profile(const ProfileReport& report, FileDescriptor file, std::uint64_t max_segment_words) {
  Writer(report, max_segment_words).write(file);
  try {
    file.close();
  } catch (const OsError& error) {
    throw PackageError::capnp(fmt::format("close: {}", error.what()));
  }
}

void ProfileReport::write(FileDescriptor file) const {
  write_profile(*this, std::move(file), wire::kMaxSegmentWords);
}

void ProfileReport::write_to(const FileDescriptor& file) const {
  Writer(*this, wire::kMaxSegmentWords).write(file);
}

}  // namespace zuv::package
