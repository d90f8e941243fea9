#include "package/file_kind.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "package/application.hpp"
#include "package/handmade_message.hpp"
#include "package/profile_file.hpp"
#include "package/profile_report.hpp"
#include "package/profile_wire.hpp"
#include "package/random_profile_layout.hpp"
#include "package/schema/application.capnp.h"

namespace zuv::package {
namespace {

using testing::HandmadeMessage;
using testing::StructAt;
using testing::Where;
using testing::written_profile;

std::optional<FileKind> kind_of(std::string_view bytes) {
  return recognise_file_kind(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// What the readers make of the bytes, so that every file the acceptance
// cases hold is shown to be one its reader takes.
Application read_package(std::string_view bytes) {
  return Application::read(testing::memory_file(bytes));
}
ProfileReport read_profile(std::string_view bytes) {
  return ProfileReport::read(testing::memory_file(bytes));
}

// --- Profiles of several writers ---

ProfileReport small_report(std::uint32_t samples = 40) {
  ProfileStep step;
  step.operation = "layer0/matmul";
  step.kind = ProfileStepKind::Compute;
  step.kernel = "matmul_f32";
  step.metadata = {{"invocations", "4"}};
  std::vector<ExpandedTile> tiles;
  for (std::uint32_t t = 0; t < 3; ++t) {
    ExpandedTile& tile = tiles.emplace_back();
    tile.physical_tile = t;
    for (std::uint32_t s = 0; s < samples; ++s) tile.samples.push_back({step, 100 * s, 100 * s + 60});
  }
  return make_profile_report(1'500'000'000, tiles);
}

// A profile root of another writer's, larger than ours, reached through
// `reach` from the root pointer: version 5, a clock, one tile of one sample,
// and fields of its own in every word and pointer ours does not have. With
// `mimic`, those fields carry the package header's values wherever the
// package has them but in the first pointer, which holds the tiles.
std::string grown_profile(std::function<Where(HandmadeMessage&, Where)> reach, bool mimic, std::size_t segments) {
  HandmadeMessage m(segments);
  const Where pointer = reach(m, m.allocate(0, 1));
  const StructAt root = m.new_struct(pointer, 4, 3);
  root.u32(0, 5);
  root.u64(8, mimic ? 0x9C000 : 1'000'000);
  root.u64(16, 0xDEADBEEF);
  if (mimic) {
    root.u32(4, kTileMemoryBase);
    m.text(root.pointer(1), kPackageTarget);
  } else {
    m.text(root.pointer(1), "a field of its own");
  }
  m.data(root.pointer(2), "more");
  auto tiles = m.struct_list(root.pointer(0), 1, 2, 2);
  tiles[0].u32(0, 7);
  auto samples = m.struct_list(tiles[0].pointer(0), 1, 2, 1);
  samples[0].u32(0, 10);
  samples[0].u32(4, 30);
  return m.bytes();
}

// Ways from the root pointer to the root: directly, through a far pointer
// into segment 1, through a double-far pointer whose pad is in segment 2.
Where near(HandmadeMessage&, Where pointer) {
  return pointer;
}
Where far(HandmadeMessage& m, Where pointer) {
  return m.far_pointer(pointer, 1);
}

// A root in segment 1 reached through a double-far pointer whose two-word
// pad lies in segment 2; `fill` writes the root's fields.
std::string double_far_root(std::uint16_t data_words, std::uint16_t pointers,
                            const std::function<void(HandmadeMessage&, const StructAt&)>& fill) {
  HandmadeMessage m(3);
  const Where pointer = m.allocate(0, 1);
  const Where pad = m.allocate(2, 2);
  const StructAt root{&m, m.allocate(1, data_words + pointers), data_words, pointers};
  m.word(pointer) = 2 | 4 | std::uint64_t{pad.word} << 3 | std::uint64_t{2} << 32;
  m.word(pad) = wire::far_pointer(1, root.data.word);
  m.word(pad + 1) = wire::struct_pointer(0, data_words, pointers);
  fill(m, root);
  return m.bytes();
}

// --- Packages of several writers ---

void write_header(const StructAt& root) {
  root.u32(0, kPackageSchemaVersion);
  root.u32(4, kTileMemoryBase);
  root.u32(8, kTileMemorySize);
  root.message->text(root.pointer(1), kPackageTarget);
}

void one_tile(HandmadeMessage& m, const StructAt& root) {
  auto tiles = m.struct_list(root.pointer(2), 1, 2, 1);
  auto segments = m.struct_list(tiles[0].pointer(0), 1, 2, 1);
  segments[0].u32(0, kTileMemoryBase);
  segments[0].u32(4, 8);
}

// The library's builder, with first segments so small that the texts and
// tables land in later segments behind far pointers.
std::string built_package(unsigned first_segment_words) {
  capnp::MallocMessageBuilder message(first_segment_words, capnp::AllocationStrategy::FIXED_SIZE);
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(kPackageSchemaVersion);
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(kTileMemorySize);
  root.setCompilerVersion("qanc 4.2 built by the library");
  root.setTarget(std::string(kPackageTarget));
  auto tiles = root.initTiles(2);
  for (unsigned t = 0; t < 2; ++t) {
    tiles[t].setPhysicalTile(t);
    auto segment = tiles[t].initSegments(1)[0];
    segment.setAddress(kTileMemoryBase);
    segment.setMemorySize(16);
    segment.setData(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>("0123456789abcdef"), 16));
  }
  kj::VectorOutputStream out;
  capnp::writeMessage(out, message);
  return std::string(reinterpret_cast<const char*>(out.getArray().begin()), out.getArray().size());
}

// A package whose header text comes after a tile's data of `data_bytes`:
// a writer that sets its fields in another order than ours.
std::string package_with_target_last(std::size_t data_bytes) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 12);
  root.u32(0, kPackageSchemaVersion);
  root.u32(4, kTileMemoryBase);
  root.u32(8, kTileMemorySize);
  auto tiles = m.struct_list(root.pointer(2), 1, 2, 1);
  auto segments = m.struct_list(tiles[0].pointer(0), 1, 2, 1);
  segments[0].u32(0, kTileMemoryBase);
  segments[0].u32(4, static_cast<std::uint32_t>(data_bytes));
  m.data(segments[0].pointer(0), std::string(data_bytes, 'd'));
  m.text(root.pointer(1), kPackageTarget);
  return m.bytes();
}

struct Accepted {
  const char* name;
  std::function<std::string()> bytes;
  FileKind kind;
  std::optional<FileKind> recognised;  // as what, when not as its own kind

