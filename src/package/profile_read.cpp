// Reading a profile file into the compact model (profile_report.hpp).
//
// A profile is one Cap'n Proto message, but it is not read through the
// library's message reader: that reader wants the whole message in memory,
// and it walks every pointer it is asked to, so samples that share their
// steps, texts or lists cost a walk per pointer, bounded only by a traversal
// limit that refuses compact files for their layout. The profile schema's
// wire layout is fixed (schema/profile.capnp), so it is decoded here word by
// word, and each object at most once:
// - A step is first looked up by where it is: every step position met is
//   remembered with its step's number, so samples that share a step cost a
//   lookup each. The whole read remembers texts and lists by position the
//   same way. The stream does not: writers put a step's texts and lists
//   right after it and share none of them, so a profile of distinct steps
//   would fill that memo with ten places a sample and never find one again;
//   a text the stream meets twice is simply read twice, charged to the work
//   budget, and sharing beyond it sends the file to the whole read.
// - A step at a new place is compared, as bytes, with steps read before (a
//   run writes the same few steps over and over); only a step seen nowhere
//   is decoded, and its texts and lists are numbered by content
//   (StepInterner), so equal steps become one.
// - Every word decoded is charged to a work budget of the message's own
//   size, and every new part of the model to the model budget: objects that
//   overlap cannot make the reader decode more words than the message holds,
//   nor lists of empty elements make it hold more than it can afford.
//
// Two ways in. A regular file is first streamed front to back through one
// small reused window (Window): the tiles, then each tile's samples, then
// the steps they lead to, in the order they lie. That is how our writer and
// every ordinary builder lay a message out, and it touches each byte once,
// with memory for the model and the window only. A message that would need
// to go back (a pointer to a place already passed that is not a step read
// before, far pointers from samples) makes the stream give up, and so does
// any fault: the file is then read whole into memory (Memory), where any
// valid layout reads to the same model and every fault is reported in the
// order the format reads its fields. Streams that cannot be read twice go
// straight to memory.
//
// The file is never mapped: a file truncated under us is an error, not a
// SIGBUS.
#include <endian.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/dense_index.hpp"
#include "common/error.hpp"
#include "package/message_file.hpp"
#include "package/model_budget.hpp"
#include "package/package_error.hpp"
#include "package/pair_cache.hpp"
#include "package/profile_file.hpp"
#include "package/profile_sources.hpp"
#include "package/profile_wire.hpp"
#include "package/region_memo.hpp"
#include "package/step_interner.hpp"

namespace zuv::package {
namespace {

using namespace profile_read;

using wire::ElementSize;
using wire::kWordBytes;
using wire::Layout;
using wire::list_words;

[[noreturn]] void fault(std::string_view message) {
  throw PackageError::capnp(std::string(message));
}

// A pointer word and where it lies.
struct Pointer {
  std::uint64_t word = 0;
  std::uint64_t position = 0;
  std::uint32_t segment = 0;
};

// What a pointer leads to, after any far pointer: the word that describes
// it and where it starts (a composite list at its tag).
struct Target {
  std::uint64_t word = 0;
  std::uint64_t position = 0;
  std::uint32_t segment = 0;
  bool far = false;

  std::uint16_t data_words() const { return static_cast<std::uint16_t>(word >> 32); }
  std::uint16_t pointer_count() const { return static_cast<std::uint16_t>(word >> 48); }
  std::uint32_t sections() const { return static_cast<std::uint32_t>(word >> 32); }
  unsigned element_size() const { return static_cast<unsigned>(word >> 32) & 7; }
  std::uint32_t list_count() const { return static_cast<std::uint32_t>(word >> 35); }
};

// A list read as a list of structs, however it is encoded: the library
// reads a list of primitives or of pointers as structs of one field.
struct StructList {
  Target target;
  std::uint64_t first = 0;  // position of element 0
  std::uint32_t count = 0;
  std::uint32_t data_bytes = 0;  // of each element
  std::uint16_t pointer_count = 0;
  std::uint64_t stride_bits = 0;  // from one element to the next
  std::uint64_t words = 0;        // that the list takes, tag included
};

// The fields of one struct, copied out of the message: the first bytes of
// its data section (zero past its end, which is how a field the struct does
// not hold reads) and its first pointers (null past its pointer section).
struct Fields {
  std::array<unsigned char, 24> data{};
  std::array<Pointer, 4> pointers{};

