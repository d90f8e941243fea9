#include "package/profile_file.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "common/test_progress.hpp"
#include "package/handmade_message.hpp"
#include "package/package_error.hpp"
#include "package/profile_report.hpp"
#include "package/profile_wire.hpp"
#include "package/random_profile_layout.hpp"
#include "package/schema/profile.capnp.h"
#include "package/wire_read.hpp"

namespace zuv::package {
namespace {

using testing::ElementSize;
using testing::HandmadeMessage;
using testing::RandomLayout;
using testing::StructAt;
using testing::Where;
using testing::write_step;
using testing::written_profile;

ProfileReport read_bytes(std::string_view bytes) {
  return ProfileReport::read(testing::memory_file(bytes));
}

std::optional<ProfileReport> stream_bytes(std::string_view bytes, std::size_t window = kProfileWindowBytes) {
  const FileDescriptor file = testing::memory_file(bytes);
  return read_profile_streaming(file, window);
}

// The library's own reading of the message, with no limits and no sharing:
// what any layout must read as.
ProfileReport library_read(std::string_view bytes) {
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  capnp::FlatArrayMessageReader reader(words, options);
  const auto root = reader.getRoot<schema::Profile>();
  ModelBudget budget(std::uint64_t{1} << 40);
  TextInterner texts;
  std::vector<ExpandedTile> tiles;
  for (const auto tile : root.getTiles()) {
    ExpandedTile& out = tiles.emplace_back();
    out.physical_tile = tile.getPhysicalTile();
    for (const auto sample : tile.getSamples()) {
      out.samples.push_back(
          {read_profile_step(sample.getStep(), budget, texts), sample.getStartCycle(), sample.getEndCycle()});
    }
  }
  return make_profile_report(root.getClockHz(), tiles);
}

// Reads the bytes every way there is: whole, streamed through windows of
// several sizes (when the layout lets the stream through), and as
// ProfileReport::read does; all must agree with the library.
ProfileReport read_every_way(std::string_view bytes) {
  const ProfileReport whole = read_profile_whole(testing::memory_file(bytes));
  EXPECT_EQ(whole, library_read(bytes));
  for (const std::size_t window : {std::size_t{64}, std::size_t{4096}, kProfileWindowBytes}) {
    if (const std::optional<ProfileReport> streamed = stream_bytes(bytes, window)) {
      EXPECT_EQ(*streamed, whole) << "window " << window;
    }
  }
  EXPECT_EQ(read_bytes(bytes), whole);
  return whole;
}

std::uint32_t segment_count(std::string_view bytes) {
  std::uint32_t less_one = 0;
  std::memcpy(&less_one, bytes.data(), 4);
  return less_one + 1;
}

capnp::Text::Reader text(const SharedText& value) {
  return capnp::Text::Reader(value.data(), value.size());
}

void build_step(const ProfileStep& step, schema::Step::Builder wire) {
  wire.setLocalIndex(step.local_index);
  wire.setPhase(step.phase);
  wire.setEpoch(step.epoch);
  if (!step.operation.empty()) wire.setOperation(text(step.operation));
  wire.setKind(static_cast<schema::StepKind>(step.kind));
  if (!step.kernel.empty()) wire.setKernel(text(step.kernel));
  wire.setExchangeEventCycles(step.exchange_event_cycles);
  if (!step.metadata.empty()) {
    auto metadata = wire.initMetadata(static_cast<unsigned>(step.metadata.size()));
    for (unsigned i = 0; i < metadata.size(); ++i) {
      if (!step.metadata[i].name.empty()) metadata[i].setName(text(step.metadata[i].name));
      if (!step.metadata[i].value.empty()) metadata[i].setValue(text(step.metadata[i].value));
    }
  }
  if (!step.exchange_activities.empty()) {
    auto activities = wire.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
    for (unsigned i = 0; i < activities.size(); ++i) {
      activities[i].setKind(static_cast<schema::ExchangeActivityKind>(step.exchange_activities[i].kind));
      activities[i].setStartCycle(step.exchange_activities[i].start_cycle);
      activities[i].setEndCycle(step.exchange_activities[i].end_cycle);
    }
  }
}

// The report as the library's builder writes it, a step of its own for
// every sample, right after the sample's tile's list: the layout of every
// profile this program wrote before it shared its steps.
std::string builder_bytes(const ProfileReport& report) {
  // One segment, as the program's builder made it.
  capnp::MallocMessageBuilder message(1 << 16, capnp::AllocationStrategy::FIXED_SIZE);
  auto root = message.initRoot<schema::Profile>();
  root.setSchemaVersion(5);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned t = 0; t < tiles.size(); ++t) {
    tiles[t].setPhysicalTile(report.tiles[t].physical_tile);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(report.tiles[t].samples.size()));
    for (unsigned s = 0; s < samples.size(); ++s) {
      const CycleSample& sample = report.tiles[t].samples[s];
      samples[s].setStartCycle(sample.start_cycle);
      samples[s].setEndCycle(sample.end_cycle);
      build_step(report.step(sample), samples[s].initStep());
    }
  }
  kj::VectorOutputStream out;
  capnp::writeMessage(out, message);
  return std::string(reinterpret_cast<const char*>(out.getArray().begin()), out.getArray().size());
}

