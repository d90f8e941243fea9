// ProfileReport::read and ::write: profile files to the model and back.
//
// Reading goes the way packages go (see application_read.cpp): the file is
// read once into one block and read in place with the same limits. A step
// met again is shared rather than decoded again (StepMemo below), which is
// most of what makes reading millions of samples cheap; the texts of new
// steps are shared too (TextInterner). Writing builds the
// whole message in memory, sized up front so it fits one segment, and writes
// it once. Neither keeps anything on failure.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "package/message_file.hpp"
#include "package/package_error.hpp"
#include "package/page_block.hpp"
#include "package/pair_cache.hpp"
#include "package/profile_report.hpp"
#include "package/schema/profile.capnp.h"
#include "package/wire_read.hpp"

namespace zuv::package {
namespace {

std::uintptr_t address(const void* at) {
  return reinterpret_cast<std::uintptr_t>(at);
}

// Steps read before, found again by their bytes.
//
// Every sample of a profile has a step of its own in the file, but a run
// repeats its plan's steps on every tile: three million samples may hold a
// few thousand different steps. Decoding each one would cost more than the
// rest of reading together, so a step is remembered with the bytes it was
// read from, and a later step with the same bytes shares it.
//
// The bytes of a step are its region: from its struct to where the next
// sample's step starts, which is where a writer that writes each step's
// objects right after it (as ours and the library's builder do) puts them.
// A step is only remembered when everything it is read from lies inside its
// region. Cap'n Proto pointers inside a message are relative to where they
// sit, except far pointers, which name an absolute place, so a region with
// the same bytes (and a step pointer with the same section sizes) reads as
// the same step wherever it is. Any other layout simply finds nothing here
// and is decoded as usual.
//
// A region is compared first with the one that followed the previous
// sample's region last time, since a tile runs its plan in the same order
// every time round; only when that guess fails is it hashed and looked up.
// The bytes of remembered regions are copied together, so comparisons read
// a few hot kilobytes rather than places scattered over the file. Regions
// cover at most twice the message's bytes in all, whatever the file claims;
// at most kMostEntries are kept, and the table is a cache with two entries
// per hash, so colliding regions only miss.
class StepMemo {
 public:
  // The segments of the message, in the order they lie in memory.
  StepMemo(std::vector<kj::ArrayPtr<const capnp::word>> segments, std::size_t message_bytes)
      : segments_(std::move(segments)), byte_budget_(2 * message_bytes) {}

  struct Region {
    const capnp::word* begin;
    const capnp::word* end;
    std::uint64_t sections;  // the step pointer's data bytes and pointer count
    std::size_t words() const { return static_cast<std::size_t>(end - begin); }
  };

  // The region of a step struct read at `step`, ending where the next step
  // starts (`next`, an address in the message or 0); nothing when there is
  // no such region to trust.
  std::optional<Region> region(capnp::AnyStruct::Reader step, std::uintptr_t next) {
    const kj::ArrayPtr<const kj::byte> data = step.getDataSection();
    const std::uintptr_t begin = address(data.begin());
    if (data.size() == 0 || next <= begin || next > segment_end(begin) || (next - begin) % sizeof(capnp::word) != 0) {
      return std::nullopt;
    }
    const std::size_t bytes = next - begin;
    if (bytes > kMaxRegionBytes || bytes > byte_budget_) return std::nullopt;
    byte_budget_ -= bytes;
    const auto* first = reinterpret_cast<const capnp::word*>(data.begin());
    return Region{first, first + bytes / sizeof(capnp::word),
                  std::uint64_t{data.size()} << 16 | step.getPointerSection().size()};
  }

  // The step remembered with the same bytes, if any.
  const SharedStep* find(const Region& region) {
    const std::uint32_t guess = last_ == kNone ? kNone : entries_[last_].next;
    if (guess != kNone && same(entries_[guess], region)) return found(guess);
    const std::uint64_t hash = hash_of(region);
    for (const Slot* slot : slots_.candidates(hash)) {
      if (!slot->empty() && slot->hash == hash && same(entries_[slot->entry], region)) {
        follows(slot->entry);
        return found(slot->entry);
      }
    }
    return nullptr;
  }