  std::uint16_t u16(std::size_t byte) const { return load16(data.data() + byte); }
  std::uint32_t u32(std::size_t byte) const { return load32(data.data() + byte); }
  std::uint64_t u64(std::size_t byte) const { return load64(data.data() + byte); }
};

Fields fields_at(const unsigned char* data, std::uint32_t data_bytes, const unsigned char* pointers,
                 std::uint64_t pointer_position, std::uint16_t pointer_count, std::uint32_t segment) {
  Fields fields;
  std::memcpy(fields.data.data(), data, std::min<std::size_t>(data_bytes, fields.data.size()));
  for (std::size_t i = 0; i < std::min<std::size_t>(pointer_count, fields.pointers.size()); ++i) {
    fields.pointers[i] = {load64(pointers + i * kWordBytes), pointer_position + i, segment};
  }
  return fields;
}

// Whether one step's reading stayed inside a region: every object inside
// it, reached by near pointers, and decoded afresh (not found by place).
struct RegionCheck {
  std::uint64_t begin;
  std::uint64_t end;
  bool inside = true;

  void cover(const Target& target, std::uint64_t position, std::uint64_t words) {
    if (target.far || position < begin || position > end || words > end - position) inside = false;
  }
};

void cover(RegionCheck* region, const Target& target, std::uint64_t position, std::uint64_t words) {
  if (region != nullptr) region->cover(target, position, words);
}
void found_by_place(RegionCheck* region) {
  if (region != nullptr) region->inside = false;
}

// Room for each decoded word once, and a little for tiny messages.
constexpr std::uint64_t kWorkAllowanceWords = 1024;
// A direct-mapped cache in front of the table of step places: it starts with
// 2^kFirstPlaceCacheBits slots and keeps two for every place remembered, up
// to 2^kMostPlaceCacheBits. Two, not more: each slot is 16 bytes, so that a
// profile of distinct steps, which may take no more than about 40 bytes
// each, does not need more memory for the cache than for its file.
constexpr unsigned kFirstPlaceCacheBits = 12;
constexpr unsigned kMostPlaceCacheBits = 20;
// Words of a samples list looked at in one go, when its elements are no
// larger than kChunkedStrideWords.
constexpr std::uint64_t kChunkWords = 4096;
constexpr std::uint64_t kChunkedStrideWords = 16;

// The decoding itself, the same for both sources; Source::kWhole tells
// whether bytes behind the window can still be read.
template <class Source>
class Decoder {
 public:
  // `progress` hears of the tiles read from memory; the stream's window
  // reports its bytes itself.
  Decoder(Source& source, const Layout& layout, Progress* progress = nullptr)
      : source_(source),
        layout_(layout),
        progress_(Source::kWhole ? progress : nullptr),
        budget_(layout.bytes()),
        work_limit_(layout.bytes() / kWordBytes + kWorkAllowanceWords),
        interner_(&budget_),
        regions_(layout.bytes()),
        place_cache_(std::size_t{1} << kFirstPlaceCacheBits) {
    empty_text_ = interner_.text({});
  }

  ProfileReport read() {
    if (layout_.segments.empty() || layout_.segments[0].words == 0) fault("Message did not contain a root pointer.");
    const Pointer root_pointer{load64(source_.at(0, 1)), 0, 0};
    Fields root;
    if (root_pointer.word != 0) root = struct_fields(resolve(root_pointer, Expect::Struct));
    const std::uint32_t version = root.u32(0);
    if (version == 0 || version > ProfileReport::kSchemaVersion) {
      throw PackageError::invalid(fmt::format("unsupported profile schema version {}", version));
    }
    ProfileReport report;
    if (root.pointers[0].word != 0) {
      const StructList tiles = struct_list(resolve(root.pointers[0], Expect::List));
      budget_.charge(tiles.count, sizeof(TileProfile));
      // The tiles' fields first: the stream has passed the list by the time
      // the samples are read.
      struct Entry {
        std::uint32_t physical_tile;
        Pointer samples;
      };
      std::vector<Entry> entries;
      entries.reserve(tiles.count);
      for (std::uint32_t i = 0; i < tiles.count; ++i) {
        const Fields tile = element(tiles, i);
        entries.push_back({tile.u32(0), tile.pointers[0]});
      }
      report.tiles.resize(tiles.count);
      ProgressStage stage(progress_, "decoding", ProgressUnit::Tiles, tiles.count);
      for (std::uint32_t i = 0; i < tiles.count; ++i) {
        read_samples(entries[i].samples, report.tiles[i].samples);
        report.tiles[i].physical_tile = entries[i].physical_tile;
        stage.advance(1);
      }
    }
    report.clock_hz = root.u64(8);
    report.steps = interner_.take_steps();
    return report;
  }

 private:
  enum class Expect { Struct, List, Text };

  // --- Pointers ---