ProfileStep compute_step(std::uint32_t index, std::string operation, std::vector<ProfileMetadata> metadata = {}) {
  ProfileStep step;
  step.local_index = index;
  step.operation = operation;
  step.kind = ProfileStepKind::Compute;
  step.kernel = "matmul_f32";
  step.metadata = std::move(metadata);
  return step;
}

// A report with a bit of everything: wrapped counters, texts of every
// length around a word boundary, non-ASCII, empty metadata, all kinds,
// steps repeated across tiles.
ProfileReport varied_report() {
  std::vector<ExpandedTile> tiles;
  for (std::uint32_t t = 0; t < 3; ++t) {
    ExpandedTile tile{t * 0x10001, {}};
    for (std::uint32_t s = 0; s < 5 * t; ++s) {
      ProfileStep step;
      step.local_index = s;
      step.phase = s / 2;
      step.epoch = t % 2;
      step.operation = std::string(s + 5, 'o');
      step.kind = static_cast<ProfileStepKind>(s % 4);
      step.kernel = s % 2 ? "größe" : "";
      if (s % 3 == 0) step.metadata = {{"invocations", std::to_string(s)}, {"", ""}, {"shape", "64x64"}};
      if (s % 4 == 0) {
        step.exchange_activities = {{ExchangeActivityKind::Send, 0, s}, {ExchangeActivityKind::PartnerBusy, s, 9}};
      }
      step.exchange_event_cycles = s * 100;
      tile.samples.push_back({step, 0xFFFFFF00 + 40 * s, 0xFFFFFF00 + 40 * s + 40});
    }
    tiles.push_back(tile);
  }
  return make_profile_report(0xFFFFFFFFFFFFFFFF, tiles);
}