  void remember(const Region& region, const SharedStep& step) {
    if (entries_.size() == kMostEntries) {
      last_ = kNone;
      return;
    }
    const auto entry = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back({copy(region), region.words(), region.sections, kNone, step});
    slots_.put({hash_of(region), entry});
    follows(entry);
    last_ = entry;
  }

  // The next step does not follow a remembered one.
  void forget_last() { last_ = kNone; }

 private:
  // A step with long texts or many metadata entries is rare enough to decode.
  static constexpr std::size_t kMaxRegionBytes = 512;
  static constexpr std::size_t kChunkWords = std::size_t{1} << 16;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Enough for any plan; past it, new steps are decoded without being kept,
  // so the copies stay within a few megabytes.
  static constexpr std::size_t kMostEntries = std::size_t{1} << 16;

  struct Entry {
    const capnp::word* bytes;  // a copy of the region's words
    std::size_t words;
    std::uint64_t sections;
    std::uint32_t next;  // the entry that followed this one last time
    SharedStep step;
  };
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t entry = kNone;
    bool empty() const { return entry == kNone; }
  };

  bool same(const Entry& entry, const Region& region) const {
    return entry.sections == region.sections && entry.words == region.words() &&
           std::memcmp(entry.bytes, region.begin, region.words() * sizeof(capnp::word)) == 0;
  }

  // Notes that `entry` followed the last one.
  void follows(std::uint32_t entry) {
    if (last_ != kNone) entries_[last_].next = entry;
  }

  const SharedStep* found(std::uint32_t entry) {
    last_ = entry;
    return &entries_[entry].step;
  }

  // The region's words, copied next to the others.
  const capnp::word* copy(const Region& region) {
    if (chunks_.empty() || chunk_used_ + region.words() > kChunkWords) {
      chunks_.push_back(std::make_unique<capnp::word[]>(kChunkWords));
      chunk_used_ = 0;
    }
    capnp::word* at = chunks_.back().get() + chunk_used_;
    std::memcpy(at, region.begin, region.words() * sizeof(capnp::word));
    chunk_used_ += region.words();
    return at;
  }

  // Four lanes, so the multiplications of neighbouring words overlap.
  static std::uint64_t hash_of(const Region& region) {
    constexpr std::uint64_t kMultiplier = 0xBF58476D1CE4E5B9u;
    std::uint64_t lanes[4] = {region.sections, 0x9E3779B97F4A7C15u, 0x94D049BB133111EBu, 0xD6E8FEB86659FD93u};
    const auto* bytes = reinterpret_cast<const kj::byte*>(region.begin);
    for (std::size_t i = 0; i < region.words(); ++i) {
      std::uint64_t value;
      std::memcpy(&value, bytes + i * sizeof value, sizeof value);
      std::uint64_t& lane = lanes[i % 4];
      lane = (lane ^ value) * kMultiplier;
      lane ^= lane >> 31;
    }
    return (lanes[0] ^ lanes[1] * 3 ^ lanes[2] * 5 ^ lanes[3] * 7) * kMultiplier;
  }