  Target resolve(const Pointer& pointer, Expect expect) {
    Target target{pointer.word, 0, pointer.segment, false};
    std::uint64_t origin = pointer.position;  // where a near pointer counts from
    bool placed = false;                      // a double far pointer gives the place itself
    if ((target.word & 3) == 2) {
      target.far = true;
      const auto segment = static_cast<std::uint32_t>(target.word >> 32);
      if (segment >= layout_.segments.size()) fault("Message contains far pointer to unknown segment.");
      const bool twice = (target.word >> 2 & 1) != 0;
      const std::uint64_t offset = target.word >> 3 & 0x1FFFFFFF;
      const std::uint64_t pad_words = twice ? 2 : 1;
      if (offset + pad_words > layout_.segments[segment].words) fault("Message contains out-of-bounds far pointer.");
      const std::uint64_t pad_position = layout_.segments[segment].start + offset;
      const unsigned char* pad = source_.at(pad_position, pad_words);
      if (!twice) {
        target.word = load64(pad);
        target.segment = segment;
        origin = pad_position;
      } else {
        const std::uint64_t landing = load64(pad);
        target.word = load64(pad + kWordBytes);
        if ((landing & 3) != 2) fault("Second word of double-far pad must be far pointer.");
        const auto landing_segment = static_cast<std::uint32_t>(landing >> 32);
        if (landing_segment >= layout_.segments.size()) {
          fault("Message contains double-far pointer to unknown segment.");
        }
        target.segment = landing_segment;
        target.position = layout_.segments[landing_segment].start + (landing >> 3 & 0x1FFFFFFF);
        placed = true;
      }
    }
    const unsigned kind = target.word & 3;
    if (expect == Expect::Struct && kind != 0) {
      fault("Message contains non-struct pointer where struct pointer was expected.");
    }
    if (expect != Expect::Struct && kind != 1) {
      fault(expect == Expect::Text ? "Message contains non-list pointer where text was expected."
                                   : "Message contains non-list pointer where list was expected.");
    }
    const wire::Segment& segment = layout_.segments[target.segment];
    if (!placed) {
      const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(target.word)) >> 2;
      const std::int64_t at = static_cast<std::int64_t>(origin) + 1 + offset;
      if (at < static_cast<std::int64_t>(segment.start)) fault(out_of_bounds(expect));
      target.position = static_cast<std::uint64_t>(at);
    }
    const std::uint64_t words = expect == Expect::Struct ? std::uint64_t{target.data_words()} + target.pointer_count()
                                                         : list_words(target.element_size(), target.list_count());
    const std::uint64_t end = segment.start + segment.words;
    if (target.position > end || words > end - target.position) fault(out_of_bounds(expect));
    return target;
  }

  static const char* out_of_bounds(Expect expect) {
    switch (expect) {
      case Expect::Struct: return "Message contained out-of-bounds struct pointer.";
      case Expect::Text: return "Message contained out-of-bounds text pointer.";
      case Expect::List: break;
    }
    return "Message contained out-of-bounds list pointer.";
  }

  Fields struct_fields(const Target& target) {
    const std::uint16_t data_words = target.data_words();
    const std::uint16_t pointer_count = target.pointer_count();
    const unsigned char* bytes = source_.at(target.position, std::uint64_t{data_words} + pointer_count);
    return fields_at(bytes, data_words * kWordBytes, bytes + data_words * kWordBytes, target.position + data_words,
                     pointer_count, target.segment);
  }

  StructList struct_list(const Target& target) {
    StructList list;
    list.target = target;
    list.first = target.position;
    list.count = target.list_count();
    list.words = list_words(target.element_size(), list.count);
    switch (target.element_size()) {
      case ElementSize::Composite: {
        const std::uint64_t tag = load64(source_.at(target.position, 1));
        if ((tag & 3) != 0) fault("INLINE_COMPOSITE lists of non-STRUCT type are not supported.");
        const auto data_words = static_cast<std::uint16_t>(tag >> 32);
        const auto pointer_count = static_cast<std::uint16_t>(tag >> 48);
        const std::uint64_t count = tag >> 2 & 0x3FFFFFFF;
        if (count * (std::uint64_t{data_words} + pointer_count) > target.list_count()) {
          fault("INLINE_COMPOSITE list's elements overrun its word count.");
        }
        list.first = target.position + 1;
        list.count = static_cast<std::uint32_t>(count);
        list.data_bytes = data_words * kWordBytes;
        list.pointer_count = pointer_count;
        list.stride_bits = (std::uint64_t{data_words} + pointer_count) * 64;
        break;
      }
      case ElementSize::Bit:
        fault(
            "Found bit list where struct list was expected; upgrading boolean lists to structs is no longer "
            "supported.");
      case ElementSize::Void: break;
      case ElementSize::PointerSize:
        list.pointer_count = 1;
        list.stride_bits = 64;
        break;
      default:  // one data field of 1, 2, 4 or 8 bytes
        list.data_bytes = 1u << (target.element_size() - ElementSize::Byte);
        list.stride_bits = list.data_bytes * 8;
        break;
    }
    return list;
  }

