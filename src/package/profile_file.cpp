// ProfileReport::read and ::write: profile files to the model and back.
//
// Reading goes the way packages go (see application_read.cpp): the file is
// read once into one block, read in place with the same limits, and every
// repeated step text is shared rather than copied (TextInterner), which is
// most of what makes reading millions of samples cheap. Writing builds the
// whole message in memory, sized up front so it fits one segment, and writes
// it once. Neither keeps anything on failure.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/error.hpp"
#include "package/message_file.hpp"
#include "package/package_error.hpp"
#include "package/profile_report.hpp"
#include "package/schema/profile.capnp.h"
#include "package/wire_read.hpp"

namespace zuv::package {
namespace {

CycleSample read_sample(schema::CycleSample::Reader wire, ModelBudget& budget, TextInterner& interner) {
  CycleSample sample;
  sample.step = read_profile_step(wire.getStep(), budget, interner);
  sample.start_cycle = wire.getStartCycle();
  sample.end_cycle = wire.getEndCycle();
  return sample;
}

ProfileReport read_report(schema::Profile::Reader root, ModelBudget& budget) {
  const std::uint32_t version = root.getSchemaVersion();
  if (version == 0 || version > ProfileReport::kSchemaVersion) {
    throw PackageError::invalid(fmt::format("unsupported profile schema version {}", version));
  }
  TextInterner interner;
  ProfileReport report;
  report.tiles = read_list<TileProfile>(root.getTiles(), budget, [&](schema::TileProfile::Reader wire) {
    TileProfile tile;
    tile.samples = read_list<CycleSample>(wire.getSamples(), budget, [&](schema::CycleSample::Reader sample) {
      return read_sample(sample, budget, interner);
    });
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
      const ProfileStep& step = sample.step;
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
    return read_report(reader.getRoot<schema::Profile>(), budget);
  });
}

void ProfileReport::write(FileDescriptor file) const {
  convert_capnp_failure([&] {
    // One segment when the message fits the largest one the format allows;
    // the builder adds more for the rest.
    const std::uint64_t words = std::min(message_words(*this), kMaxSegmentWords);
    capnp::MallocMessageBuilder message(static_cast<capnp::uint>(words), capnp::AllocationStrategy::FIXED_SIZE);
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
        write_step(sample.step, samples[s].initStep());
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