  // The end of the segment holding `at`: a region must not run into the next
  // segment, where the same bytes could not be read the same way.
  std::uintptr_t segment_end(std::uintptr_t at) const {
    const auto after =
        std::upper_bound(segments_.begin(), segments_.end(), at,
                         [](std::uintptr_t a, const auto& segment) { return a < address(segment.begin()); });
    return after == segments_.begin() ? 0 : address((after - 1)->end());
  }

  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::size_t byte_budget_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<capnp::word[]>> chunks_;
  std::size_t chunk_used_ = 0;
  std::uint32_t last_ = kNone;
  PairCache<Slot> slots_;
};

// Whether the bytes at `from` lie in [begin, end).
bool inside(std::uintptr_t begin, std::uintptr_t end, const void* from, std::size_t bytes) {
  const std::uintptr_t at = address(from);
  return at >= begin && at <= end && bytes <= end - at;
}

bool text_inside(std::uintptr_t begin, std::uintptr_t end, bool present, capnp::Text::Reader text) {
  return !present || inside(begin, end, text.begin(), text.size() + 1);
}

// A struct list's elements and, before them, the tag word of its layout.
// An empty list reads as empty wherever it points.
template <class List>
bool list_inside(std::uintptr_t begin, std::uintptr_t end, List list) {
  if (list.size() == 0) return true;
  const capnp::AnyStruct::Reader first(list[0]);
  const std::size_t element_bytes =
      first.getDataSection().size() + first.getPointerSection().size() * sizeof(capnp::word);
  const std::uintptr_t start = address(first.getDataSection().begin());
  return start >= begin + sizeof(capnp::word) &&
         inside(begin, end, first.getDataSection().begin(), std::size_t{list.size()} * element_bytes);
}

bool step_inside(const StepMemo::Region& region, schema::Step::Reader step) {
  const std::uintptr_t begin = address(region.begin);
  const std::uintptr_t end = address(region.end);
  const capnp::AnyStruct::Reader any(step);
  if (!inside(begin, end, any.getDataSection().begin(),
              any.getDataSection().size() + any.getPointerSection().size() * sizeof(capnp::word))) {
    return false;
  }
  if (!text_inside(begin, end, step.hasOperation(), step.getOperation()) ||
      !text_inside(begin, end, step.hasKernel(), step.getKernel())) {
    return false;
  }
  if (step.hasMetadata()) {
    const auto metadata = step.getMetadata();
    if (!list_inside(begin, end, metadata)) return false;
    for (const auto entry : metadata) {
      if (!text_inside(begin, end, entry.hasName(), entry.getName()) ||
          !text_inside(begin, end, entry.hasValue(), entry.getValue())) {
        return false;
      }
    }
  }
  return !step.hasExchangeActivities() || list_inside(begin, end, step.getExchangeActivities());
}

// Where the step of this sample starts, read from its pointer word without
// following it: only a near struct pointer gives a place, and the place is
// not yet known to lie in the message. 0 otherwise.
std::uintptr_t step_start(schema::CycleSample::Reader sample) {
  const capnp::AnyStruct::Reader any(sample);
  if (any.getPointerSection().size() == 0 || any.getDataSection().size() % sizeof(capnp::word) != 0) return 0;
  const kj::byte* pointer = any.getDataSection().end();
  std::uint64_t word;
  std::memcpy(&word, pointer, sizeof word);
  if (word == 0 || (word & 3) != 0) return 0;
  const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
  return address(pointer) + sizeof(capnp::word) * (1 + static_cast<std::intptr_t>(offset));
}

class SampleReader {
 public:
  SampleReader(ModelBudget& budget, std::vector<kj::ArrayPtr<const capnp::word>> segments, std::size_t message_bytes)
      : budget_(budget), memo_(std::move(segments), message_bytes) {}

  std::vector<CycleSample> read(capnp::List<schema::CycleSample>::Reader list) {
    budget_.charge(list.size(), sizeof(CycleSample));
    std::vector<CycleSample> samples;
    samples.reserve(list.size());
    for (unsigned i = 0; i < list.size(); ++i) {
      const schema::CycleSample::Reader wire = list[i];
      CycleSample sample;
      if (wire.hasStep()) {
        const std::uintptr_t next = i + 1 < list.size() ? step_start(list[i + 1]) : 0;
        sample.step = read_step(wire.getStep(), next);
      }
      sample.start_cycle = wire.getStartCycle();
      sample.end_cycle = wire.getEndCycle();
      samples.push_back(std::move(sample));
    }
    return samples;
  }