  // One element of a struct list, through the source.
  Fields element(const StructList& list, std::uint32_t index) {
    if (list.stride_bits == 0) return {};
    const std::uint64_t bit = index * list.stride_bits;
    const std::uint64_t word = list.first + bit / 64;
    const std::uint64_t data_words = (list.data_bytes + kWordBytes - 1) / kWordBytes;
    const unsigned char* bytes = source_.at(word, data_words + list.pointer_count);
    return fields_at(bytes + bit % 64 / 8, list.data_bytes, bytes + data_words * kWordBytes, word + data_words,
                     list.pointer_count, list.target.segment);
  }

  void charge_work(std::uint64_t words) {
    if (words > work_limit_ - work_used_) {
      fault(fmt::format(
          "Exceeded message traversal limit: objects that overlap would make reading the message's {} words "
          "decode more than {} words.",
          layout_.words, work_limit_));
    }
    work_used_ += words;
  }

  // --- Samples ---

  void read_samples(const Pointer& pointer, std::vector<CycleSample>& samples) {
    if (pointer.word == 0) return;
    const StructList list = struct_list(resolve(pointer, Expect::List));
    budget_.charge(list.count, sizeof(CycleSample));
    // Filled in order by the scan, its step numbers set when known.
    samples.reserve(list.count);
    if constexpr (Source::kWhole) {
      read_samples_in_place(list, samples);
    } else {
      stream_samples(list, samples);
    }
  }

  // Calls f(index, start cycle, end cycle, step pointer word, its position)
  // for each element of a samples list, looking at the list a chunk at a
  // time. f must not ask the stream for bytes.
  template <class F>
  void scan(const StructList& list, F&& f) {
    if (list.stride_bits == 0) {
      for (std::uint32_t i = 0; i < list.count; ++i) f(i, 0, 0, 0, 0);
    } else if (list.stride_bits > kChunkedStrideWords * 64) {
      // Large elements: only the two words read of each, so that lists that
      // overlap cost their elements, not their sizes.
      const std::uint64_t stride = list.stride_bits / 64;
      const std::uint64_t data_words = list.data_bytes / kWordBytes;
      for (std::uint64_t i = 0; i < list.count; ++i) {
        const std::uint64_t element = list.first + i * stride;
        std::uint64_t counters = 0;
        if (data_words > 0) counters = load64(source_.at(element, 1));
        const std::uint64_t pointer = list.pointer_count > 0 ? load64(source_.at(element + data_words, 1)) : 0;
        f(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(counters),
          static_cast<std::uint32_t>(counters >> 32), pointer, element + data_words);
      }
    } else if (list.stride_bits % 64 == 0) {
      const std::uint64_t stride = list.stride_bits / 64;
      const std::uint64_t data_words = list.data_bytes / kWordBytes;
      const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kChunkWords / stride);
      for (std::uint64_t i = 0; i < list.count; i += per_chunk) {
        const std::uint64_t n = std::min<std::uint64_t>(per_chunk, list.count - i);
        const unsigned char* chunk = source_.at(list.first + i * stride, n * stride);
        for (std::uint64_t k = 0; k < n; ++k) {
          const unsigned char* element = chunk + k * stride * kWordBytes;
          const std::uint64_t pointer_position = list.first + (i + k) * stride + data_words;
          f(static_cast<std::uint32_t>(i + k), data_words > 0 ? load32(element) : 0,
            data_words > 0 ? load32(element + 4) : 0,
            list.pointer_count > 0 ? load64(element + data_words * kWordBytes) : 0, pointer_position);
        }
      }
    } else {  // elements of 1, 2 or 4 bytes, several to a word, with no pointer
      const std::uint64_t per_word = 64 / list.stride_bits;
      const std::uint64_t per_chunk = kChunkWords * per_word;
      for (std::uint64_t i = 0; i < list.count; i += per_chunk) {
        const std::uint64_t n = std::min<std::uint64_t>(per_chunk, list.count - i);
        const unsigned char* chunk = source_.at(list.first + i / per_word, (n + per_word - 1) / per_word);
        for (std::uint64_t k = 0; k < n; ++k) {
          f(static_cast<std::uint32_t>(i + k), list.data_bytes >= 4 ? load32(chunk + k * 4) : 0, 0, 0, 0);
        }
      }
    }
  }