  friend void PrintTo(const Accepted& c, std::ostream* out) { *out << c.name; }
};

// Every file here is valid and read by its reader. It must never be taken
// for another kind: that would refuse it. Most are recognised as their own.
const Accepted kAccepted[] = {
    {"our profile writer", [] { return written_profile(small_report(), wire::kMaxSegmentWords); }, FileKind::Profile,
     FileKind::Profile},
    {"our writer, a tile to a segment", [] { return written_profile(small_report(), 150); }, FileKind::Profile,
     FileKind::Profile},
    {"our writer, no tiles", [] { return written_profile(make_profile_report(5, {}), wire::kMaxSegmentWords); },
     FileKind::Profile, FileKind::Profile},
    {"grown profile root", [] { return grown_profile(near, false, 1); }, FileKind::Profile, FileKind::Profile},
    {"grown profile root behind a far pointer", [] { return grown_profile(far, false, 2); }, FileKind::Profile,
     FileKind::Profile},
    {"grown profile root behind a double-far pointer",
     [] {
       return double_far_root(3, 2, [](HandmadeMessage& m, const StructAt& root) {
         root.u32(0, 1);
         m.struct_list(root.pointer(0), 0, 1, 1);
         m.text(root.pointer(1), "own");
       });
     },
     FileKind::Profile, FileKind::Profile},
    // Fields of its own where the package header lies leave it unrecognised,
    // never taken for a package: its first pointer holds its tiles.
    {"profile whose own fields mimic a package header", [] { return grown_profile(near, true, 1); }, FileKind::Profile,
     std::nullopt},
    {"profile with a field of its own in the hole of the root",
     [] {
       HandmadeMessage m;
       const StructAt root = m.root(2, 1);
       root.u32(0, 5);
       root.u32(4, 77);
       m.struct_list(root.pointer(0), 0, 1, 1);
       return m.bytes();
     },
     FileKind::Profile, std::nullopt},
    {"package by the library's builder", [] { return built_package(1024); }, FileKind::ApplicationPackage,
     FileKind::ApplicationPackage},
    {"package by the builder in segments of 8 words", [] { return built_package(8); }, FileKind::ApplicationPackage,
     FileKind::ApplicationPackage},
    {"grown package root behind a far pointer",
     [] {
       HandmadeMessage m(2);
       const StructAt root = m.new_struct(m.far_pointer(m.allocate(0, 1), 1), 4, 14);
       write_header(root);
       root.u64(16, ~std::uint64_t{0});
       m.text(root.pointer(0), "other compiler");
       one_tile(m, root);
       return m.bytes();
     },
     FileKind::ApplicationPackage, FileKind::ApplicationPackage},
    {"package root behind a double-far pointer",
     [] {
       return double_far_root(2, 12, [](HandmadeMessage& m, const StructAt& root) {
         write_header(root);
         one_tile(m, root);
       });
     },
     FileKind::ApplicationPackage, FileKind::ApplicationPackage},
    {"package whose target text is far past the first bytes", [] { return package_with_target_last(1 << 16); },
     FileKind::ApplicationPackage, FileKind::ApplicationPackage},
};

class AcceptedFile : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedFile, IsReadByItsReaderAndNeverTakenForAnotherKind) {
  const Accepted& c = GetParam();
  const std::string bytes = c.bytes();
  if (c.kind == FileKind::Profile) {
    EXPECT_NO_THROW(read_profile(bytes));
  } else {
    EXPECT_NO_THROW(read_package(bytes));
  }
  // As the command sees it: a regular file looked at anywhere.
  const FileDescriptor file = testing::memory_file(bytes);
  EXPECT_EQ(recognise_regular_file(file), c.recognised);
  EXPECT_NO_THROW(refuse_other_kind(recognise_regular_file(file), c.kind, "file"));
  // Only its first bytes: recognised as its own kind or not at all.
  const std::optional<FileKind> from_head = kind_of(std::string_view(bytes).substr(0, kKindPrefixBytes));
  EXPECT_TRUE(!from_head || from_head == c.kind) << file_kind_name(*from_head);
}

INSTANTIATE_TEST_SUITE_P(FileKind, AcceptedFile, ::testing::ValuesIn(kAccepted));

TEST(FileKind, ProfilesLaidOutAtRandomAreRecognisedAsProfiles) {
  // Several segments, near, far and double-far pointers to the tiles,
  // samples larger than the schema's.
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    const ProfileReport report = small_report();
    const std::string bytes = testing::RandomLayout(report, seed).bytes();
    ASSERT_EQ(read_profile(bytes), report) << "seed " << seed;
    EXPECT_EQ(recognise_regular_file(testing::memory_file(bytes)), FileKind::Profile) << "seed " << seed;
  }
}