TEST(ProfileRead, HandWrittenProfileReadsBackFieldByField) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 3);
  root.u32(4, 0xFFFFFFFF);  // unused
  root.u64(8, 1'250'000'000);
  auto tiles = m.struct_list(root.pointer(0), 2, 1, 1);
  tiles[0].u32(0, 17);
  tiles[0].u32(4, 0xFFFFFFFF);  // unused
  auto samples = m.struct_list(tiles[0].pointer(0), 2, 1, 1);
  samples[0].u32(0, 0xFFFFFFF0);
  samples[0].u32(4, 0x10);
  const StructAt step = m.new_struct(samples[0].pointer(0), 3, 4);
  write_step(step, 4, 5, 6, 1, 7);
  m.text(step.pointer(0), "layer1/matmul");
  m.text(step.pointer(1), "matmul_f32");
  auto metadata = m.struct_list(step.pointer(2), 2, 0, 2);
  m.text(metadata[0].pointer(0), "invocations");
  m.text(metadata[0].pointer(1), "4");
  // The second entry has an empty name and value: null pointers.
  auto activities = m.struct_list(step.pointer(3), 1, 2, 0);
  activities[0].u16(0, 1);
  activities[0].u32(4, 11);
  activities[0].u32(8, 12);
  samples[1].u32(0, 0x10);
  samples[1].u32(4, 0x8);  // runs backwards: carried as it is
  // samples[1] has no step: a default one.
  tiles[1].u32(0, 3);

  const ProfileStep first{4,
                          5,
                          6,
                          "layer1/matmul",
                          ProfileStepKind::Compute,
                          "matmul_f32",
                          {{"invocations", "4"}, {"", ""}},
                          {{ExchangeActivityKind::Receive, 11, 12}},
                          7};
  const ProfileReport want =
      make_profile_report(1'250'000'000, {{17, {{first, 0xFFFFFFF0, 0x10}, {ProfileStep{}, 0x10, 0x8}}}, {3, {}}});
  EXPECT_EQ(read_every_way(m.bytes()), want);
}

TEST(ProfileRead, SchemaVersions) {
  struct Case {
    std::uint32_t version;
    bool accepted;
  };
  for (const Case c :
       {Case{0, false}, Case{1, true}, Case{2, true}, Case{5, true}, Case{6, false}, Case{0xFFFFFFFF, false}}) {
    HandmadeMessage m;
    const StructAt root = m.root(2, 1);
    root.u32(0, c.version);
    root.u64(8, 99);
    if (c.accepted) {
      EXPECT_EQ(read_bytes(m.bytes()).clock_hz, 99u) << c.version;
      continue;
    }
    try {
      read_bytes(m.bytes());
      ADD_FAILURE() << "version " << c.version << " was accepted";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
      EXPECT_EQ(std::string(error.what()),
                "invalid package: unsupported profile schema version " + std::to_string(c.version));
    }
  }
  // A null root is a profile of version 0.
  HandmadeMessage null_root;
  null_root.allocate(0, 1);
  EXPECT_THROW(
      {
        try {
          read_bytes(null_root.bytes());
        } catch (const PackageError& error) {
          EXPECT_STREQ(error.what(), "invalid package: unsupported profile schema version 0");
          throw;
        }
      },
      PackageError);
}

struct FailureCase {
  const char* name;
  std::function<void(HandmadeMessage&, const StructAt& step)> spoil;
  PackageError::Kind kind;
  const char* message;
};

class ProfileReadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProfileReadFailure, GivesTheDefinedError) {
  const FailureCase& c = GetParam();
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 5);
  auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
  auto samples = m.struct_list(tiles[0].pointer(0), 1, 1, 1);
  const StructAt step = m.new_struct(samples[0].pointer(0), 3, 4);
  c.spoil(m, step);
  // The stream gives a fault to the whole read, which reports it.
  EXPECT_FALSE(stream_bytes(m.bytes()).has_value());
  try {
    read_bytes(m.bytes());
    FAIL() << "accepted";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileReadFailure,
    ::testing::Values(FailureCase{"BadUtf8InKernel",
                                  [](HandmadeMessage& m, const StructAt& step) { m.text(step.pointer(1), "k\xC3"); },
                                  PackageError::Kind::Utf8, "incomplete utf-8 byte sequence from index 1"},
                      FailureCase{"BadUtf8InMetadataValue",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    auto metadata = m.struct_list(step.pointer(2), 1, 0, 2);
                                    m.text(metadata[0].pointer(1), "\xFF");
                                  },
                                  PackageError::Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 0"},
                      FailureCase{"UnknownStepKind", [](HandmadeMessage&, const StructAt& step) { step.u16(12, 4); },
                                  PackageError::Kind::SchemaEnum, "4"},
                      FailureCase{"UnknownActivityKind",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    auto activities = m.struct_list(step.pointer(3), 1, 2, 0);
                                    activities[0].u16(0, 3);
                                  },
                                  PackageError::Kind::SchemaEnum, "3"},
                      FailureCase{"StepPointerIsAList",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    // The sample's step pointer, one word before the step.
                                    m.word(step.data + -1) = 1 | std::uint64_t{2} << 32 | std::uint64_t{8} << 35;
                                  },
                                  PackageError::Kind::Capnp, "non-struct pointer"},
                      FailureCase{"TextOutsideTheSegment",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    m.list_pointer(step.pointer(0), step.data + 1000, ElementSize::Byte, 4);
                                  },
                                  PackageError::Kind::Capnp, "out-of-bounds text pointer"},
                      FailureCase{"TextWithoutItsNul",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    m.data(step.pointer(1), "abc");  // the same bytes, without the NUL
                                  },
                                  PackageError::Kind::Capnp, "not NUL-terminated"},
                      FailureCase{"TextOfWords",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    m.u32_list(step.pointer(0), std::vector<std::uint32_t>{1, 2});
                                  },
                                  PackageError::Kind::Capnp, "non-bytes"},
                      FailureCase{"MetadataAsBits",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    m.list_pointer(step.pointer(2), m.allocate(0, 1), ElementSize::Bit, 3);
                                  },
                                  PackageError::Kind::Capnp, "bit list"},
                      FailureCase{"CompositeListLongerThanItsWords",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    auto activities = m.struct_list(step.pointer(3), 2, 2, 0);
                                    m.list_pointer(step.pointer(3), activities[0].data + -1, ElementSize::Composite, 3);
                                  },
                                  PackageError::Kind::Capnp, "overrun"},
                      FailureCase{"FarPointerToNoSegment",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    m.word(step.pointer(0)) = wire::far_pointer(7, 0);
                                  },
                                  PackageError::Kind::Capnp, "unknown segment"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileRead, TruncatedAndEmptyFilesAreCapnpErrors) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 5);
  const std::string bytes = m.bytes();
  for (const std::string& cut : {std::string(), bytes.substr(0, 4), bytes.substr(0, bytes.size() - 8)}) {
    try {
      read_bytes(cut);
      ADD_FAILURE() << cut.size() << " bytes were accepted";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.kind(), PackageError::Kind::Capnp) << error.what();
    }
  }
}

