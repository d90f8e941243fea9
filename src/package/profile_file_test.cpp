#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "package/handmade_message.hpp"
#include "package/package_error.hpp"
#include "package/profile_report.hpp"

namespace zuv::package {
namespace {

using testing::HandmadeMessage;
using testing::StructAt;

ProfileReport read_bytes(std::string_view bytes) {
  return ProfileReport::read(testing::memory_file(bytes));
}

// What a writer put into a memory file.
std::string written(const ProfileReport& report) {
  FileDescriptor file(::memfd_create("profile", MFD_CLOEXEC));
  FileDescriptor reader(::dup(file.get()));
  report.write(std::move(file));
  std::string bytes;
  char buffer[4096];
  ::lseek(reader.get(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// Step fields at their wire offsets: 3 data words, 4 pointers.
void write_step(const StructAt& step, std::uint32_t local_index, std::uint32_t phase, std::uint32_t epoch,
                std::uint16_t kind, std::uint32_t event_cycles) {
  step.u32(0, local_index);
  step.u32(4, phase);
  step.u32(8, epoch);
  step.u16(12, kind);
  step.u32(16, event_cycles);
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

  ProfileReport want;
  want.clock_hz = 1'250'000'000;
  ProfileStep first{4,
                    5,
                    6,
                    "layer1/matmul",
                    ProfileStepKind::Compute,
                    "matmul_f32",
                    {{"invocations", "4"}, {"", ""}},
                    {{ExchangeActivityKind::Receive, 11, 12}},
                    7};
  want.tiles = {{17, {{first, 0xFFFFFFF0, 0x10}, {ProfileStep{}, 0x10, 0x8}}}, {3, {}}};
  EXPECT_EQ(read_bytes(m.bytes()), want);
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
                                  PackageError::Kind::Capnp, "Cap'n Proto error: "},
                      FailureCase{"TextOutsideTheSegment",
                                  [](HandmadeMessage& m, const StructAt& step) {
                                    m.list_pointer(step.pointer(0), step.data + 1000, testing::ElementSize::Byte, 4);
                                  },
                                  PackageError::Kind::Capnp, "Cap'n Proto error: "}),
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
  {
    // 20,000 samples whose steps all point at one step with a long metadata
    // list: the step is read once and shared.
    HandmadeMessage m;
    const StructAt root = m.root(2, 1);
    root.u32(0, 5);
    auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
    auto samples = m.struct_list(tiles[0].pointer(0), 20'000, 1, 1);
    const StructAt step = m.new_struct(samples[0].pointer(0), 3, 4);
    auto metadata = m.struct_list(step.pointer(2), 200, 0, 2);
    for (auto& entry : metadata) m.text(entry.pointer(0), "n");
    for (auto& sample : samples) m.struct_pointer(sample.pointer(0), step.data, 3, 4);
    const ProfileReport report = read_bytes(m.bytes());
    const auto& read = report.tiles.at(0).samples;
    ASSERT_EQ(read.size(), 20'000u);
    EXPECT_EQ(read[0].step->metadata.size(), 200u);
    EXPECT_TRUE(read[19'999].step.shares_with(read[0].step));
  }
  {
    // 20,000 steps of their own that all point at one metadata list: each
    // step would read it again, until the traversal limit ends it.
    HandmadeMessage m;
    const StructAt root = m.root(2, 1);
    root.u32(0, 5);
    auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
    auto samples = m.struct_list(tiles[0].pointer(0), 20'000, 1, 1);
    std::vector<StructAt> steps;
    for (auto& sample : samples) steps.push_back(m.new_struct(sample.pointer(0), 3, 4));
    auto metadata = m.struct_list(steps[0].pointer(2), 200, 0, 2);
    for (auto& entry : metadata) m.text(entry.pointer(0), "n");
    const testing::Where tag{0, metadata[0].data.word - 1};
    for (std::size_t i = 1; i < steps.size(); ++i) {
      steps[i].u32(0, static_cast<std::uint32_t>(i));  // every step its own
      m.list_pointer(steps[i].pointer(2), tag, testing::ElementSize::Composite, 400);
    }
    expect_capnp(m.bytes(), "traversal limit");
  }
  {
    // Half a billion samples of no size in a message of a few words.
    HandmadeMessage m;
    const StructAt root = m.root(2, 1);
    root.u32(0, 5);
    auto tiles = m.struct_list(root.pointer(0), 1, 1, 1);
    const testing::Where tag = m.allocate(0, 1);
    m.list_pointer(tiles[0].pointer(0), tag, testing::ElementSize::Composite, 0);
    m.word(tag) = std::uint64_t{(1u << 29) - 1} << 2;
    expect_capnp(m.bytes(), "traversal limit");
  }
}

// Steps repeat on every tile; a reader shares the step objects of equal
// steps. These check that sharing never changes what is read.
TEST(ProfileRead, RepeatedStepsAreSharedAndReadBackEqual) {
  ProfileStep exchange{0,
                       1,
                       2,
                       "layer0/exchange",
                       ProfileStepKind::Exchange,
                       "",
                       {{"bytes", "4096"}},
                       {{ExchangeActivityKind::Send, 0, 40}, {ExchangeActivityKind::Receive, 8, 60}},
                       96};
  ProfileStep compute{
      1, 1, 2, "layer0/matmul", ProfileStepKind::Compute, "matmul_f32", {{"invocations", "4"}, {"m", "64"}}, {}, 0};
  ProfileStep other = compute;
  other.metadata[1].value = "65";  // the same size, other bytes
  // The exchange is followed by compute and by other in turn, so the step
  // that followed it last time is the wrong guess every time, with bytes
  // of the same size.
  const ProfileStep* const order[] = {&exchange, &compute, &exchange, &other};
  ProfileReport report{1'000, {}};
  for (std::uint32_t t = 0; t < 3; ++t) {
    TileProfile tile{t, {}};
    for (std::uint32_t s = 0; s < 30; ++s) tile.samples.push_back({*order[s % 4], 100 * s + t, 100 * s + 90});
    report.tiles.push_back(tile);
  }
  const ProfileReport read = read_bytes(written(report));
  EXPECT_EQ(read, report);
  // Every sample but each tile's last can be found by its bytes.
  EXPECT_TRUE(read.tiles[2].samples[5].step.shares_with(read.tiles[0].samples[1].step));
  EXPECT_TRUE(read.tiles[1].samples[7].step.shares_with(read.tiles[0].samples[3].step));
  EXPECT_TRUE(read.tiles[1].samples[4].step.shares_with(read.tiles[2].samples[2].step));
  EXPECT_FALSE(read.tiles[0].samples[1].step.shares_with(read.tiles[0].samples[3].step));
}

TEST(ProfileRead, EqualBytesThatReadDifferentlyAreNotShared) {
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
    const testing::Where first = m.allocate(0, 30);
    for (int i = 0; i < 2; ++i) {
      const StructAt step{&m, first + 10 * i, 3, 4};
      write_step(step, 0, 4, 0, 0, 50);
      m.list_pointer(step.pointer(3), first + 10 * i + 7, testing::ElementSize::Composite, 2);
      m.word(first + 10 * i + 7) = 1 << 2 | std::uint64_t{2} << 32;
      m.word(first + 10 * i + 8) = 0x0000000500000000 | 2;  // partner busy from 5
      m.word(first + 10 * i + 9) = 9;                       // to 9
      if (c.text_outside) {
        // Each step's operation lies 23 words after it: outside its bytes,
        // at different texts.
        m.list_pointer(step.pointer(0), first + 10 * i + 23, testing::ElementSize::Byte, 5);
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
    const ProfileReport report = read_bytes(m.bytes());
    const auto& got = report.tiles.at(0).samples;
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(got[0].step->exchange_activities.size(), 1u) << c.name;
    if (c.text_outside) {
      EXPECT_EQ(got[0].step->operation, "XXXX") << c.name;
      EXPECT_EQ(got[1].step->operation, "YYYY") << c.name;
    } else {
      EXPECT_TRUE(got[1].step->exchange_activities.empty()) << c.name;
    }
  }
}

// A report with a bit of everything: wrapped counters, texts of every
// length around a word boundary, non-ASCII, empty metadata, all kinds.
ProfileReport varied_report() {
  ProfileReport report;
  report.clock_hz = 0xFFFFFFFFFFFFFFFF;
  for (std::uint32_t t = 0; t < 3; ++t) {
    TileProfile tile{t * 0x10001, {}};
    for (std::uint32_t s = 0; s < 5 * t; ++s) {
      ProfileStep step;
      step.local_index = s;
      step.phase = s / 2;
      step.epoch = t;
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
    report.tiles.push_back(tile);
  }
  return report;
}

TEST(ProfileWrite, RoundTripGivesAnEqualReportInOneSegment) {
  for (const ProfileReport& report : {ProfileReport{}, ProfileReport{7, {{1, {}}}}, varied_report()}) {
    const std::string bytes = written(report);
    EXPECT_EQ(read_bytes(bytes), report);
    // The writer sizes its message up front: exactly one segment.
    std::uint32_t segments_less_one = 1;
    std::memcpy(&segments_less_one, bytes.data(), 4);
    EXPECT_EQ(segments_less_one, 0u);
  }
}

TEST(ProfileWrite, StoresTheCurrentVersionWhateverWasRead) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 2);
  const std::string bytes = written(read_bytes(m.bytes()));
  std::uint32_t version = 0;
  std::memcpy(&version, bytes.data() + 16, 4);  // after the segment table and the root pointer
  EXPECT_EQ(version, 5u);
}

TEST(ProfileWrite, WritesTheWireLayoutWordByWord) {
  // The same message made by hand from the wire tables, objects in the order
  // the writer creates them; the bytes must agree exactly.
  ProfileReport report;
  report.clock_hz = 1'500'000'000;
  ProfileStep step{9,
                   2,
                   1,
                   "exchange/x",
                   ProfileStepKind::Synchronization,
                   "k",
                   {{"m", "64"}},
                   {{ExchangeActivityKind::PartnerBusy, 3, 8}},
                   120};
  report.tiles = {{42, {{step, 0xFFFFFFFE, 5}}}};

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

  EXPECT_EQ(written(report), m.bytes());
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