// --- What is recognised, and what is left to the readers ---

std::string header_only(std::uint32_t version, std::uint32_t base, std::string_view target) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 12);
  root.u32(0, version);
  root.u32(4, base);
  root.u32(8, kTileMemorySize);
  if (!target.empty()) m.text(root.pointer(1), target);
  return m.bytes();
}

std::string profile_root(std::uint32_t version, bool tiles) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, version);
  if (tiles) m.struct_list(root.pointer(0), 1, 1, 1);
  return m.bytes();
}

// A profile of one tile whose tiles pointer word is replaced by what
// `word` makes of the pointer's place.
std::string profile_with_tiles_pointer(const std::function<std::uint64_t(Where)>& word) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 1);
  root.u32(0, 5);
  m.struct_list(root.pointer(0), 1, 1, 1);
  m.word(root.pointer(0)) = word(root.pointer(0));
  return m.bytes();
}
std::string profile_with_tiles_pointer(std::uint64_t word) {
  return profile_with_tiles_pointer([word](Where) { return word; });
}

std::string segment_count(std::uint32_t less_one) {
  std::string bytes(4096, '\0');
  std::memcpy(bytes.data(), &less_one, 4);
  return bytes;
}

struct Recognised {
  const char* name;
  std::string bytes;
  std::optional<FileKind> kind;