  // The whole message at hand: each sample's step is read as it comes,
  // once the next sample is seen, whose step marks where this one's region
  // ends.
  void read_samples_in_place(const StructList& list, std::vector<CycleSample>& samples) {
    const std::uint32_t segment = list.target.segment;
    struct Held {
      std::uint32_t index;
      Pointer step;
    };
    std::optional<Held> held;
    const auto finish = [&](std::uint64_t region_end) {
      // A step read before at this place (its bounds checked then) needs
      // no more than a lookup.
      const std::uint64_t position = near_step_position(held->step);
      if (position != 0) {
        const std::uint32_t known =
            guessed_step(held->index, position, static_cast<std::uint32_t>(held->step.word >> 32));
        if (known != kNoStep) {
          samples[held->index].step = known;
          return;
        }
      }
      samples[held->index].step = step_for(held->step, region_end);
    };
    scan(list,
         [&](std::uint32_t i, std::uint32_t start, std::uint32_t end, std::uint64_t word, std::uint64_t position) {
           const Pointer step{word, position, segment};
           if (held) finish(near_step_position(step));
           held = Held{i, step};
           samples.push_back({kNoStep, start, end});
         });
    if (held) finish(0);
  }

  // Where a near struct pointer in its segment leads, or 0.
  std::uint64_t near_step_position(const Pointer& pointer) const {
    if (pointer.word == 0 || (pointer.word & 3) != 0) return 0;
    const std::int64_t at = static_cast<std::int64_t>(pointer.position) + 1 +
                            (static_cast<std::int32_t>(static_cast<std::uint32_t>(pointer.word)) >> 2);
    const wire::Segment& segment = layout_.segments[pointer.segment];
    if (at < static_cast<std::int64_t>(segment.start) ||
        static_cast<std::uint64_t>(at) >= segment.start + segment.words) {
      return 0;
    }
    return static_cast<std::uint64_t>(at);
  }

  // Step pointers that the stream will reach later: a run of samples that
  // name one place.
  struct Pending {
    std::uint64_t position;
    std::uint32_t sections;
    std::uint32_t first;  // sample
    std::uint32_t count;
  };