 private:
  SharedStep read_step(schema::Step::Reader wire, std::uintptr_t next) {
    const capnp::AnyStruct::Reader any(wire);
    // Samples whose pointers share one step (which a writer need not do, but
    // may) read it once: the same place with the same sections is the same
    // step.
    const Place place{address(any.getDataSection().begin()),
                      std::uint64_t{any.getDataSection().size()} << 16 | any.getPointerSection().size()};
    Placed& placed = places_[std::hash<std::uintptr_t>{}(place.at >> 3) % places_.size()];
    if (placed.place == place) return placed.step;
    const std::optional<StepMemo::Region> region = memo_.region(any, next);
    const SharedStep* known = region ? memo_.find(*region) : nullptr;
    SharedStep step = known ? *known : share_step(read_profile_step(wire, budget_, interner_), budget_);
    if (!known) {
      if (region && step_inside(*region, wire)) {
        memo_.remember(*region, step);
      } else {
        memo_.forget_last();
      }
    }
    placed = {place, step};
    return step;
  }

  struct Place {
    std::uintptr_t at = 0;
    std::uint64_t sections = 0;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct Placed {
    Place place;
    SharedStep step;
  };

  ModelBudget& budget_;
  TextInterner interner_;
  StepMemo memo_;
  // Steps by where they were read, a cache of one entry per slot: a place
  // that lost its slot is only read again.
  std::vector<Placed> places_ = std::vector<Placed>(1021);
};

ProfileReport read_report(capnp::FlatArrayMessageReader& reader, ModelBudget& budget, std::size_t message_bytes) {
  const schema::Profile::Reader root = reader.getRoot<schema::Profile>();
  const std::uint32_t version = root.getSchemaVersion();
  if (version == 0 || version > ProfileReport::kSchemaVersion) {
    throw PackageError::invalid(fmt::format("unsupported profile schema version {}", version));
  }
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
  for (capnp::uint id = 0; reader.getSegment(id) != nullptr; ++id) segments.push_back(reader.getSegment(id));
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return address(a.begin()) < address(b.begin()); });
  SampleReader samples(budget, std::move(segments), message_bytes);
  ProfileReport report;
  report.tiles = read_list<TileProfile>(root.getTiles(), budget, [&](schema::TileProfile::Reader wire) {
    TileProfile tile;
    tile.samples = samples.read(wire.getSamples());
    tile.physical_tile = wire.getPhysicalTile();
    return tile;
  });
  report.clock_hz = root.getClockHz();
  return report;
}

constexpr std::uint64_t kMaxSegmentWords = (std::uint64_t{1} << capnp::SEGMENT_WORD_COUNT_BITS) - 1;
constexpr std::uint64_t kMaxListElements = (std::uint64_t{1} << capnp::LIST_ELEMENT_COUNT_BITS) - 1;

// Words of a text as a list of bytes with its NUL; the empty text is a null
// pointer and takes none.
std::uint64_t text_words(std::string_view text) {
  return text.empty() ? 0 : (text.size() + 1 + 7) / 8;
}

// The words the message will take, so the builder can take them at once.
std::uint64_t message_words(const ProfileReport& report) {
  constexpr std::uint64_t kStepWords = 3 + 4, kSampleWords = 1 + 1, kTileWords = 1 + 1;
  constexpr std::uint64_t kMetadataWords = 2, kActivityWords = 2;
  std::uint64_t words = 1 + 2 + 1 + 1 + report.tiles.size() * kTileWords;
  for (const TileProfile& tile : report.tiles) {
    words += 1 + tile.samples.size() * (kSampleWords + kStepWords);
    for (const CycleSample& sample : tile.samples) {
      const ProfileStep& step = *sample.step;
      words += text_words(step.operation) + text_words(step.kernel);
      if (!step.metadata.empty()) words += 1 + step.metadata.size() * kMetadataWords;
      for (const ProfileMetadata& entry : step.metadata) words += text_words(entry.name) + text_words(entry.value);
      if (!step.exchange_activities.empty()) words += 1 + step.exchange_activities.size() * kActivityWords;
    }
  }
  return words;
}

