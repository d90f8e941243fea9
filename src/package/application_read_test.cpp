/*
 * Lays out Cap'n Proto package messages by hand with HandmadeMessage, passes them to
 * Application::read through an in-memory file, and checks the model, the progress lines or the
 * PackageError that comes out. Fields are placed by explicit byte offsets and pointer numbers, not
 * by schema-generated builders, so a slip in the schema cannot cancel itself out on both sides.
 * Small builders supply a valid header or a small valid package, and the tests change details on
 * top of it. The failures run as one parameterised table. Since read validates before it returns,
 * a message meant to succeed must be a valid package as well as a decodable one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/test_progress.hpp"
#include "package/application.hpp"
#include "package/handmade_message.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

using testing::ElementSize;
using testing::HandmadeMessage;
using testing::StructAt;

Application read_bytes(std::string_view bytes) {
  // A new descriptor is needed for every call, because read takes it over and closes it on every
  // path.
  return Application::read(testing::memory_file(bytes));
}

// Root offsets, straight from the wire tables.
void write_header(const StructAt& root, std::uint32_t version = 5, std::string_view target = "zuv21") {
  // The numbers passed to u32 are byte offsets into the data section, while pointer() counts slots
  // in the pointer section. The three header words fill bytes 0 to 11, so a root needs two data
  // words and at least two pointers.
  root.u32(0, version);
  root.u32(4, 0x4C000);
  root.u32(8, 0x9C000);
  root.message->text(root.pointer(1), target);
}

// Every field of every table with a value of its own, and junk in the bytes
// the format leaves unread, written from the wire tables alone. Returns the
// model a correct reader makes of it.
Application write_full_package(HandmadeMessage& m) {
  // Two data words and twelve pointers: slots 0 to 11 are all filled below, so a reader that swaps
  // two sections gets contents that do not match.
  const StructAt root = m.root(2, 12);
  write_header(root);
  m.text(root.pointer(0), "qanc 9.9");

  // The arguments after the slot are the element count, then the data words and pointers of one
  // element. A tile is thus 16 bytes of numbers followed by one pointer to its segments.
  auto tiles = m.struct_list(root.pointer(2), 2, 2, 1);
  tiles[0].u32(0, 7);
  tiles[0].u32(4, 0x4C010);
  tiles[0].u32(8, 0x4C020);
  tiles[0].u32(12, 0x4C030);
  auto segments = m.struct_list(tiles[0].pointer(0), 2, 2, 1);
  segments[0].u32(0, 0x4C000);
  segments[0].u32(4, 0x40);
  segments[0].u32(8, 0xA1);
  // The explicit length 9 keeps the zero byte in the middle; a string_view made from the bare
  // literal would stop after "hand". The segment's memory is 0x40 bytes, so stored data shorter
  // than the memory is covered too.
  m.data(segments[0].pointer(0), std::string_view("hand\0made", 9));
  // This segment gets no data pointer. The null pointer must read as empty data, leaving all 0x100
  // bytes to be zero memory.
  segments[1].u32(0, 0x50000);
  segments[1].u32(4, 0x100);
  segments[1].u32(8, 0xB2);
  // Only the tile number is written; the entry point and the two addresses stay zero in the
  // message and are expected as zeros in the model.
  tiles[1].u32(0, 9);
  auto segment9 = m.struct_list(tiles[1].pointer(0), 1, 2, 1);
  segment9[0].u32(0, 0x4C000);
  segment9[0].u32(4, 8);

  auto write_binding = [&](const StructAt& binding, std::string_view name, std::string_view dtype,
                           std::vector<std::uint32_t> shape) {
    m.text(binding.pointer(0), name);
    m.text(binding.pointer(1), dtype);
    // An empty shape leaves the slot null instead of writing a list of length zero, so the output
    // binding "y" checks that a null list pointer reads as an empty shape.
    if (!shape.empty()) m.u32_list(binding.pointer(2), shape);
  };
  auto inputs = m.struct_list(root.pointer(3), 1, 0, 4);
  write_binding(inputs[0], "x", "f32", {2, 3});
  auto input_slices = m.struct_list(inputs[0].pointer(3), 1, 3, 0);
  input_slices[0].u32(0, 7);
  input_slices[0].u32(4, 0x4C000);
  // The offset needs more than 32 bits: a reader that kept only the low half would return 2. The
  // large values in the host exchange below serve the same purpose.
  input_slices[0].u64(8, 0x100000002);
  input_slices[0].u64(16, 0x10);
  auto outputs = m.struct_list(root.pointer(4), 1, 0, 4);
  write_binding(outputs[0], "y", "i8", {});
  auto weights = m.struct_list(root.pointer(5), 1, 0, 4);
  write_binding(weights[0], "w", "bf16", {4});
  auto weight_slices = m.struct_list(weights[0].pointer(3), 1, 3, 0);
  weight_slices[0].u32(0, 9);
  weight_slices[0].u32(4, 0x4C000);
  weight_slices[0].u64(8, 0x30);
  weight_slices[0].u64(16, 8);

  const StructAt exchange = m.new_struct(root.pointer(6), 2, 3);
  exchange.u32(0, 0x51);
  exchange.u32(4, 2);
  // The command offset 0x100000000 lies inside page 2, whose size is written below as 0x200000000,
  // so the large value is still within its page.
  exchange.u64(8, 0x100000000);
  auto pages = m.struct_list(exchange.pointer(0), 2, 2, 0);
  pages[0].u32(0, 2);
  pages[0].u32(4, 0xFFFFFFFF);  // unread
  pages[0].u64(8, 0x200000000);
  pages[1].u32(0, 5);
  pages[1].u64(8, 0x1000);
  // The pages are listed as 2, 5 and attached as 5, 2, so a reader that sorted this list or
  // rebuilt it from the pages would be caught.
  const std::uint32_t attach_order[] = {5, 2};
  m.u32_list(exchange.pointer(1), attach_order);
  auto calls = m.struct_list(exchange.pointer(2), 1, 2, 5);
  calls[0].u32(0, 0x61);
  calls[0].u32(4, 3);
  // Invocations are stored XORed with 1, the way Cap'n Proto encodes a field whose default is 1:
  // the word holds 5 and must read back as 4.
  calls[0].u32(8, 4 ^ 1);
  m.text(calls[0].pointer(0), "run");
  auto call_inputs = m.struct_list(calls[0].pointer(1), 1, 4, 0);
  call_inputs[0].u32(0, 5);
  call_inputs[0].u32(4, 0xFFFFFFFF);  // unread
  call_inputs[0].u64(8, 0x10);
  call_inputs[0].u64(16, 0x100000007);
  call_inputs[0].u64(24, 0x20);
  auto call_outputs = m.struct_list(calls[0].pointer(2), 1, 4, 0);
  call_outputs[0].u32(0, 2);
  // The slice runs from 0x180000000 to 0x180000040, within the 0x200000000 bytes of page 2; the
  // input slice likewise ends at 0x30 within the 0x1000 bytes of page 5.
  call_outputs[0].u64(8, 0x180000000);
  call_outputs[0].u64(16, 0x3);
  call_outputs[0].u64(24, 0x40);
  // Batch ends are cumulative slice counts, so the single entry 1 means one batch that covers the
  // call's only slice. The same array serves the inputs and the outputs.
  const std::uint32_t one[] = {1};
  m.u32_list(calls[0].pointer(3), one);
  m.u32_list(calls[0].pointer(4), one);

  auto entries = m.struct_list(root.pointer(7), 1, 1, 1);
  entries[0].u32(0, 0x71);
  entries[0].u32(4, 0x72);
  m.text(entries[0].pointer(0), "main");
  auto writes = m.struct_list(root.pointer(8), 2, 1, 0);
  writes[0].u32(0, 0x80);
  writes[0].u32(4, 0x81);
  writes[1].u32(0, 0x84);
  writes[1].u32(4, 0x85);

  auto plans = m.struct_list(root.pointer(9), 1, 1, 1);
  plans[0].u32(0, 9);
  auto steps = m.struct_list(plans[0].pointer(0), 2, 3, 4);
  // Adding i gives the two steps different numbers throughout: the words at offsets 4, 8 and 16
  // are 0x92, 0x93, 0x94 in the first step and 0x93, 0x94, 0x95 in the second.
  for (std::uint32_t i = 0; i < 2; ++i) {
    steps[i].u32(0, i);
    steps[i].u32(4, 0x92 + i);
    steps[i].u32(8, 0x93 + i);
    // The kind is 1 for the first step and 1 + 2 * 1 = 3 for the second. It takes 16 bits, and the
    // junk in the next 16 would show up if a reader took the whole 32-bit word.
    steps[i].u16(12, static_cast<std::uint16_t>(1 + 2 * i));  // compute, idle
    steps[i].u16(14, 0xFFFF);                                 // unused
    steps[i].u32(16, 0x94 + i);
    steps[i].u32(20, 0xFFFFFFFF);  // unused
  }
  // Only the first step gets texts and lists. The second keeps all four pointers null, which must
  // read as empty strings and empty lists.
  m.text(steps[0].pointer(0), "op");
  m.text(steps[0].pointer(1), "kern");
  auto metadata = m.struct_list(steps[0].pointer(2), 1, 0, 2);
  m.text(metadata[0].pointer(0), "a");
  m.text(metadata[0].pointer(1), "b");
  auto activities = m.struct_list(steps[0].pointer(3), 1, 2, 0);
  // The kind takes two bytes and the cycle numbers start at offset 4; the junk on both sides of
  // them catches a reader that is off by a field.
  activities[0].u16(0, 2);       // partner busy
  activities[0].u16(2, 0xFFFF);  // unused
  activities[0].u32(4, 0x95);
  activities[0].u32(8, 0x96);
  activities[0].u32(12, 0xFFFFFFFF);  // unused

  auto symbols = m.struct_list(root.pointer(10), 1, 1, 1);
  symbols[0].u32(0, 0xA1);
  m.text(symbols[0].pointer(0), "sym");
  auto regions = m.struct_list(root.pointer(11), 1, 2, 1);
  regions[0].u32(0, 7);
  regions[0].u32(4, 0x4C000);
  regions[0].u32(8, 0x10);
  m.text(regions[0].pointer(0), "reg");

  // The expected model is spelled out by hand and not derived from the message. The braces fill
  // members by position, in the order application.hpp declares them, which differs from the wire
  // order: a segment's flags come last here but are written before its data above. Reordering the
  // members of those structs means reordering these values.
  Application a;
  a.compiler_version = "qanc 9.9";
  a.tiles = {{7,
              0x4C010,
              0x4C020,
              0x4C030,
              {{0x4C000, 0x40, {'h', 'a', 'n', 'd', 0, 'm', 'a', 'd', 'e'}, 0xA1}, {0x50000, 0x100, {}, 0xB2}}},
             {9, 0, 0, 0, {{0x4C000, 8, {}, 0}}}};
  a.inputs = {{"x", "f32", {2, 3}, {{7, 0x4C000, 0x100000002, 0x10}}}};
  a.outputs = {{"y", "i8", {}, {}}};
  a.weights = {{"w", "bf16", {4}, {{9, 0x4C000, 0x30, 8}}}};
  // The call's values are name, command, phases, inputs, outputs, invocations and the two
  // batch-end lists. The 4 is the decoded count, where the message holds 5.
  a.host_exchange = {
      0x51,        2,
      0x100000000, {{2, 0x200000000}, {5, 0x1000}},
      {5, 2},      {{"run", 0x61, 3, {{5, 0x10, 0x100000007, 0x20}}, {{2, 0x180000000, 3, 0x40}}, 4, {1}, {1}}}};
  a.entry_points = {{"main", 0x71, 0x72}};
  a.device_config_writes = {{0x80, 0x81}, {0x84, 0x85}};
  ProfileStep first{0,
                    0x92,
                    0x93,
                    "op",
                    ProfileStepKind::Compute,
                    "kern",
                    {{"a", "b"}},
                    {{ExchangeActivityKind::PartnerBusy, 0x95, 0x96}},
                    0x94};
  ProfileStep second{1, 0x93, 0x94, "", ProfileStepKind::Idle, "", {}, {}, 0x95};
  a.profile_tiles = {{9, {first, second}}};
  a.debug_symbols = {{"sym", 0xA1}};
  a.debug_regions = {{7, 0x4C000, 0x10, "reg"}};
  return a;
}

// Compares member by member, although Application has its own ==, so that a failure points at the
// section that differs. A field added to Application or HostExchange needs a line here, or this
// comparison will not notice it.
void expect_same(const Application& got, const Application& want) {
  EXPECT_EQ(got.compiler_version, want.compiler_version);
  EXPECT_EQ(got.tiles, want.tiles);
  EXPECT_EQ(got.inputs, want.inputs);
  EXPECT_EQ(got.outputs, want.outputs);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(got.host_exchange.startup_mark, want.host_exchange.startup_mark);
  EXPECT_EQ(got.host_exchange.command_page, want.host_exchange.command_page);
  EXPECT_EQ(got.host_exchange.command_offset, want.host_exchange.command_offset);
  EXPECT_EQ(got.host_exchange.pages, want.host_exchange.pages);
  EXPECT_EQ(got.host_exchange.attach_order, want.host_exchange.attach_order);
  EXPECT_EQ(got.host_exchange.calls, want.host_exchange.calls);
  EXPECT_EQ(got.entry_points, want.entry_points);
  EXPECT_EQ(got.device_config_writes, want.device_config_writes);
  EXPECT_EQ(got.profile_tiles, want.profile_tiles);
  EXPECT_EQ(got.debug_symbols, want.debug_symbols);
  EXPECT_EQ(got.debug_regions, want.debug_regions);
}

TEST(ApplicationRead, HandWrittenPackageReadsBackFieldByField) {
  HandmadeMessage m;
  const Application want = write_full_package(m);
  const std::string bytes = m.bytes();
  // Reading the exact bytes first separates a decoding fault from a fault with trailing bytes. The
  // 13 bytes appended next are one whole word and five bytes of another.
  expect_same(read_bytes(bytes), want);
  // Bytes after the message, a partial word included, are never read.
  expect_same(read_bytes(bytes + std::string(13, '\xAB')), want);
}

TEST(ApplicationRead, FarPointersAcrossSegmentsWithAPaddedTable) {
  // Three segments: the table has an odd number of entries after the count
  // and needs its padding word half. The root lives in segment 1 and the
  // tile list in segment 2, both reached through landing pads.
  HandmadeMessage m(3);
  // A Cap'n Proto message has its root pointer in the first word of segment 0, so this allocation
  // has to come before anything else in that segment.
  const testing::Where root_pointer = m.allocate(0, 1);
  // far_pointer turns the slot into a far pointer and returns the landing pad in the other
  // segment; the ordinary struct pointer is then written into the pad, just as it would be into a
  // slot.
  const testing::Where root_pad = m.far_pointer(root_pointer, 1);
  const StructAt root = m.new_struct(root_pad, 2, 12);
  write_header(root);
  m.text(root.pointer(0), "far");
  // The same hop again, this time from the root to a pad in segment 2, so the reader follows two
  // far pointers before it reaches a tile.
  const testing::Where tiles_pad = m.far_pointer(root.pointer(2), 2);
  auto tiles = m.struct_list(tiles_pad, 1, 2, 1);
  tiles[0].u32(0, 4);
  auto segments = m.struct_list(tiles[0].pointer(0), 1, 2, 1);
  segments[0].u32(0, 0x4C000);
  // The memory size equals the 16 bytes of data, the boundary case in which no zero tail follows
  // the stored bytes.
  segments[0].u32(4, 16);
  m.data(segments[0].pointer(0), "0123456789abcdef");

  const Application application = read_bytes(m.bytes());
  EXPECT_EQ(application.compiler_version, "far");
  ASSERT_EQ(application.tiles.size(), 1u);
  EXPECT_EQ(application.tiles[0].physical_tile, 4u);
  EXPECT_EQ(application.tiles[0].segments.at(0).data.size(), 16u);
}

// A valid package of one tile with one segment, for cases that change one
// thing. Returns the root.
StructAt minimal_package(HandmadeMessage& m, std::uint16_t root_data_words = 2, std::uint16_t root_pointers = 12) {
  // The tile list sits in slot 2, so callers must ask for at least three root pointers, and for
  // two data words to hold the header. The tile number stays 0 and the segment has 8 bytes of
  // memory and no data.
  const StructAt root = m.root(root_data_words, root_pointers);
  write_header(root);
  auto tiles = m.struct_list(root.pointer(2), 1, 2, 1);
  auto segments = m.struct_list(tiles[0].pointer(0), 1, 2, 1);
  segments[0].u32(0, 0x4C000);
  segments[0].u32(4, 8);
  return root;
}

// A host exchange with one page and one call whose struct has the given
// data section, so the stored invocations word can be left out.
void write_call(HandmadeMessage& m, const StructAt& root, std::uint16_t call_data_words,
                std::optional<std::uint32_t> stored_invocations) {
  const StructAt exchange = m.new_struct(root.pointer(6), 2, 3);
  auto pages = m.struct_list(exchange.pointer(0), 1, 2, 0);
  // Page index, command page and command offset all stay 0, so the command lies at the start of
  // this one 8-byte page.
  pages[0].u64(8, 8);
  auto calls = m.struct_list(exchange.pointer(2), 1, call_data_words, 5);
  m.text(calls[0].pointer(0), "c");
  // The word lies at bytes 8 to 11, in the second data word, so a value may be given only when
  // call_data_words is at least 2. It is the raw stored value; nothing is XORed here.
  if (stored_invocations) calls[0].u32(8, *stored_invocations);
}

// Three stored values show the rule: an absent word counts as 0 and reads as 0 ^ 1 = 1, 6 reads as
// 7, and 1 reads as 0. The last one decodes without trouble and is then refused by validation.
TEST(ApplicationRead, InvocationsAreStoredXorOne) {
  {
    HandmadeMessage m;
    write_call(m, minimal_package(m), 1, std::nullopt);  // the word lies past a one-word data section
    EXPECT_EQ(read_bytes(m.bytes()).host_exchange.calls.at(0).invocations, 1u);
  }
  {
    HandmadeMessage m;
    write_call(m, minimal_package(m), 2, 6);
    EXPECT_EQ(read_bytes(m.bytes()).host_exchange.calls.at(0).invocations, 7u);
  }
  HandmadeMessage m;
  write_call(m, minimal_package(m), 2, 1);
  try {
    read_bytes(m.bytes());
    FAIL() << "stored 1 must read as 0 invocations";
  } catch (const PackageError& error) {
    // The text names the call, which write_call names "c", so the error comes from this call's
    // count and not from some other check.
    EXPECT_STREQ(error.what(), "invalid package: host call c has no invocations");
  }
}

TEST(ApplicationRead, MissingSectionsAndPointersReadAsDefaults) {
  // A root cut short after the tile list: everything behind it is default,
  // including a host exchange with nothing in it.
  HandmadeMessage m;
  // Three pointers end the root at slot 2. Every later slot lies outside the struct, which Cap'n
  // Proto treats like a null pointer.
  minimal_package(m, 2, 3);
  const Application application = read_bytes(m.bytes());
  EXPECT_EQ(application.compiler_version, "");
  EXPECT_EQ(application.host_exchange, HostExchange{});
  EXPECT_TRUE(application.profile_tiles.empty());

  // Wider structs than the tables give are fine.
  HandmadeMessage wide;
  const StructAt root = wide.root(4, 14);
  write_header(root);
  // Bytes 16 to 23 are the third data word, beyond the two the header uses. Filling it with ones
  // proves that the extra word has no effect.
  root.u64(16, ~std::uint64_t{0});
  // The elements are wider too, so a reader that assumed the table's two data words would look for
  // the segment pointer in the third data word. It has to take the element layout from the list
  // itself.
  auto tiles = wide.struct_list(root.pointer(2), 1, 3, 2);
  tiles[0].u32(0, 11);
  auto segments = wide.struct_list(tiles[0].pointer(0), 1, 3, 2);
  segments[0].u32(0, 0x4C000);
  segments[0].u32(4, 8);
  wide.data(segments[0].pointer(1), "not read");
  EXPECT_EQ(read_bytes(wide.bytes()).tiles.at(0).physical_tile, 11u);
}

// Three tiles of one 8-byte segment each, each with a profiling plan of
// `steps` steps, which `fill(m, tile, index, step)` writes.
template <class Fill>
std::string planned_tiles(std::uint32_t steps, Fill fill) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 12);
  write_header(root);
  auto tiles = m.struct_list(root.pointer(2), 3, 2, 1);
  auto plans = m.struct_list(root.pointer(9), 3, 1, 1);
  for (std::uint32_t t = 0; t < 3; ++t) {
    tiles[t].u32(0, t);
    auto segments = m.struct_list(tiles[t].pointer(0), 1, 2, 1);
    segments[0].u32(0, 0x4C000);
    segments[0].u32(4, 8);
    // Plan t belongs to tile t. The step's own index is not written here: a fill that makes more
    // than one step has to number them itself.
    plans[t].u32(0, t);
    auto plan = m.struct_list(plans[t].pointer(0), steps, 3, 4);
    for (std::uint32_t i = 0; i < steps; ++i) fill(m, t, i, plan[i]);
  }
  return m.bytes();
}

TEST(ApplicationRead, EqualPlanStepsOfTilesAreSharedAndUnequalOnesKeptApart) {
  // Three tiles with a plan of two steps each; tile 2's second step differs
  // only in one activity's end.
  const std::string bytes =
      planned_tiles(2, [](HandmadeMessage& m, std::uint32_t t, std::uint32_t i, const StructAt& step) {
        step.u32(0, i);
        step.u32(16, 80);
        m.text(step.pointer(0), i == 0 ? "layer0/exchange" : "layer0/matmul");
        auto metadata = m.struct_list(step.pointer(2), 1, 0, 2);
        m.text(metadata[0].pointer(0), "bytes");
        m.text(metadata[0].pointer(1), "64");
        auto activities = m.struct_list(step.pointer(3), 1, 2, 0);
        // The activity end is 40 everywhere except in the second step of tile 2, where it is 41.
        // That difference lies inside a nested list, so comparing only the step's own numbers and
        // texts would wrongly merge the two.
        activities[0].u32(8, t == 2 && i == 1 ? 41 : 40);
      });
  const Application application = read_bytes(bytes);
  const auto& plan = application.profile_tiles;
  ASSERT_EQ(plan.size(), 3u);
  // shares_with asks for the same stored step, not just an equal one; comparing values alone would
  // pass even if nothing were shared.
  EXPECT_TRUE(plan[1].steps[0].shares_with(plan[0].steps[0]));
  EXPECT_TRUE(plan[2].steps[0].shares_with(plan[0].steps[0]));
  EXPECT_TRUE(plan[1].steps[1].shares_with(plan[0].steps[1]));
  EXPECT_FALSE(plan[2].steps[1].shares_with(plan[0].steps[1]));
  // Both values are checked so that a merge in either direction shows: tile 2 must keep 41 and
  // tile 0 must keep 40.
  EXPECT_EQ(plan[2].steps[1]->exchange_activities.at(0).end_cycle, 41u);
  EXPECT_EQ(plan[0].steps[1]->exchange_activities.at(0).end_cycle, 40u);
  EXPECT_EQ(plan[0].steps[1]->operation, "layer0/matmul");
  EXPECT_EQ(plan[0].steps[1]->metadata.at(0).value, "64");
}

TEST(ApplicationRead, ReportsTheBytesReadAndThePlansDecoded) {
  using ::testing::ElementsAre;
  using ::testing::StartsWith;
  const std::string bytes = planned_tiles(1, [](HandmadeMessage& m, std::uint32_t, std::uint32_t,
                                                const StructAt& step) { m.text(step.pointer(0), "layer0/matmul"); });
  progress_test::DrawingProgress meter;
  meter.progress.set_subject("app.zpkg");
  const Application application = Application::read(testing::memory_file(bytes), &meter.progress);
  EXPECT_EQ(application.profile_tiles.size(), 3u);
  // The size is formatted by the same function as the meter's, so the expected lines stay right
  // when the message's layout changes its length.
  const std::string size = progress_bytes(static_cast<double>(bytes.size()));
  // ElementsAre fixes the number and order of lines: the bytes are reported first, then the plans,
  // one step per tile. Percentages are cut, not rounded, so two of three tiles show 66%.
  // StartsWith leaves whatever follows on the line unchecked.
  EXPECT_THAT(meter.terminal.lines(), ElementsAre(StartsWith("reading app.zpkg  0%  0 B/" + size),
                                                  StartsWith("reading app.zpkg  100%  " + size + "/" + size + "  "),
                                                  StartsWith("decoding plans of app.zpkg  0%  0/3 tiles"),
                                                  StartsWith("decoding plans of app.zpkg  33%  1/3 tiles  "),
                                                  StartsWith("decoding plans of app.zpkg  66%  2/3 tiles  "),
                                                  StartsWith("decoding plans of app.zpkg  100%  3/3 tiles  ")));
  EXPECT_TRUE(meter.terminal.erased());
}

struct FailureCase {
  const char* name;
  // A function and not a string, so a message is built when its case runs and not while the table
  // of cases is set up.
  std::function<std::string()> bytes;
  PackageError::Kind kind;
  std::string message;  // the whole display text, or a part of it for Capnp

  // GoogleTest calls this to print the parameter; without it, it would fall back to dumping the
  // struct's raw bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

// The change is applied to a package that is valid by itself, so the error a case sees comes from
// the change.
std::string with_root(std::function<void(HandmadeMessage&, const StructAt&)> change) {
  HandmadeMessage m;
  const StructAt root = minimal_package(m);
  change(m, root);
  return m.bytes();
}

std::string header(std::uint32_t version, std::string_view target, std::uint32_t base = 0x4C000,
                   std::uint32_t size = 0x9C000) {
  HandmadeMessage m;
  const StructAt root = m.root(2, 12);
  write_header(root, version, target);
  // write_header has already stored the right window; these two lines overwrite it. There is no
  // tile list, which does not matter as long as the header is checked before the tables are read.
  root.u32(4, base);
  root.u32(8, size);
  return m.bytes();
}

// One plan on tile 0 with one step whose kind (or first activity's kind) is raw.
std::string step_with_kinds(std::uint16_t step_kind, std::uint16_t activity_kind) {
  // The kinds are raw 16-bit numbers because the cases need values that the enums lack: 4 for a
  // step, just past idle at 3, and 3 for an activity, just past partner busy at 2.
  return with_root([&](HandmadeMessage& m, const StructAt& root) {
    auto plans = m.struct_list(root.pointer(9), 1, 1, 1);
    auto steps = m.struct_list(plans[0].pointer(0), 1, 3, 4);
    steps[0].u16(12, step_kind);
    auto activities = m.struct_list(steps[0].pointer(3), 1, 2, 0);
    activities[0].u16(0, activity_kind);
  });
}

class ApplicationReadFailure : public ::testing::TestWithParam<FailureCase> {};

// Texts from the Cap'n Proto library are matched by a part plus the fixed prefix, since the
// library words the rest; the other kinds must match in full. An exception of another type is not
// caught here and fails the case.
TEST_P(ApplicationReadFailure, GivesTheDefinedError) {
  const FailureCase& c = GetParam();
  try {
    read_bytes(c.bytes());
    FAIL() << "read succeeded";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    if (c.kind == PackageError::Kind::Capnp) {
      EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
      EXPECT_TRUE(error.message().starts_with("Cap'n Proto error: "));
    } else {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// Version, target, base and size are tested in one condition, so all four share this text and only
// the case name tells which one was wrong.
const std::string kHeaderMessage = "invalid package: incompatible package header";

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationReadFailure,
    ::testing::Values(
        FailureCase{"EmptyFile", [] { return std::string(); }, PackageError::Kind::Capnp,
                    "Message did not contain a root pointer"},
        FailureCase{"Truncated",
                    [] {
                      const std::string full = header(5, "zuv21");
                      // Three bytes less leaves the last word incomplete, while the segment table
                      // still announces the full length.
                      return full.substr(0, full.size() - 3);
                    },
                    PackageError::Kind::Capnp, "Message ends prematurely"},
        FailureCase{"NullRoot", [] { return std::string("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16); },
                    PackageError::Kind::Invalid, kHeaderMessage},
        FailureCase{"RootIsAList", [] { return std::string("\0\0\0\0\1\0\0\0\1\0\0\0\0\0\0\0", 16); },
                    PackageError::Kind::Capnp, "struct"},
        FailureCase{"Version4", [] { return header(4, "zuv21"); }, PackageError::Kind::Invalid, kHeaderMessage},
        FailureCase{"Version6", [] { return header(6, "zuv21"); }, PackageError::Kind::Invalid, kHeaderMessage},
        FailureCase{"TargetCase", [] { return header(5, "ZUV21"); }, PackageError::Kind::Invalid, kHeaderMessage},
        FailureCase{"Base", [] { return header(5, "zuv21", 0x4C001); }, PackageError::Kind::Invalid, kHeaderMessage},
        FailureCase{"Size", [] { return header(5, "zuv21", 0x4C000, 0x9C001); }, PackageError::Kind::Invalid,
                    kHeaderMessage},
        // The header is checked before the broken tile list behind it is read.
        FailureCase{"HeaderBeforeTables",
                    [] {
                      HandmadeMessage m;
                      const StructAt root = m.root(2, 12);
                      write_header(root, 6);
                      m.word(root.pointer(2)) = 0x0000'0010'7FFF'FFFCull;  // struct pointer far out of bounds
                      return m.bytes();
                    },
                    PackageError::Kind::Invalid, kHeaderMessage},
        // The target is read, and found not UTF-8, before the version is compared.
        FailureCase{"TargetNotUtf8", [] { return header(6, "zuv\xC3("); }, PackageError::Kind::Utf8,
                    "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3"},
        FailureCase{"TextCutShort",
                    [] {
                      // E2 82 are the first two bytes of a three-byte sequence, starting at index
                      // 5 after "qanc ". The text ends there, so the report says incomplete, not
                      // invalid.
                      return with_root(
                          [](HandmadeMessage& m, const StructAt& root) { m.text(root.pointer(0), "qanc \xE2\x82"); });
                    },
                    PackageError::Kind::Utf8, "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5"},
        FailureCase{
            "TextWithoutNul",
            [] { return with_root([](HandmadeMessage& m, const StructAt& root) { m.data(root.pointer(0), "qanc"); }); },
            PackageError::Kind::Capnp, "NUL-terminated"},
        FailureCase{"OutOfBoundsList",
                    [] {
                      return with_root([](HandmadeMessage& m, const StructAt& root) {
                        // Builds a list pointer by hand: 1 marks a list, 7 a composite element
                        // size, and the count is 0x100000 words. That is 8 MiB, far past the end
                        // of this small message.
                        m.word(root.pointer(3)) = 1 | 7ull << 32 | 0x100000ull << 35;
                      });
                    },
                    PackageError::Kind::Capnp, "out-of-bounds"},
        FailureCase{"BitListAsStructList",
                    [] {
                      return with_root([](HandmadeMessage& m, const StructAt& root) {
                        // The target word is really allocated and holds the 8 bits, so the list is
                        // within bounds and its element size is the only fault.
                        m.list_pointer(root.pointer(3), m.allocate(0, 1), ElementSize::Bit, 8);
                      });
                    },
                    PackageError::Kind::Capnp, "bit list"},
        FailureCase{"StepKind4", [] { return step_with_kinds(4, 0); }, PackageError::Kind::SchemaEnum,
                    "unknown schema enum value: Enum value or union discriminant 4 was not present in the schema."},
        FailureCase{"ActivityKind3", [] { return step_with_kinds(0, 3); }, PackageError::Kind::SchemaEnum,
                    "unknown schema enum value: Enum value or union discriminant 3 was not present in the schema."},
        // Two faults in one step: the operation is read before the activities.
        FailureCase{"StepFaultsInReadingOrder",
                    [] {
                      return with_root([](HandmadeMessage& m, const StructAt& root) {
                        auto plans = m.struct_list(root.pointer(9), 1, 1, 1);
                        auto steps = m.struct_list(plans[0].pointer(0), 1, 3, 4);
                        m.text(steps[0].pointer(0), "op\xFF");
                        // The target lies 5000 words past the step, outside the message. If the
                        // activities were read first, the case would fail with a Capnp error
                        // instead of the Utf8 one.
                        m.list_pointer(steps[0].pointer(3), steps[0].data + 5000, ElementSize::Composite, 2);
                      });
                    },
                    PackageError::Kind::Utf8, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2"},
        // Every tile points at the same segment list and every segment at the
        // same data: a few kilobytes that would copy as gigabytes.
        FailureCase{"SharedTargets",
                    [] {
                      HandmadeMessage m;
                      const StructAt root = m.root(2, 12);
                      write_header(root);
                      auto tiles = m.struct_list(root.pointer(2), 256, 2, 1);
                      auto segments = m.struct_list(tiles[0].pointer(0), 256, 2, 1);
                      const testing::Where data = m.data(segments[0].pointer(0), std::string(4096, 'x'));
                      // A pointer to a struct list targets the tag word that precedes the first
                      // element, hence the step back by one word.
                      const testing::Where segment_tag{0, segments[0].data.word - 1};
                      for (std::uint32_t i = 1; i < 256; ++i) {
                        tiles[i].u32(0, i);
                        // A composite list pointer counts words, not elements: 256 segments of two
                        // data words and one pointer make 256 * 3. Together the tiles reach 256 *
                        // 256 = 65,536 segments, so the limit has to count every visit, not the
                        // distinct bytes.
                        m.list_pointer(tiles[i].pointer(0), segment_tag, ElementSize::Composite, 256 * 3);
                        m.list_pointer(segments[i].pointer(0), data, ElementSize::Byte, 4096);
                      }
                      return m.bytes();
                    },
                    PackageError::Kind::Capnp, "traversal limit"},
        // A list of empty structs claims half a billion elements in no space.
        FailureCase{"ZeroSizedElements",
                    [] {
                      return with_root([](HandmadeMessage& m, const StructAt& root) {
                        const testing::Where tag = m.allocate(0, 1);
                        m.list_pointer(root.pointer(10), tag, ElementSize::Composite, 0);
                        // In a list's tag the element count sits above the two lowest bits, hence
                        // the shift. The struct size in the upper half stays zero, and so does the
                        // word count in the pointer, so the list passes the bounds check and has
                        // to be stopped by its 536,870,911 elements.
                        m.word(tag) = ((std::uint64_t{1} << 29) - 1) << 2;  // the largest count
                      });
                    },
                    PackageError::Kind::Capnp, "traversal limit"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::package