  // The stream: the list first, each sample's counters taken and its step
  // either known by place (behind) or noted (ahead); then the noted steps
  // in the order they lie.
  void stream_samples(const StructList& list, std::vector<CycleSample>& samples) {
    const std::uint64_t list_end = list.target.position + list.words;
    const wire::Segment& segment = layout_.segments[list.target.segment];
    const std::uint64_t segment_end = segment.start + segment.words;
    pending_.clear();
    bool in_order = true;
    scan(list, [&](std::uint32_t i, std::uint32_t start, std::uint32_t end, std::uint64_t word,
                   std::uint64_t pointer_position) {
      CycleSample& sample = samples.emplace_back(CycleSample{kNoStep, start, end});
      if (word == 0) {
        sample.step = default_step();
        return;
      }
      if ((word & 3) != 0) throw NeedsWholeRead{};  // far, or a fault
      const std::int64_t at = static_cast<std::int64_t>(pointer_position) + 1 +
                              (static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2);
      const auto sections = static_cast<std::uint32_t>(word >> 32);
      const std::uint64_t words = (sections & 0xFFFF) + (sections >> 16);
      if (at < static_cast<std::int64_t>(segment.start) || static_cast<std::uint64_t>(at) > segment_end ||
          words > segment_end - static_cast<std::uint64_t>(at)) {
        throw NeedsWholeRead{};
      }
      const auto position = static_cast<std::uint64_t>(at);
      if (position < list_end) {
        const std::uint32_t known = guessed_step(i, position, sections);
        if (known == kNoStep) throw NeedsWholeRead{};
        sample.step = known;
        return;
      }
      if (!pending_.empty()) {
        Pending& last = pending_.back();
        if (last.position == position && last.sections == sections && last.first + last.count == i) {
          ++last.count;
          return;
        }
        if (position < last.position) in_order = false;
      }
      pending_.push_back({position, sections, i, 1});
    });
    if (!in_order) {
      std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return std::tie(a.position, a.sections, a.first) < std::tie(b.position, b.sections, b.first);
      });
    }
    for (std::size_t k = 0; k < pending_.size();) {
      std::size_t same = k + 1;
      while (same < pending_.size() && pending_[same].position == pending_[k].position &&
             pending_[same].sections == pending_[k].sections) {
        ++same;
      }
      const std::uint64_t region_end = same < pending_.size() ? pending_[same].position : 0;
      const Target target{std::uint64_t{pending_[k].sections} << 32, pending_[k].position, list.target.segment, false};
      const std::uint32_t step = step_at(target, region_end);
      for (; k < same; ++k) {
        const Pending& run = pending_[k];
        for (std::uint32_t i = run.first; i < run.first + run.count; ++i) samples[i].step = step;
      }
    }
  }

  // --- Steps ---

  static constexpr std::uint32_t kNoStep = 0xFFFFFFFF;

  std::uint32_t default_step() {
    if (default_step_ == kNoStep) {
      StepInterner::Key key;
      key.operation = empty_text_;
      key.kernel = empty_text_;
      default_step_ = interner_.step(key);
    }
    return default_step_;
  }

  std::uint32_t step_for(const Pointer& pointer, std::uint64_t region_end) {
    if (pointer.word == 0) return default_step();
    return step_at(resolve(pointer, Expect::Struct), region_end);
  }

  struct PlaceSlot {
    std::uint64_t position = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t sections = 0;
    std::uint32_t step = 0;
  };

  PlaceSlot& place_slot(std::uint64_t position) {
    return place_cache_[(position * 0x9E3779B97F4A7C15u) >> (64 - place_cache_bits_)];
  }

  static std::array<std::uint32_t, 3> place_key(std::uint64_t position, std::uint32_t sections) {
    return {static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(position >> 32), sections};
  }

  // The step already read at this place, or kNoStep.
  std::uint32_t known_step(std::uint64_t position, std::uint32_t sections) {
    PlaceSlot& slot = place_slot(position);
    if (slot.position == position && slot.sections == sections) return slot.step;
    const std::uint32_t index = step_places_.find(place_key(position, sections));
    if (index == DenseIndex<3>::kNone) return kNoStep;
    slot = {position, sections, step_at_place_[index]};
    return slot.step;
  }

  // The step already read at this place for sample `index`: tiles run the
  // same plan, so the step the previous tile had at this index is the first
  // guess, and the guesses are read in order.
  std::uint32_t guessed_step(std::uint32_t index, std::uint64_t position, std::uint32_t sections) {
    if (index >= column_.size()) column_.resize(std::size_t{index} + 1);
    PlaceSlot& guess = column_[index];
    if (guess.position == position && guess.sections == sections) return guess.step;
    const std::uint32_t known = known_step(position, sections);
    if (known != kNoStep) guess = {position, sections, known};
    return known;
  }

  void remember_place(std::uint64_t position, std::uint32_t sections, std::uint32_t step) {
    if (step_places_.insert(place_key(position, sections)).second) step_at_place_.push_back(step);
    if (step_at_place_.size() * 2 > place_cache_.size() && place_cache_bits_ < kMostPlaceCacheBits) {
      // A cache keeps nothing it must not lose: a larger one starts empty.
      ++place_cache_bits_;
      place_cache_.assign(std::size_t{1} << place_cache_bits_, PlaceSlot{});
    }
    place_slot(position) = {position, sections, step};
  }

  // The step of a struct at this place: known by place, by bytes, or read.
  // `region_end` is where the next step starts, when that is known. The
  // stream asks only for places it has not reached, which no step was read
  // from.
  std::uint32_t step_at(const Target& target, std::uint64_t region_end) {
    const std::uint32_t sections = target.sections();
    if constexpr (Source::kWhole) {
      if (const std::uint32_t known = known_step(target.position, sections); known != kNoStep) return known;
    }
    const wire::Segment& segment = layout_.segments[target.segment];
    const bool regional = !target.far && region_end > target.position &&
                          region_end - target.position <= RegionMemo::kMaxWords &&
                          region_end <= segment.start + segment.words;
    if (!regional) {
      regions_.forget_last();
      const std::uint32_t step = decode_step(target, nullptr);
      remember_place(target.position, sections, step);
      return step;
    }
    const std::uint64_t words = region_end - target.position;
    const std::uint32_t found = regions_.find(source_.at(target.position, words), words, sections);
    if (found != RegionMemo::kNone) {
      // The whole read remembers every place, so that a step shared from
      // anywhere costs a lookup. The stream, which meets a new place for
      // nearly every sample of some layouts, keeps these in the cache only:
      // a step it cannot find again sends the file to the whole read.
      if constexpr (Source::kWhole) {
        remember_place(target.position, sections, found);
      } else {
        place_slot(target.position) = {target.position, sections, found};
      }
      return found;
    }
    RegionCheck region{target.position, region_end};
    const std::uint32_t step = decode_step(target, &region);
    if (region.inside) {
      // Everything read lay in the region, which the window still holds.
      regions_.remember(source_.at(target.position, words), words, sections, step);
    } else {
      regions_.forget_last();
    }
    remember_place(target.position, sections, step);
    return step;
  }

  std::uint32_t decode_step(const Target& target, RegionCheck* region) {
    const std::uint64_t words = std::uint64_t{target.data_words()} + target.pointer_count();
    charge_work(words);
    cover(region, target, target.position, words);
    const Fields step = struct_fields(target);
    StepInterner::Key key;
    key.local_index = step.u32(0);
    key.phase = step.u32(4);
    key.epoch = step.u32(8);
    key.operation = text(step.pointers[0], region);
    const std::uint16_t kind = step.u16(12);
    if (kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) throw PackageError::schema_enum(kind);
    key.kind = kind;
    key.kernel = text(step.pointers[1], region);
    key.metadata = metadata(step.pointers[2], region);
    key.activities = activities(step.pointers[3], region);
    key.exchange_event_cycles = step.u32(16);
    return interner_.step(key);
  }

  std::uint32_t text(const Pointer& pointer, RegionCheck* region) {
    if (pointer.word == 0) return empty_text_;
    const Target target = resolve(pointer, Expect::Text);
    if (target.element_size() != ElementSize::Byte) {
      fault("Message contains list pointer of non-bytes where text was expected.");
    }
    const std::uint32_t count = target.list_count();
    if (count == 0) fault("Message contains text that is not NUL-terminated.");
    if constexpr (Source::kWhole) {
      const auto [index, added] = text_places_.insert(
          {static_cast<std::uint32_t>(target.position), static_cast<std::uint32_t>(target.position >> 32), count});
      if (!added) {
        found_by_place(region);
        return text_at_place_[index];
      }
      const std::uint32_t id = decode_text(target, count, region);
      text_at_place_.push_back(id);
      return id;
    } else {
      return decode_text(target, count, region);
    }
  }

  std::uint32_t decode_text(const Target& target, std::uint32_t count, RegionCheck* region) {
    const std::uint64_t words = list_words(ElementSize::Byte, count);
    charge_work(words);
    cover(region, target, target.position, words);
    const unsigned char* bytes = source_.at(target.position, words);
    if (bytes[count - 1] != 0) fault("Message contains text that is not NUL-terminated.");
    return interner_.checked_text({reinterpret_cast<const char*>(bytes), count - 1});
  }

  // The elements' pointers and first data bytes, copied before any of
  // their texts is read, since the stream may move on for those. Charged as
  // at least one word an element, so that lists of empty elements cost what
  // they claim.
  const std::vector<Fields>& list_elements(const StructList& list, RegionCheck* region) {
    charge_work(std::max<std::uint64_t>(list.words, list.count));
    cover(region, list.target, list.target.position, list.words);
    elements_.clear();
    elements_.reserve(list.count);
    for (std::uint32_t i = 0; i < list.count; ++i) elements_.push_back(element(list, i));
    return elements_;
  }

  // Places of lists read before, and the numbers of what was read there.
  struct ListPlaces {
    DenseIndex<4> places;  // position (two halves), count, element size
    std::vector<std::uint32_t> numbers;
  };

  // The number of the list a pointer leads to: 0, the empty list, for a
  // null pointer; the list read before at the same place; or what `number`
  // makes of the elements of a list read now.
  template <class Number>
  std::uint32_t list_at(const Pointer& pointer, RegionCheck* region, ListPlaces& known, Number&& number) {
    if (pointer.word == 0) return 0;
    const Target target = resolve(pointer, Expect::List);
    const StructList list = struct_list(target);
    if constexpr (!Source::kWhole) return number(list_elements(list, region));
    const auto [index, added] = known.places.insert({static_cast<std::uint32_t>(target.position),
                                                     static_cast<std::uint32_t>(target.position >> 32),
                                                     target.list_count(), target.element_size()});
    if (!added) {
      found_by_place(region);
      return known.numbers[index];
    }
    const std::uint32_t id = number(list_elements(list, region));
    known.numbers.push_back(id);
    return id;
  }

  std::uint32_t metadata(const Pointer& pointer, RegionCheck* region) {
    return list_at(pointer, region, metadata_places_, [&](const std::vector<Fields>& elements) {
      std::vector<StepInterner::MetadataEntry> entries;
      entries.reserve(elements.size());
      for (const Fields& entry : elements) {
        const std::uint32_t name = text(entry.pointers[0], region);
        entries.push_back({name, text(entry.pointers[1], region)});
      }
      return interner_.metadata(entries);
    });
  }

  std::uint32_t activities(const Pointer& pointer, RegionCheck* region) {
    return list_at(pointer, region, activity_places_, [&](const std::vector<Fields>& elements) {
      std::vector<StepInterner::Activity> activities;
      activities.reserve(elements.size());
      for (const Fields& activity : elements) {
        const std::uint16_t kind = activity.u16(0);
        if (kind > static_cast<std::uint16_t>(ExchangeActivityKind::PartnerBusy)) throw PackageError::schema_enum(kind);
        activities.push_back({kind, activity.u32(4), activity.u32(8)});
      }
      return interner_.activities(activities);
    });
  }

  Source& source_;
  const Layout& layout_;
  Progress* progress_;
  ModelBudget budget_;
  std::uint64_t work_limit_;
  std::uint64_t work_used_ = 0;
  StepInterner interner_;
  RegionMemo regions_;
  std::uint32_t empty_text_ = 0;
  std::uint32_t default_step_ = kNoStep;

  // Objects by place: the number of what was read there.
  std::vector<PlaceSlot> place_cache_;
  unsigned place_cache_bits_ = kFirstPlaceCacheBits;
  DenseIndex<3> step_places_;  // position (two halves), sections
  std::vector<std::uint32_t> step_at_place_;
  DenseIndex<3> text_places_;  // position, byte count
  std::vector<std::uint32_t> text_at_place_;
  ListPlaces metadata_places_;
  ListPlaces activity_places_;

  std::vector<Pending> pending_;
  std::vector<PlaceSlot> column_;  // by sample index: the step place the last tile had there
  std::vector<Fields> elements_;
};