  friend void PrintTo(const Recognised& c, std::ostream* out) { *out << c.name; }
};

const Recognised kRecognised[] = {
    {"empty", "", FileKind::Empty},
    {"ELF identification", std::string("\177ELF\1\1\1", 7) + std::string(13, '\0'), FileKind::ElfObject},
    {"ELF magic alone, a 64-bit object's", "\177ELF\2", FileKind::ElfObject},
    {"ASCII text", "hello world\n\tindented\r\n", FileKind::Text},
    {"UTF-8 text with a byte-order mark", "\357\273\277gr\303\266\303\237e \342\234\223\n", FileKind::Text},
    {"coloured log line", "\33[1mINFO\33[0m reading\n", FileKind::Text},
    // The first bytes end inside a character that goes on past them.
    {"text cut inside a character", std::string(kKindPrefixBytes - 1, 'a') + "\342\234\223", FileKind::Text},
    {"text ending inside a character", "abc\342\234", std::nullopt},
    {"text with a NUL", std::string("ab\0cd", 5), std::nullopt},
    {"text with DEL", "ab\177cd", std::nullopt},
    {"invalid UTF-8", "ab\300\257", std::nullopt},
    {"a PE header", std::string("MZ\220\0", 4), std::nullopt},
    {"zeros", std::string(4096, '\0'), std::nullopt},
    // Broken packages keep their own errors: none is taken for a profile.
    {"package of version 4", header_only(4, kTileMemoryBase, "zuv21"), std::nullopt},
    {"package of version 6", header_only(6, kTileMemoryBase, "zuv21"), std::nullopt},
    {"package for ZUV21", header_only(5, kTileMemoryBase, "ZUV21"), std::nullopt},
    {"package with a zero base and no texts", header_only(5, 0, ""), std::nullopt},
    {"package with a zero base", header_only(5, 0, "zuv21"), std::nullopt},
    {"null root", std::string(16, '\0'), std::nullopt},
    {"package cut before its target", header_only(5, kTileMemoryBase, "zuv21").substr(0, 8 + 8 + 16 + 96),
     std::nullopt},
    // Broken profiles are named as what they are only when their root is
    // unmistakable; the rest keep the reader's errors.
    {"profile of version 0", profile_root(0, true), std::nullopt},
    {"profile of version 6", profile_root(6, true), std::nullopt},
    {"profile of version 1", profile_root(1, true), FileKind::Profile},
    {"profile without tiles", profile_root(5, false), std::nullopt},
    {"tiles out of the segment", profile_with_tiles_pointer(wire::list_pointer(100, wire::ElementSize::Composite, 2)),
     std::nullopt},
    {"tiles before the segment", profile_with_tiles_pointer(wire::list_pointer(-5, wire::ElementSize::Composite, 2)),
     std::nullopt},
    {"tiles as a byte list", profile_with_tiles_pointer(wire::list_pointer(0, wire::ElementSize::Byte, 8)),
     std::nullopt},
    {"tiles behind a far pointer to no segment", profile_with_tiles_pointer(wire::far_pointer(3, 0)), std::nullopt},
    {"tiles behind a far pointer past its segment", profile_with_tiles_pointer(wire::far_pointer(0, 1000)),
     std::nullopt},
    {"tiles behind a far pointer to itself",
     profile_with_tiles_pointer([](Where at) { return wire::far_pointer(0, at.word); }), std::nullopt},
    {"tiles behind a double-far pointer whose pad leads nowhere",
     profile_with_tiles_pointer([](Where at) { return wire::far_pointer(0, at.word) | 4; }), std::nullopt},
    {"tiles as a capability", profile_with_tiles_pointer(3), std::nullopt},
    {"513 segments", segment_count(512), std::nullopt},
    {"512 segments of nothing", segment_count(511), std::nullopt},
};