// A tile whose samples all share their steps, in any order: the compact
// layout a writer may choose. Each step is read once, wherever it lies and
// however often it is named, so the file reads (and costs) what its bytes
// say; a step memo that only remembers recent places would decode them
// again and again.
std::string round_robin(std::uint32_t samples, std::uint32_t steps, bool steps_first) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 5);
  root.u64(8, 1000);
  std::vector<StructAt> structs;
  const auto make_steps = [&] {
    for (std::uint32_t s = 0; s < steps; ++s) {
      const StructAt step{&m, m.allocate(0, 7), 3, 4};
      write_step(step, s, s % 7, 0, 1, 0);
      m.text(step.pointer(0), "layer" + std::to_string(s));
      structs.push_back(step);
    }
  };
  if (steps_first) make_steps();
  auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
  auto list = m.struct_list(tiles[0].pointer(0), samples, 1, 1);
  if (!steps_first) make_steps();
  for (std::uint32_t i = 0; i < samples; ++i) {
    list[i].u32(0, 10 * i);
    list[i].u32(4, 10 * i + 10);
    m.struct_pointer(list[i].pointer(0), structs[i % steps].data, 3, 4);
  }
  return m.bytes();
}

TEST(ProfileRead, SharedStepsInAnyOrderReadOnce) {
  for (const bool steps_first : {false, true}) {
    const std::string bytes = round_robin(60'000, 2'000, steps_first);
    const ProfileReport report = read_every_way(bytes);
    ASSERT_EQ(report.tiles.at(0).samples.size(), 60'000u);
    EXPECT_EQ(report.steps.size(), 2'000u);
    const CycleSample& last = report.tiles[0].samples.back();
    EXPECT_EQ(report.step(last).local_index, 59'999u % 2'000u);
    EXPECT_EQ(report.step(last).operation, "layer" + std::to_string(59'999 % 2'000));
  }
}

// Messages that claim far more than they hold. Each must be read, or fail
// as a message fault, after work in proportion to its size, not its claims.
TEST(ProfileRead, ClaimsBeyondTheMessageAreRefused) {
  const auto expect_capnp = [](const std::string& bytes, const char* text) {
    try {
      read_bytes(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
      EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
  };
  const auto one_tile = [](HandmadeMessage& m, std::uint32_t samples) {
    const StructAt root = m.root(2, 1);
    root.u32(0, 5);
    auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
    return m.struct_list(tiles[0].pointer(0), samples, 1, 1);
  };
  {
    // 20,000 samples whose steps all point at one step with a long metadata
    // list: the step is read once.
    HandmadeMessage m;
    auto samples = one_tile(m, 20'000);
    const StructAt step = m.new_struct(samples[0].pointer(0), 3, 4);
    auto metadata = m.struct_list(step.pointer(2), 200, 0, 2);
    for (auto& entry : metadata) m.text(entry.pointer(0), "n");
    for (auto& sample : samples) m.struct_pointer(sample.pointer(0), step.data, 3, 4);
    const ProfileReport report = read_every_way(m.bytes());
    ASSERT_EQ(report.tiles.at(0).samples.size(), 20'000u);
    EXPECT_EQ(report.steps.size(), 1u);
    EXPECT_EQ(report.steps[0].metadata.size(), 200u);
  }
  {
    // 20,000 copies of one step, each pointing at one metadata list of 200
    // entries: the list is read once, not 20,000 times.
    HandmadeMessage m;
    auto samples = one_tile(m, 20'000);
    std::vector<StructAt> steps;
    for (auto& sample : samples) steps.push_back(m.new_struct(sample.pointer(0), 3, 4));
    auto metadata = m.struct_list(steps[0].pointer(2), 200, 0, 2);
    for (auto& entry : metadata) m.text(entry.pointer(0), "n");
    const Where tag{0, metadata[0].data.word - 1};
    for (std::size_t i = 1; i < steps.size(); ++i)
      m.list_pointer(steps[i].pointer(2), tag, ElementSize::Composite, 400);
    const ProfileReport report = read_bytes(m.bytes());
    EXPECT_EQ(report.steps.size(), 1u);
    // Made distinct, the same steps would hold 20,000 lists: more memory
    // than the file may cost.
    for (std::size_t i = 1; i < steps.size(); ++i) steps[i].u32(0, static_cast<std::uint32_t>(i));
    expect_capnp(m.bytes(), "Message would take more than");
  }
  {
    // Steps whose operations overlap, each one word into the last: every
    // text is a new place, and together they hold far more than the file.
    HandmadeMessage m;
    auto samples = one_tile(m, 2'000);
    const Where text = m.text(m.allocate(0, 1), std::string(16'000, 'x'));
    for (std::uint32_t i = 0; i < samples.size(); ++i) {
      const StructAt step = m.new_struct(samples[i].pointer(0), 3, 4);
      m.list_pointer(step.pointer(0), text + i, ElementSize::Byte, 16'001 - 8 * i);
    }
    expect_capnp(m.bytes(), "traversal limit");
  }
  {
    // Half a billion samples of no size in a message of a few words.
    HandmadeMessage m;
    const StructAt root = m.root(2, 1);
    root.u32(0, 5);
    auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
    const Where tag = m.allocate(0, 1);
    m.list_pointer(tiles[0].pointer(0), tag, ElementSize::Composite, 0);
    m.word(tag) = std::uint64_t{(1u << 29) - 1} << 2;
    expect_capnp(m.bytes(), "Message would take more than");
  }
}

// Steps repeat on every tile; a reader finds equal steps again by their
// bytes. The guesses it makes must never change what is read.
TEST(ProfileRead, RepeatedStepsAreFoundAgainAndReadBackEqual) {
  ProfileStep exchange{0,
                       1,
                       2,
                       "layer0/exchange",
                       ProfileStepKind::Exchange,
                       "",
                       {{"bytes", "4096"}},
                       {{ExchangeActivityKind::Send, 0, 40}, {ExchangeActivityKind::Receive, 8, 60}},
                       96};
  const ProfileStep compute = compute_step(1, "layer0/matmul", {{"invocations", "4"}, {"m", "64"}});
  ProfileStep other = compute;
  other.metadata[1].value = "65";  // the same size, other bytes
  // The exchange is followed by compute and by other in turn, so the step
  // that followed it last time is the wrong guess every time, with bytes of
  // the same size.
  const ProfileStep* const order[] = {&exchange, &compute, &exchange, &other};
  std::vector<ExpandedTile> tiles;
  for (std::uint32_t t = 0; t < 3; ++t) {
    ExpandedTile tile{t, {}};
    for (std::uint32_t s = 0; s < 30; ++s) tile.samples.push_back({*order[s % 4], 100 * s + t, 100 * s + 90});
    tiles.push_back(tile);
  }
  const ProfileReport report = make_profile_report(1'000, tiles);
  // Every sample with a step of its own, as the library's builder writes.
  const std::string bytes = builder_bytes(report);
  ASSERT_TRUE(stream_bytes(bytes).has_value()) << "the builder's layout is streamed";
  const ProfileReport read = read_every_way(bytes);
  EXPECT_EQ(read, report);
  EXPECT_EQ(read.steps.size(), 3u);
}

TEST(ProfileRead, EqualBytesThatReadDifferentlyAreNotTakenForOneStep) {
  // Two steps whose bytes are the same but mean different steps: a text
  // pointer that leads out of the step's bytes, and a step pointer that
  // gives the second step one pointer less.
  struct Case {
    const char* name;
    bool text_outside;
  };
  for (const Case c : {Case{"text outside", true}, Case{"fewer pointers", false}}) {
    HandmadeMessage m;
    const StructAt root = m.root(2, 1);
    root.u32(0, 5);
    auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
    auto samples = m.struct_list(tiles[0].pointer(0), 3, 1, 1);
    // Each step: 7 words of struct and 3 of activity list, 10 in all.
    const Where first = m.allocate(0, 30);
    for (int i = 0; i < 2; ++i) {
      const StructAt step{&m, first + 10 * i, 3, 4};
      write_step(step, 0, 4, 0, 0, 50);
      m.list_pointer(step.pointer(3), first + 10 * i + 7, ElementSize::Composite, 2);
      m.word(first + 10 * i + 7) = 1 << 2 | std::uint64_t{2} << 32;
      m.word(first + 10 * i + 8) = 0x0000000500000000 | 2;  // partner busy from 5
      m.word(first + 10 * i + 9) = 9;                       // to 9
      if (c.text_outside) {
        // Each step's operation lies 23 words after it: outside its bytes,
        // at different texts.
        m.list_pointer(step.pointer(0), first + 10 * i + 23, ElementSize::Byte, 5);
      }
    }
    m.struct_pointer(samples[0].pointer(0), first, 3, 4);
    m.struct_pointer(samples[1].pointer(0), first + 10, 3, c.text_outside ? 4 : 3);
    m.struct_pointer(samples[2].pointer(0), first + 20, 0, 0);
    if (c.text_outside) {
      m.allocate(0, 11);
      m.put_bytes(first + 23, 0, "XXXX", 5);
      m.put_bytes(first + 33, 0, "YYYY", 5);
    }
    const ProfileReport report = read_every_way(m.bytes());
    const auto& got = report.tiles.at(0).samples;
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(report.step(got[0]).exchange_activities.size(), 1u) << c.name;
    if (c.text_outside) {
      EXPECT_EQ(report.step(got[0]).operation, "XXXX") << c.name;
      EXPECT_EQ(report.step(got[1]).operation, "YYYY") << c.name;
    } else {
      EXPECT_TRUE(report.step(got[1]).exchange_activities.empty()) << c.name;
    }
  }
}

ProfileReport random_report(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<ProfileStep> plan(1 + random() % 6);
  for (std::uint32_t s = 0; s < plan.size(); ++s) {
    ProfileStep& step = plan[s];
    step = compute_step(s, "op" + std::to_string(random() % 3));
    step.kind = static_cast<ProfileStepKind>(random() % 4);
    if (random() % 3 == 0) step.kernel = "";
    const std::uint32_t entries = random() % 3;
    for (std::uint32_t i = 0; i < entries; ++i) step.metadata.push_back({fmt::format("m{}", i), "v"});
    if (random() % 2 == 0) step.exchange_activities = {{ExchangeActivityKind::Receive, s, 2 * s + 1}};
  }
  std::vector<ExpandedTile> tiles(random() % 4);
  for (std::uint32_t t = 0; t < tiles.size(); ++t) {
    tiles[t].physical_tile = static_cast<std::uint32_t>(random());
    const std::uint32_t samples = random() % 12;
    for (std::uint32_t s = 0; s < samples; ++s) {
      tiles[t].samples.push_back(
          {plan[random() % plan.size()], static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random())});
    }
  }
  return make_profile_report(random(), tiles);
}

TEST(ProfileRead, EveryLayoutReadsAsTheLibraryReadsIt) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    const ProfileReport report = random_report(seed);
    const std::string bytes = RandomLayout(report, seed).bytes();
    EXPECT_EQ(read_every_way(bytes), report) << "seed " << seed;
  }
}

TEST(ProfileRead, OnlyWhatTheStreamCannotReachIsReadWhole) {
  // Our writer's layout and the builder's are read front to back, through
  // a window much smaller than the file; steps stored before the samples
  // that name them need the whole read.
  const ProfileReport report = varied_report();
  for (const std::string& bytes : {written_profile(report), builder_bytes(report)}) {
    const std::optional<ProfileReport> streamed = stream_bytes(bytes, 64);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(*streamed, report);
  }
  EXPECT_TRUE(stream_bytes(round_robin(100, 10, false)).has_value());
  EXPECT_FALSE(stream_bytes(round_robin(100, 10, true)).has_value());
  EXPECT_EQ(read_bytes(round_robin(100, 10, true)).steps.size(), 10u);
}

TEST(ProfileRead, ReportsHowFarItGot) {
  using ::testing::ElementsAre;
  using ::testing::StartsWith;
  const std::string bytes = written_profile(varied_report());
  const std::string size = progress_bytes(static_cast<double>(bytes.size()));

  // The stream, by the bytes its window has read, through a window so small
  // that it moves many times.
  progress_test::DrawingProgress stream;
  ASSERT_TRUE(read_profile_streaming(testing::memory_file(bytes), 64, &stream.progress).has_value());
  const std::vector<std::string> lines = stream.terminal.lines();
  ASSERT_GT(lines.size(), 4u);
  EXPECT_THAT(lines.front(), StartsWith("reading  0%  0 B/"));
  EXPECT_THAT(lines.back(), StartsWith(fmt::format("reading  100%  {0}/{0}  ", size)));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(std::stoi(lines[i - 1].substr(9)), std::stoi(lines[i].substr(9))) << lines[i];
  }
  EXPECT_TRUE(stream.terminal.erased());

  // The whole read: the file's bytes, then the tiles decoded from memory.
  progress_test::DrawingProgress whole;
  (void)read_profile_whole(testing::memory_file(bytes), &whole.progress);
  EXPECT_THAT(whole.terminal.lines(),
              ElementsAre(StartsWith("reading  0%  0 B/"), StartsWith(fmt::format("reading  100%  {0}/{0}  ", size)),
                          StartsWith("decoding  0%  0/3 tiles"), StartsWith("decoding  33%  1/3 tiles  "),
                          StartsWith("decoding  66%  2/3 tiles  "), StartsWith("decoding  100%  3/3 tiles  ")));
  EXPECT_TRUE(whole.terminal.erased());
}

TEST(ProfileWrite, RoundTripGivesAnEqualReportInOneSegment) {
  for (const ProfileReport& report : {ProfileReport{}, ProfileReport{7, {}, {{1, {}}}}, varied_report()}) {
    const std::string bytes = written_profile(report);
    EXPECT_EQ(read_every_way(bytes), report);
    EXPECT_EQ(segment_count(bytes), 1u);
  }
}

TEST(ProfileWrite, WritesEachStepOnce) {
  // 3 tiles of 40 samples naming the same 4 steps: the file holds 4 steps,
  // not 120.
  std::vector<ExpandedTile> tiles(3);
  for (std::uint32_t t = 0; t < 3; ++t) {
    for (std::uint32_t s = 0; s < 40; ++s) {
      tiles[t].samples.push_back({compute_step(s % 4, "a long operation name " + std::to_string(s % 4)), s, s + 1});
    }
  }
  const ProfileReport report = make_profile_report(1, tiles);
  const std::string bytes = written_profile(report);
  EXPECT_EQ(read_every_way(bytes), report);
  EXPECT_LT(bytes.size(), builder_bytes(report).size() / 5);
}

TEST(ProfileWrite, SegmentsOfAnySizeReadBack) {
  // A segment limit of a few dozen words splits the message tile by tile;
  // each segment repeats the steps its tiles name, and a tile that cannot
  // fit one segment is refused rather than written wrong.
  const ProfileReport report = varied_report();
  // The message in one segment takes its words less the segment table's:
  // a limit of exactly that keeps one segment, one word less makes two.
  const std::uint64_t whole = written_profile(report).size() / 8 - 1;
  for (const std::uint64_t words : {whole - 1, whole}) {
    const std::string bytes = written_profile(report, words);
    EXPECT_EQ(read_every_way(bytes), report) << words;
    ASSERT_TRUE(stream_bytes(bytes, 64).has_value()) << words;
    EXPECT_EQ(segment_count(bytes), words < whole ? 2u : 1u) << words;
  }
  // Tiles that run one plan, two tiles to a segment: each segment has its
  // own copies of the steps, bytes equal to the last segment's, and the
  // stream finds them again by place for the segment's second tile.
  std::vector<ExpandedTile> tiles(4);
  for (std::uint32_t t = 0; t < tiles.size(); ++t) {
    for (std::uint32_t s = 0; s < 24; ++s) tiles[t].samples.push_back({compute_step(s % 8, "op"), 10 * s, 10 * s + 5});
  }
  const ProfileReport repeated = make_profile_report(1, tiles);
  // Room for the tiles list and two tiles with their steps, not for three.
  const std::uint64_t two_tiles = written_profile(make_profile_report(1, {tiles[0], tiles[1]})).size() / 8 - 1;
  const std::string split = written_profile(repeated, two_tiles + 10);
  EXPECT_EQ(segment_count(split), 2u);
  const std::optional<ProfileReport> streamed = stream_bytes(split, 64);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, repeated);
  EXPECT_EQ(read_every_way(split), repeated);
  try {
    written_profile(report, 30);
    FAIL() << "a tile larger than a segment was written";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
    EXPECT_NE(std::string(error.what()).find("more than one segment can hold"), std::string::npos) << error.what();
  }
}

TEST(ProfileWrite, StoresTheCurrentVersionWhateverWasRead) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 2);
  const std::string bytes = written_profile(read_bytes(m.bytes()));
  std::uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 16, 4);  // after the segment table and the root pointer
  EXPECT_EQ(version, 5u);
}

TEST(ProfileWrite, WritesTheWireLayoutWordByWord) {
  // The same message made by hand from the wire tables, objects in the order
  // the writer creates them; the bytes must agree exactly.
  const ProfileStep step{9,
                         2,
                         1,
                         "exchange/x",
                         ProfileStepKind::Synchronization,
                         "k",
                         {{"m", "64"}},
                         {{ExchangeActivityKind::PartnerBusy, 3, 8}},
                         120};
  const ProfileReport report = make_profile_report(1'500'000'000, {{42, {{step, 0xFFFFFFFE, 5}}}});

  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 5);
  root.u64(8, 1'500'000'000);
  auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
  tiles[0].u32(0, 42);
  auto samples = m.struct_list(tiles[0].pointer(0), 1, 1, 1);
  samples[0].u32(0, 0xFFFFFFFE);
  samples[0].u32(4, 5);
  const StructAt wire_step = m.new_struct(samples[0].pointer(0), 3, 4);
  write_step(wire_step, 9, 2, 1, 2, 120);
  m.text(wire_step.pointer(0), "exchange/x");
  m.text(wire_step.pointer(1), "k");
  auto metadata = m.struct_list(wire_step.pointer(2), 1, 0, 2);
  m.text(metadata[0].pointer(0), "m");
  m.text(metadata[0].pointer(1), "64");
  auto activities = m.struct_list(wire_step.pointer(3), 1, 2, 0);
  activities[0].u16(0, 2);
  activities[0].u32(4, 3);
  activities[0].u32(8, 8);

  EXPECT_EQ(written_profile(report), m.bytes());
}

TEST(ProfileWrite, AFailedWriteIsACapnpError) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    varied_report().write(FileDescriptor(fd));
    FAIL() << "a write to a full device succeeded";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
    EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace zuv::package