// Reads exactly `size` bytes at `offset`, or fewer where the file ends.
std::size_t pread_fully(int fd, unsigned char* bytes, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::optional<ProfileReport> read_profile_streaming(const FileDescriptor& file, std::size_t window_bytes,
                                                    Progress* progress) {
  const int fd = file.get();
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0 || start > status.st_size) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(status.st_size - start);
  try {
    unsigned char first[kWordBytes];
    if (pread_fully(fd, first, sizeof first, static_cast<std::uint64_t>(start)) != sizeof first) return std::nullopt;
    std::vector<unsigned char> table(Layout::table_bytes_for(load32(first)));
    if (table.size() > size ||
        pread_fully(fd, table.data(), table.size(), static_cast<std::uint64_t>(start)) != table.size()) {
      return std::nullopt;
    }
    const Layout layout = Layout::parse(table);
    if (layout.bytes() > size) return std::nullopt;
    (void)::posix_fadvise(fd, start, static_cast<off_t>(layout.bytes()), POSIX_FADV_SEQUENTIAL);
    ProgressStage stage(progress, "reading", ProgressUnit::Bytes, layout.words * kWordBytes);
    Window window(fd, static_cast<std::uint64_t>(start) + layout.table_bytes, layout.words * kWordBytes, window_bytes,
                  progress != nullptr ? &stage : nullptr);
    return Decoder<Window>(window, layout).read();
  } catch (const NeedsWholeRead&) {
  } catch (const PackageError&) {
  }
  return std::nullopt;
}