class RecognisedFile : public ::testing::TestWithParam<Recognised> {};

TEST_P(RecognisedFile, IsRecognisedAsItsKindOrNot) {
  const Recognised& c = GetParam();
  EXPECT_EQ(kind_of(c.bytes), c.kind);
  EXPECT_EQ(recognise_regular_file(testing::memory_file(c.bytes)), c.kind);
}

INSTANTIATE_TEST_SUITE_P(FileKind, RecognisedFile, ::testing::ValuesIn(kRecognised));

TEST(FileKind, PackageHeaderBeyondTheFirstBytesIsOnlySeenInTheFile) {
  const std::string bytes = package_with_target_last(1 << 16);
  EXPECT_EQ(kind_of(std::string_view(bytes).substr(0, kKindPrefixBytes)), std::nullopt);
  EXPECT_EQ(kind_of(bytes), FileKind::ApplicationPackage);
  // Given as a profile, it would read as one of tiles made of its text.
  EXPECT_NO_THROW(read_profile(bytes));
  try {
    refuse_other_kind(recognise_regular_file(testing::memory_file(bytes)), FileKind::Profile, "dir/app.pkg");
    FAIL() << "a package was taken for a profile";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "dir/app.pkg is an application package, not a profile");
    EXPECT_FALSE(error.cause());
  }
}

TEST(FileKind, MessagesNameTheFileWhatItIsAndWhatWasExpected) {
  const struct {
    FileKind found;
    FileKind expected;
    const char* message;
  } cases[] = {
      {FileKind::ElfObject, FileKind::Profile, "x/in is an ELF object, not a profile"},
      {FileKind::Profile, FileKind::ApplicationPackage, "x/in is a profile, not an application package"},
      {FileKind::ApplicationPackage, FileKind::ElfObject, "x/in is an application package, not an ELF object"},
      {FileKind::Text, FileKind::Profile, "x/in is text, not a profile"},
      {FileKind::Empty, FileKind::ElfObject, "x/in is empty, not an ELF object"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrong_file_kind("x/in", c.found, c.expected).message(), c.message);
  EXPECT_NO_THROW(refuse_other_kind(FileKind::Profile, FileKind::Profile, "x/in"));
  EXPECT_NO_THROW(refuse_other_kind(std::nullopt, FileKind::Profile, "x/in"));
}

TEST(FileKind, LooksAtABoundedNumberOfBytesWhateverTheMessageClaims) {
  // A message that claims 512 segments of 2^32 - 1 words, whose root's two
  // pointers lead, through a far and a double-far pointer, to the far end of
  // the last one: an input of any length, whose bytes past the first are
  // zeros. Once with a package's header values, once with a profile's, so
  // that each pointer is followed.
  for (const std::uint32_t base : {kTileMemoryBase, std::uint32_t{0}}) {
    std::vector<std::uint32_t> table(514, 0xFFFFFFFF);
    table[0] = 511;
    table[513] = 0;
    std::string head(reinterpret_cast<const char*>(table.data()), table.size() * 4);
    const std::uint64_t words[] = {
        wire::struct_pointer(0, 2, 2),      std::uint64_t{kTileMemoryBase} << 32 | 5, kTileMemorySize,
        wire::far_pointer(511, 0x1FFFFFFF), wire::far_pointer(511, 0x1FFFFFFD) | 4,
    };
    head.append(reinterpret_cast<const char*>(words), sizeof words);
    std::memcpy(head.data() + 2056 + 12, &base, 4);
    std::uint64_t asked = 0;
    std::uint64_t calls = 0;
    const ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
      asked += out.size();
      ++calls;
      std::fill(out.begin(), out.end(), 0);
      if (offset < head.size()) {
        const std::size_t n = std::min<std::uint64_t>(out.size(), head.size() - offset);
        std::memcpy(out.data(), head.data() + offset, n);
      }
      return out.size();
    };
    EXPECT_EQ(recognise_file_kind(read), std::nullopt);
    EXPECT_GT(calls, 4u) << "the pointers were not followed";
    EXPECT_LE(asked, kKindPrefixBytes + 8 + 2056 + 16 * 8);
    EXPECT_LE(calls, 20u);
  }
}

