/*
 * Runs Application::validate on a table of cases. Each case starts from the same valid one-tile
 * application, changes it through a function and names the error expected, or none. Because
 * validation stops at its first violation, a change should break just one rule, unless the case is
 * about which of two faults is reported first. Many cases come in pairs that sit on either side of
 * a limit. The test also compares the application with a copy taken before, to show that
 * validation leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "package/application.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

// One tile (0) with one small segment, and nothing else: valid.
Application one_tile() {
  Application a;
  a.tiles = {{0, 0x4C000, 0, 0, {{0x4C000, 0x100, {}, 0}}}};
  return a;
}

// The data is left empty by default, which is allowed: only data longer than memory_size is
// refused.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return {address, memory_size, std::vector<std::uint8_t>(data_size), 0};
}

// Without slices only the name can be at fault.
Binding binding(std::string name, std::vector<RegionSlice> slices = {}) {
  return {std::move(name), "f32", {}, std::move(slices)};
}

// A host exchange with pages 0 (0x1000 bytes) and 1 (0x100 bytes), the command
// word at the start of page 0, and one call "c" with the given slices and
// batch ends filled in to cover them in one batch.
void with_call(Application& a, std::vector<HostSlice> inputs, std::vector<HostSlice> outputs = {}) {
  a.host_exchange.pages = {{0, 0x1000}, {1, 0x100}};
  HostCall call;
  call.name = "c";
  // An empty list gets no batch end at all, since an end of 0 would itself be refused.
  if (!inputs.empty()) call.input_batch_ends = {static_cast<std::uint32_t>(inputs.size())};
  if (!outputs.empty()) call.output_batch_ends = {static_cast<std::uint32_t>(outputs.size())};
  // Moved only after the sizes were read for the batch ends above.
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  a.host_exchange.calls = {call};
}

std::vector<SharedStep> steps(std::initializer_list<std::uint32_t> local_indices) {
  std::vector<SharedStep> out;
  for (std::uint32_t index : local_indices) {
    ProfileStep step;
    step.local_index = index;
    out.push_back(step);
  }
  return out;
}

HostSlice slice(std::uint32_t page, std::uint64_t offset, std::uint64_t size) {
  return {page, offset, 0, size};
}

struct Case {
  const char* name;
  std::function<void(Application&)> change;
  std::string error;  // empty: the application stays valid

  // Lets GoogleTest print the case's name in place of the raw bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class Validate : public ::testing::TestWithParam<Case> {};

TEST_P(Validate, AcceptsOrGivesTheFirstViolation) {
  Application a = one_tile();
  GetParam().change(a);
  // Taken after the change, so the last comparison sees only what validate did.
  const Application before = a;
  if (GetParam().error.empty()) {
    EXPECT_NO_THROW(a.validate());
  } else {
    try {
      a.validate();
      // Returns from the test at once; the catch below does not see it.
      FAIL() << "validation passed";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
      // The table leaves out the prefix that all these messages share.
      EXPECT_EQ(error.message(), "invalid package: " + GetParam().error);
      EXPECT_FALSE(error.cause());
    }
  }
  EXPECT_EQ(a, before);
}

auto& tile0(Application& a) {
  return a.tiles[0];
}

const Case kCases[] = {
    {"OneTileAlone", [](Application&) {}, ""},
    {"NoTiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
    // The first check that fails is the one reported.
    {"NoTilesBeforeBadWrites",
     [](Application& a) {
       // Both faults are present, an empty tile list and an offset of 6; the tile list is checked
       // first.
       a.tiles.clear();
       a.device_config_writes = {{6, 0}};
     },
     "application has no tiles"},
    {"WritesAlignedAndDistinct",
     [](Application& a) {
       a.device_config_writes = {{4, 1}, {8, 2}};
     },
     ""},
    {"WriteUnaligned",
     [](Application& a) {
       a.device_config_writes = {{6, 0}};
     },
     "unaligned or duplicate device configuration write"},
    {"WriteTwice",
     [](Application& a) {
       // The offset alone makes a repeat; the differing values do not help.
       a.device_config_writes = {{8, 0}, {8, 1}};
     },
     "unaligned or duplicate device configuration write"},
    {"DuplicateTile", [](Application& a) { a.tiles.push_back(a.tiles[0]); }, "duplicate physical tile 0"},
    // Tiles are checked one after the other, each for being a repeat, then
    // for its segments; the first repeat in list order is the one named.
    {"FirstRepeatedTileNamed",
     [](Application& a) {
       a.tiles = {a.tiles[0], a.tiles[0], a.tiles[0], a.tiles[0]};
       // The numbers become 2, 1, 1, 2. The second 1 comes before the second 2, so tile 1 is the
       // one named.
       a.tiles[0].physical_tile = a.tiles[3].physical_tile = 2;
       a.tiles[1].physical_tile = a.tiles[2].physical_tile = 1;
     },
     "duplicate physical tile 1"},
    {"SegmentFaultBeforeALaterRepeat",
     [](Application& a) {
       // Copied before tile 0 is spoiled, so the second tile's only fault is being a repeat.
       a.tiles.push_back(a.tiles[0]);
       tile0(a).segments = {segment(0x1000, 4)};
     },
     "invalid segment on tile 0: address=0x1000 end=0x1004 memory_size=4 data_size=0"},
    {"RepeatBeforeItsOwnSegments",
     [](Application& a) {
       a.tiles.push_back(a.tiles[0]);
       a.tiles.push_back(a.tiles[0]);
       // The numbers are now 0, 1, 0, and the third tile is both a repeat and has a bad segment.
       a.tiles[1].physical_tile = 1;
       a.tiles[2].segments = {segment(0x1000, 4)};
     },
     "duplicate physical tile 0"},
    {"SegmentFillsTileMemory", [](Application& a) { tile0(a).segments = {segment(0x4C000, 0x9C000)}; }, ""},
    {"SegmentOneBytePastTileMemory", [](Application& a) { tile0(a).segments = {segment(0x4C000, 0x9C001)}; },
     "invalid segment on tile 0: address=0x4c000 end=0xe8001 memory_size=638977 data_size=0"},
    {"SegmentBelowTileMemory", [](Application& a) { tile0(a).segments = {segment(0x4BFFF, 1)}; },
     "invalid segment on tile 0: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
    {"DataLongerThanSegment", [](Application& a) { tile0(a).segments = {segment(0x4C000, 8, 16)}; },
     "invalid segment on tile 0: address=0x4c000 end=0x4c008 memory_size=8 data_size=16"},
    {"SegmentEndWraps", [](Application& a) { tile0(a).segments = {segment(0xFFFFFF00, 0x200)}; },
     "segment address overflow"},
    {"SegmentsTouch",
     [](Application& a) {
       // Sorted, the ranges are 0x4C000..0x4D000 and 0x4D000..0x4E000. Ends are exclusive, so
       // sharing 0x4D000 is no overlap.
       tile0(a).segments = {segment(0x4D000, 0x1000), segment(0x4C000, 0x1000)};
     },
     ""},
    // Reported in sorted order, whatever the order in the image.
    {"SegmentsOverlapByOneByte",
     [](Application& a) {
       // A number other than the tile's position, to show that the message gives the tile number.
       tile0(a).physical_tile = 5;
       // Only the byte at 0x4CFFF belongs to both.
       tile0(a).segments = {segment(0x4CFFF, 0x1001), segment(0x4C000, 0x1000)};
     },
     "overlapping segments on tile 5: 0x4c000..0x4d000 and 0x4cfff..0x4e000"},
    // Same start: the shorter range sorts first.
    {"SegmentsShareAStart",
     [](Application& a) {
       tile0(a).segments = {segment(0x4C000, 0x20), segment(0x4C000, 0x10)};
     },
     "overlapping segments on tile 0: 0x4c000..0x4c010 and 0x4c000..0x4c020"},
    {"EmptySegmentInsideAnother",
     [](Application& a) {
       // A segment of size 0 is still checked against tile memory but never enters the overlap
       // check.
       tile0(a).segments = {segment(0x4C000, 0x100), segment(0x4C010, 0)};
     },
     ""},
    {"EmptySegmentOutsideTileMemory", [](Application& a) { tile0(a).segments.push_back(segment(0x1000, 0)); },
     "invalid segment on tile 0: address=0x1000 end=0x1000 memory_size=0 data_size=0"},
    {"PlanInOrder",
     [](Application& a) {
       a.profile_tiles = {{0, steps({0, 1})}};
     },
     ""},
    {"PlanSkipsAnIndex",
     [](Application& a) {
       // The step at position 2 carries index 3; indices must equal positions.
       a.profile_tiles = {{0, steps({0, 1, 3})}};
     },
     "invalid tile profile plan"},
    {"PlanForMissingTile",
     [](Application& a) {
       a.profile_tiles = {{1, {}}};
     },
     "invalid tile profile plan"},
    {"TwoPlansForOneTile",
     [](Application& a) {
       // Each plan is valid alone, so only the search for repeats after the loop can refuse them.
       a.profile_tiles = {{0, {}}, {0, {}}};
     },
     "invalid tile profile plan"},
    {"RegionOfNoTile",
     [](Application& a) {
       // kNoTile is accepted without being looked up among the tiles.
       a.debug_regions = {{kNoTile, 0x4C000, 16, "shared"}};
     },
     ""},
    {"SymbolWithoutName",
     [](Application& a) {
       a.debug_symbols = {{"", 0x4C000}};
     },
     "invalid package debug map"},
    {"RegionWithoutName",
     [](Application& a) {
       a.debug_regions = {{0, 0x4C000, 16, ""}};
     },
     "invalid package debug map"},
    {"RegionOfSizeZero",
     [](Application& a) {
       a.debug_regions = {{0, 0x4C000, 0, "r"}};
     },
     "invalid package debug map"},
    {"RegionEndWraps",
     [](Application& a) {
       // The end is 0x100000000, one more than 32 bits can hold.
       a.debug_regions = {{0, 0xFFFFFFF0, 0x10, "r"}};
     },
     "invalid package debug map"},
    {"RegionOfMissingTile",
     [](Application& a) {
       a.debug_regions = {{3, 0x4C000, 16, "r"}};
     },
     "invalid package debug map"},
    {"InputAndOutputShareAName",
     [](Application& a) {
       // Inputs, outputs and weights share one set of names.
       a.inputs = {binding("t")};
       a.outputs = {binding("t")};
     },
     "empty or duplicate binding t"},
    {"BindingWithoutName", [](Application& a) { a.weights = {binding("")}; }, "empty or duplicate binding "},
    // As with tiles: each binding's name, then its slices, in order.
    {"SliceFaultBeforeALaterRepeat",
     [](Application& a) {
       // Tile 9 does not exist, and the input is checked in full before the weight that repeats
       // its name.
       a.inputs = {binding("x", {{9, 0x4C000, 0, 0x10}})};
       a.weights = {binding("x")};
     },
     "binding x references invalid tile memory"},
    {"RepeatBeforeItsOwnSlices",
     [](Application& a) {
       // The names in order are x, y, x, so the output is refused as a repeat before its slice on
       // missing tile 9 is looked at.
       a.inputs = {binding("x"), binding("y")};
       a.outputs = {binding("x", {{9, 0x4C000, 0, 0x10}})};
     },
     "empty or duplicate binding x"},
    {"SliceEndsAtTileMemoryEnd",
     [](Application& a) {
       // 0xE7000 + 0x1000 = 0xE8000, exactly the end of tile memory.
       a.inputs = {binding("x", {{0, 0xE7000, 0, 0x1000}})};
     },
     ""},
    {"SliceTooLarge",
     [](Application& a) {
       // The size alone exceeds 32 bits, and it is checked before the end is computed.
       a.inputs = {binding("x", {{0, 0x4C000, 0, 0x100000000}})};
     },
     "binding x slice is too large"},
    {"SliceEndWraps",
     [](Application& a) {
       // Here the size fits in 32 bits, but address plus size is 0x100000000.
       a.inputs = {binding("x", {{0, 0xFFFFFF00, 0, 0x100}})};
     },
     "binding address overflow"},
    {"SlicePastTileMemory",
     [](Application& a) {
       // One byte more than the slice that ends at the limit: 0xE8001.
       a.outputs = {binding("y", {{0, 0xE7000, 0, 0x1001}})};
     },
     "binding y references invalid tile memory"},
    {"SliceBelowTileMemory",
     [](Application& a) {
       a.outputs = {binding("y", {{0, 0x4B000, 0, 0x10}})};
     },
     "binding y references invalid tile memory"},
    {"SliceOnMissingTile",
     [](Application& a) {
       // The address range is fine, so the missing tile is the only fault.
       a.weights = {binding("w", {{9, 0x4C000, 0, 0x10}})};
     },
     "binding w references invalid tile memory"},
    {"PagesShareAnIndex",
     [](Application& a) {
       // Two pages with one index leave a single entry in the lookup table, and the differing
       // count gives the repeat away.
       a.host_exchange.pages = {{0, 16}, {0, 32}};
     },
     "invalid host page table"},
    {"AttachUnknownPage",
     [](Application& a) {
       a.host_exchange.pages = {{0, 16}};
       a.host_exchange.attach_order = {0, 1};
     },
     "invalid host page table"},
    // Without calls the command word is never used, so it is not checked.
    {"NoCallsNoCommandPage", [](Application& a) { a.host_exchange.command_page = 7; }, ""},
    {"CommandWordAtPageEnd",
     [](Application& a) {
       // Even without slices this adds a call, and having a call is what turns on the check of the
       // command word.
       with_call(a, {});
       // The four-byte word covers 0xFFC up to 0x1000, the size of page 0.
       a.host_exchange.command_offset = 0x1000 - 4;
     },
     ""},
    {"CommandWordCrossesPageEnd",
     [](Application& a) {
       with_call(a, {});
       a.host_exchange.command_offset = 0x1000 - 3;
     },
     "invalid host startup protocol"},
    {"CommandWordOffsetWraps",
     [](Application& a) {
       with_call(a, {});
       // This is 2^64 - 2, so adding 4 does not fit in 64 bits; a wrapped sum of 2 would have
       // looked valid.
       a.host_exchange.command_offset = ~std::uint64_t{0} - 1;
     },
     "invalid host startup protocol"},
    {"CommandPageMissing",
     [](Application& a) {
       with_call(a, {});
       // with_call makes only pages 0 and 1.
       a.host_exchange.command_page = 2;
     },
     "invalid host startup protocol"},
    {"CallWithoutInvocations",
     [](Application& a) {
       with_call(a, {});
       a.host_exchange.calls[0].invocations = 0;
     },
     "host call c has no invocations"},
    {"InputBatchesRiseToTheEnd",
     [](Application& a) {
       with_call(a, {slice(0, 0, 1), slice(0, 1, 1), slice(0, 2, 1)});
       // An end counts the slices up to and including its batch: the first batch is slice 0, the
       // second slices 1 and 2.
       a.host_exchange.calls[0].input_batch_ends = {1, 3};
     },
     ""},
    {"InputBatchEndZero",
     [](Application& a) {
       with_call(a, {slice(0, 0, 1), slice(0, 1, 1), slice(0, 2, 1)});
       // Each end must be greater than the one before, counting from 0, so no batch can be empty.
       a.host_exchange.calls[0].input_batch_ends = {0, 3};
     },
     "host call c has invalid input batch boundary 0"},
    {"InputBatchEndsFallShort",
     [](Application& a) {
       with_call(a, {slice(0, 0, 1), slice(0, 1, 1), slice(0, 2, 1)});
       // Both ends are valid boundaries; the fault shows only after the loop, because slice 2 is
       // in no batch.
       a.host_exchange.calls[0].input_batch_ends = {1, 2};
     },
     "host call c input batches cover 2 of 3 slices"},
    {"NoInputBatches",
     [](Application& a) {
       with_call(a, {slice(0, 0, 1), slice(0, 1, 1), slice(0, 2, 1)});
       a.host_exchange.calls[0].input_batch_ends.clear();
     },
     "host call c input batches cover 0 of 3 slices"},
    {"OutputBatchEndRepeats",
     [](Application& a) {
       with_call(a, {}, {slice(1, 0, 1), slice(1, 1, 1)});
       // The second 1 would make an empty batch and is refused before the 2 is reached.
       a.host_exchange.calls[0].output_batch_ends = {1, 1, 2};
     },
     "host call c has invalid output batch boundary 1"},
    {"OutputBatchEndPastSlices",
     [](Application& a) {
       with_call(a, {}, {slice(1, 0, 1)});
       // There is one slice, so an end of 2 points past the list.
       a.host_exchange.calls[0].output_batch_ends = {2};
     },
     "host call c has invalid output batch boundary 2"},
    {"SliceOnMissingPage", [](Application& a) { with_call(a, {slice(4, 0, 1)}); },
     "host call c references missing page"},
    {"SliceEndsAtPageEnd", [](Application& a) { with_call(a, {}, {slice(1, 0xF0, 0x10)}); }, ""},
    {"SlicePastPageEnd", [](Application& a) { with_call(a, {}, {slice(1, 0xF0, 0x11)}); },
     "host call c exceeds page bounds"},
    {"SliceEndWrapsPast64Bits", [](Application& a) { with_call(a, {slice(0, ~std::uint64_t{0}, 2)}); },
     "host call c exceeds page bounds"},
};

// The case names become part of the test names, so they must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, Validate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::package