void write_step(const ProfileStep& step, schema::Step::Builder wire) {
  wire.setLocalIndex(step.local_index);
  wire.setPhase(step.phase);
  wire.setEpoch(step.epoch);
  if (!step.operation.empty()) wire.setOperation(capnp::Text::Reader(step.operation.data(), step.operation.size()));
  wire.setKind(static_cast<schema::StepKind>(step.kind));
  if (!step.kernel.empty()) wire.setKernel(capnp::Text::Reader(step.kernel.data(), step.kernel.size()));
  wire.setExchangeEventCycles(step.exchange_event_cycles);
  if (!step.metadata.empty()) {
    auto metadata = wire.initMetadata(static_cast<unsigned>(step.metadata.size()));
    for (unsigned i = 0; i < metadata.size(); ++i) {
      const ProfileMetadata& entry = step.metadata[i];
      if (!entry.name.empty()) metadata[i].setName(capnp::Text::Reader(entry.name.data(), entry.name.size()));
      if (!entry.value.empty()) metadata[i].setValue(capnp::Text::Reader(entry.value.data(), entry.value.size()));
    }
  }
  if (!step.exchange_activities.empty()) {
    auto activities = wire.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
    for (unsigned i = 0; i < activities.size(); ++i) {
      const ProfileExchangeActivity& activity = step.exchange_activities[i];
      activities[i].setKind(static_cast<schema::ExchangeActivityKind>(activity.kind));
      activities[i].setStartCycle(activity.start_cycle);
      activities[i].setEndCycle(activity.end_cycle);
    }
  }
}

// A list of this many elements, or the library's refusal when the format
// cannot hold that many (rather than a count cut down to 32 bits).
unsigned list_count(std::size_t count) {
  if (count > kMaxListElements) {
    throw PackageError::capnp(fmt::format("a list of {} elements is more than a message can hold", count));
  }
  return static_cast<unsigned>(count);
}

}  // namespace

ProfileReport ProfileReport::read(FileDescriptor file) {
  return convert_capnp_failure([&] {
    const MessageFile message = MessageFile::read(std::move(file));
    capnp::FlatArrayMessageReader reader(message.words(), capnp_reader_options(message.words().size()));
    ModelBudget budget(message.words().size() * sizeof(capnp::word));
    return read_report(reader, budget, message.words().size() * sizeof(capnp::word));
  });
}

void ProfileReport::write(FileDescriptor file) const {
  convert_capnp_failure([&] {
    // One segment when the message fits the largest one the format allows;
    // the builder adds more for the rest.
    const std::uint64_t words = std::min(message_words(*this), kMaxSegmentWords);
    const PageBlock first_segment(static_cast<std::size_t>(words) * sizeof(capnp::word));
    first_segment.populate(first_segment.size);
    capnp::MallocMessageBuilder message(
        kj::arrayPtr(reinterpret_cast<capnp::word*>(first_segment.base), static_cast<std::size_t>(words)),
        capnp::AllocationStrategy::FIXED_SIZE);
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(kSchemaVersion);
    root.setClockHz(clock_hz);
    auto tiles = root.initTiles(list_count(this->tiles.size()));
    for (unsigned t = 0; t < tiles.size(); ++t) {
      const TileProfile& tile = this->tiles[t];
      tiles[t].setPhysicalTile(tile.physical_tile);
      auto samples = tiles[t].initSamples(list_count(tile.samples.size()));
      for (unsigned s = 0; s < samples.size(); ++s) {
        const CycleSample& sample = tile.samples[s];
        samples[s].setStartCycle(sample.start_cycle);
        samples[s].setEndCycle(sample.end_cycle);
        write_step(*sample.step, samples[s].initStep());
      }
    }
    try {
      capnp::writeMessageToFd(file.get(), message);
      file.close();
    } catch (const OsError& error) {
      throw PackageError::capnp(fmt::format("close: {}", error.what()));
    }
  });
}

}  // namespace zuv::package