TEST(FileKind, RegularFilesAreLookedAtWithoutMovingTheirPosition) {
  const std::string bytes = std::string("prefix") + built_package(1024);
  const FileDescriptor file = testing::memory_file(bytes);
  ASSERT_EQ(::lseek(file.get(), 6, SEEK_SET), 6);
  EXPECT_EQ(recognise_regular_file(file), FileKind::ApplicationPackage);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 6);
  // The input starts where the bytes already read began.
  ASSERT_EQ(::lseek(file.get(), 26, SEEK_SET), 26);
  EXPECT_EQ(recognise_regular_file(file, 20), FileKind::ApplicationPackage);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 26);
  std::vector<std::uint8_t> head(bytes.begin() + 6, bytes.begin() + 26);
  EXPECT_EQ(recognise_after_reading(file, head), FileKind::ApplicationPackage);
  EXPECT_EQ(head.size(), 20u);
}

// A pipe holding the bytes, its write end closed.
FileDescriptor pipe_of(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  FileDescriptor read_end(fds[0]);
  FileDescriptor write_end(fds[1]);
  if (::write(write_end.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write");
  }
  return read_end;
}

TEST(FileKind, StreamsAreNeverReadUnlessTheCallerGivesUpOnThem) {
  const std::string profile = written_profile(small_report(200), wire::kMaxSegmentWords);
  ASSERT_GT(profile.size(), kKindPrefixBytes);
  ASSERT_LT(profile.size(), std::size_t{60000});  // what a pipe holds
  {
    // Left for the reader, whole.
    FileDescriptor pipe = pipe_of(profile);
    EXPECT_EQ(recognise_regular_file(pipe), std::nullopt);
    EXPECT_EQ(read_profile_whole(std::move(pipe)), small_report(200));
  }
  {
    // A caller that has read the first bytes of a stream and takes no more
    // of it unless it is its kind: read on to the prefix, and judged.
    FileDescriptor pipe = pipe_of(profile);
    std::vector<std::uint8_t> head(20);
    ASSERT_EQ(::read(pipe.get(), head.data(), head.size()), 20);
    EXPECT_EQ(recognise_after_reading(pipe, head), FileKind::Profile);
    EXPECT_EQ(head.size(), kKindPrefixBytes);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
              std::string_view(profile).substr(0, kKindPrefixBytes));
  }
  FileDescriptor empty = pipe_of("");
  std::vector<std::uint8_t> head;
  EXPECT_EQ(recognise_after_reading(empty, head), FileKind::Empty);
}

}  // namespace
}  // namespace zuv::package