ProfileReport read_profile_whole(FileDescriptor file, Progress* progress) {
  // No cap but what arrives: a regular file is read up to its size, and a
  // stream's memory follows its bytes.
  const MessageFile message = MessageFile::read(std::move(file), std::numeric_limits<std::uint64_t>::max(), progress);
  const kj::ArrayPtr<const capnp::word> words = message.words();
  const auto* bytes = reinterpret_cast<const unsigned char*>(words.begin());
  if (words.size() == 0) fault("Message did not contain a root pointer.");
  const std::uint64_t table_bytes = Layout::table_bytes_for(load32(bytes));
  if (words.size() * kWordBytes < table_bytes) fault("Message ends prematurely in segment table.");
  const Layout layout = Layout::parse({bytes, table_bytes});
  const std::uint64_t have = words.size() * kWordBytes - table_bytes;
  if (have < layout.segments[0].words * kWordBytes) fault("Message ends prematurely in first segment.");
  if (have < layout.words * kWordBytes) fault("Message ends prematurely.");
  Memory memory(bytes + table_bytes);
  return Decoder<Memory>(memory, layout, progress).read();
}

ProfileReport ProfileReport::read(FileDescriptor file, Progress* progress) {
  if (std::optional<ProfileReport> report = read_profile_streaming(file, kProfileWindowBytes, progress)) {
    return std::move(*report);
  }
  return read_profile_whole(std::move(file), progress);
}

}  // namespace zuv::package
