/*
 * Drives a simulated device through whole host sessions and checks what reaches the host pages,
 * which error the host call ends in, and which violations are recorded. A small exchange model
 * describes pages, slices and calls; the tests hand it to the bench directly or write it into a
 * package file and name that file in the settings. A session loads the application and has the
 * start mark taken, then the pages are attached and the startup acknowledgement is given, and only
 * then does a command word followed by one acknowledgement per phase run a call. The placement of
 * profile counters in the output image is tested separately, without a device.
 */
#include "sim/host_program.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/file_descriptor.hpp"
#include "driver/driver_error.hpp"
#include "package/schema/application.capnp.h"
#include "sim/test_support.hpp"

namespace zuv::sim {
namespace {

using driver::Device;
using driver::DriverError;
using package::HostCall;
using package::HostExchange;
using package::HostSlice;
using namespace test;

// Pages: 0 holds the command word at 8; 1 and 2 hold the slices.
//   plain:  image bytes 0..100 from page 1 at 200, 100..150 from page 1 at
//           0; output bytes 0..300 into page 2 at 0, 300..320 at 1000.
//   stream: input batches of 64 bytes, both in page 1 at 0; one output batch
//           of 200 bytes over them.
//   count:  no input, 600 output bytes into page 2.
// A call without phases that shares plain's command comes first.
HostExchange exchange() {
  // Fills the call by position, so the argument order matters. The batch ends are exclusive
  // indices into the slice lists: {1, 2} makes slice 0 the first batch and slice 1 the second,
  // while {2} puts both slices in one batch.
  const auto call = [](std::string name, std::uint32_t command, std::uint32_t phases, std::vector<HostSlice> inputs,
                       std::vector<HostSlice> outputs, std::vector<std::uint32_t> input_ends,
                       std::vector<std::uint32_t> output_ends) {
    HostCall c;
    c.name = std::move(name);
    c.command = command;
    c.phases = phases;
    c.inputs = std::move(inputs);
    c.outputs = std::move(outputs);
    c.input_batch_ends = std::move(input_ends);
    c.output_batch_ends = std::move(output_ends);
    return c;
  };
  HostExchange e;
  e.startup_mark = 1;
  e.command_page = 0;
  e.command_offset = 8;
  // Each entry is a page index and its size in bytes. The command word takes bytes 8 to 11 of page
  // 0, well inside its 64 bytes.
  e.pages = {{0, 64}, {1, 4096}, {2, 4096}};
  // Differs from the order of the page list on purpose of coverage: the order of attaching is its
  // own piece of data, not something to derive from the indices.
  e.attach_order = {2, 0, 1};
  e.calls = {
      call("idle", 0x11, 0, {}, {}, {}, {}),
      call("plain", 0x11, 3, {{1, 0, 100, 50}, {1, 200, 0, 100}}, {{2, 0, 0, 300}, {2, 1000, 300, 20}}, {2}, {2}),
      call("stream", 0x22, 8, {{1, 0, 0, 64}, {1, 0, 64, 64}}, {{1, 0, 0, 200}}, {1, 2}, {1}),
      call("count", 0x33, 1, {}, {{2, 0, 0, 600}}, {}, {1}),
  };
  return e;
}

// The host's side of a session: an application loaded, the start mark
// taken, and each page its own host buffer.
class Session {
 public:
  // Loading must finish before the start mark, which counts only while the application runs. The
  // inner block ends the transport before that mark is submitted. The 1 has to equal startup_mark
  // in exchange().
  explicit Session(Bench& bench) : device_(bench.device()) {
    {
      Transport transport(device_, transport_for(100));
      load_application(device_, transport);
    }
    submit(device_, 1);
  }
  // The body of a destructor runs before the members are destroyed, so the device lets go of the
  // pages while their memory in pages_ still exists.
  ~Session() { device_.detach_all_buffers(); }

  // The buffer is owned by pages_ and the device gets only its address. Attaching an index again
  // frees the earlier buffer, so detach it from the device first, as start() does.
  void attach(std::uint32_t index, std::size_t size) {
    const auto& buffer = pages_.insert_or_assign(index, driver::HostBuffer(size)).first->second;
    device_.attach_buffer(index, buffer.bytes().data(), size);
  }
  // Every page of the exchange, on a driver told to drop what it had, and
  // the startup acknowledgement.
  void start() {
    device_.detach_all_buffers();
    // The sizes repeat those in exchange().pages and must change with them, because the startup
    // acknowledgement is refused when a page has another size.
    for (const std::uint32_t index : exchange().attach_order) attach(index, index == 0 ? 64 : 4096);
    acknowledge(device_);
  }
  // Throws std::out_of_range for an index that was never attached in this session.
  std::span<std::uint8_t> page(std::uint32_t index) { return pages_.at(index).bytes_mut(); }
  // Writes the word little-endian at command_offset 8 of command_page 0. It must be in place
  // before the acknowledgement of phase 0, at which the device picks the call.
  void command(std::uint32_t word) { store_le(page(0).data() + 8, word, 4); }

 private:
  Device& device_;
  std::map<std::uint32_t, driver::HostBuffer> pages_;
};

// Returns a copy, so a later change to the page does not alter it. The range is not checked: from
// + size must not exceed the span's length.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

// The program's output for an input image: each byte of the input, cycled,
// plus one.
std::vector<std::uint8_t> plus_one(const std::vector<std::uint8_t>& input, std::size_t size) {
  // The input must not be empty, since the index is taken modulo its length. With 150 input bytes,
  // output byte 300 is input[0] + 1, and an input byte of 255 gives 0.
  std::vector<std::uint8_t> output(size);
  for (std::size_t k = 0; k < size; ++k) output[k] = static_cast<std::uint8_t>(input[k % input.size()] + 1);
  return output;
}

// Follows one call with three phases, each acknowledgement standing for one phase, and then a call
// without input. The bench lives in an inner block so that the events are taken only after it has
// been destroyed.
TEST(HostProgram, PlainCallReadsInputsAtTheFirstPhaseAndWritesOutputsAtTheLast) {
  Events events;
  {
    Bench bench("", exchange());
    Device& device = bench.device();
    Session session(bench);
    session.start();
    // The second round repeats the call with other data in the same session, which shows that the
    // phase count and the input image start afresh for each call.
    for (const std::uint32_t seed : {1u, 77u}) {
      const std::vector<std::uint8_t> input = image_of(seed, 150);
      // The two parts go in crosswise, as the slices of "plain" say: image bytes 100 to 149 at
      // page offset 0, and bytes 0 to 99 at offset 200.
      std::ranges::copy(bytes_of(input, 100, 50), session.page(1).begin());
      std::ranges::copy(bytes_of(input, 0, 100), session.page(1).begin() + 200);
      // A known filler makes it visible which bytes of the output page the device has written.
      std::ranges::fill(session.page(2), 0xA5);
      session.command(0x11);

      acknowledge(device);
      // What the host leaves in the pages after phase 0 is not the input.
      std::ranges::fill(session.page(1), 0);
      acknowledge(device);
      // Two of the three phases are over here, and the output page must still be untouched.
      EXPECT_EQ(bytes_of(session.page(2), 0, 320), std::vector<std::uint8_t>(320, 0xA5)) << seed;
      acknowledge(device);

      const std::vector<std::uint8_t> output = plus_one(input, 320);
      EXPECT_EQ(bytes_of(session.page(2), 0, 300), bytes_of(output, 0, 300)) << seed;
      EXPECT_EQ(bytes_of(session.page(2), 1000, 20), bytes_of(output, 300, 20)) << seed;
      // Offsets 300 and 999 are the two ends of the gap between the output slices, and 1020 is the
      // first byte after the second slice (1000 + 20). A copy that ran too far would change one of
      // them.
      EXPECT_EQ(session.page(2)[300], 0xA5) << seed;
      EXPECT_EQ(session.page(2)[999], 0xA5) << seed;
      EXPECT_EQ(session.page(2)[1020], 0xA5) << seed;
    }

    // Without input, output byte k is k.
    session.command(0x33);
    // "count" has a single phase, so this one acknowledgement both picks the call and writes its
    // output.
    acknowledge(device);
    std::vector<std::uint8_t> counted(600);
    // The cast keeps the low eight bits, so the pattern starts over every 256 bytes: byte 256 is 0
    // again and byte 599 is 87.
    for (std::size_t k = 0; k < counted.size(); ++k) counted[k] = static_cast<std::uint8_t>(k);
    EXPECT_EQ(bytes_of(session.page(2), 0, 600), counted);
    // The simulator goes silent after a violation, so this confirms that the session is still
    // being served.
    EXPECT_FALSE(bench.sim->silent());
  }
  EXPECT_EQ(events.take(), std::vector<std::string>{});
}

TEST(HostProgram, CountersOverwriteTheOutputImageWhereTheyLie) {
  // Counters at image bytes 5..9 (in the first output slice) and 298..303,
  // which runs from the end of the first slice (page 2 at 298) into the
  // second one (page 2 at 1000).
  const std::vector<CounterSlice> counters = {{5, {1, 2, 3, 4}}, {298, {9, 8, 7, 6, 5}}};
  Events events;
  {
    Bench bench("", exchange(), counters);
    Session session(bench);
    session.start();
    // The counters are laid over the computed output only, so the input is prepared exactly as for
    // a plain call.
    const std::vector<std::uint8_t> input = image_of(3, 150);
    std::ranges::copy(bytes_of(input, 100, 50), session.page(1).begin());
    std::ranges::copy(bytes_of(input, 0, 100), session.page(1).begin() + 200);
    session.command(0x11);
    for (int phase = 0; phase < 3; ++phase) acknowledge(bench.device());

    // The expectation is built in image offsets and split into slices only when compared. The
    // counter at 298 therefore puts 9 and 8 at page offsets 298 and 299, and 7, 6 and 5 at 1000 to
    // 1002.
    std::vector<std::uint8_t> expected = plus_one(input, 320);
    std::ranges::copy(counters[0].bytes, expected.begin() + 5);
    std::ranges::copy(counters[1].bytes, expected.begin() + 298);
    EXPECT_EQ(bytes_of(session.page(2), 0, 300), bytes_of(expected, 0, 300));
    EXPECT_EQ(bytes_of(session.page(2), 1000, 20), bytes_of(expected, 300, 20));
  }
  EXPECT_EQ(events.take(), std::vector<std::string>{});
}

package::TileProfilePlan plan(std::uint32_t tile, std::size_t steps) {
  package::TileProfilePlan p{tile, {}};
  // A plan of n steps yields n + 1 readings, which is what the slice sizes in the test below count
  // on. Each step gets its own "m" value, 64, 128 and so on.
  for (std::size_t s = 0; s < steps; ++s) {
    package::ProfileStep step;
    step.local_index = static_cast<std::uint32_t>(s);
    step.kind = package::ProfileStepKind::Compute;
    step.metadata = {{"m", std::to_string(64 * (s + 1))}};
    p.steps.push_back(step);
  }
  return p;
}

// Encodes the first `count` readings at four bytes each. `count` may be smaller than the number of
// readings, as for a slice with room for fewer, but never larger.
std::vector<std::uint8_t> little_endian(const std::vector<std::uint32_t>& readings, std::size_t count) {
  std::vector<std::uint8_t> bytes(4 * count);
  for (std::size_t i = 0; i < count; ++i) store_le(bytes.data() + 4 * i, readings[i], 4);
  return bytes;
}

// In a slice the last two numbers are its offset within the binding and its size. The slices of
// "a" end at 60 and at 40 + 60, so the binding's length is the furthest end, 100, and not the sum
// of the sizes, 120.
TEST(ProfileCounterSlices, PlacesEachPlannedTilesReadingsWhereTheDeviceOutputHasThem) {
  package::Application application;
  // Output "a" is 100 bytes of device output, so the counters start at 100.
  application.outputs = {{"a", "u8", {}, {{0, 0, 0, 60}, {1, 0, 40, 60}}},
                         {"profile.cycles",
                          "u32",
                          {},
                          {
                              {3, 0, 0, 12},    // plan of 2 steps: 3 readings
                              {5, 0, 200, 16},  // replaced by tile 5's later slice
                              {5, 0, 12, 16},   // plan of 3 steps: 4 readings
                              {9, 0, 40, 8},    // no plan: never written
                              {7, 0, 28, 4},    // plan of 2 steps, room for 1 reading
                              {11, 0, 14, 8},   // overlaps tile 5's: left out
                          }},
                         {"b", "u8", {}, {{0, 0, 0, 8}}}};
  // The plans are deliberately not in the order of the slices. The readings follow the plans, so
  // readings[0] belongs to tile 5, readings[1] to tile 3 and readings[2] to tile 7.
  application.profile_tiles = {plan(5, 3), plan(3, 2), plan(7, 2), plan(11, 1)};
  const CounterModel model{0xFFFFFF00, 7};
  const auto readings = model_counters(application.profile_tiles, model);

  // Offsets are 100 plus the slice's own: 0, 12 and 28. Tile 11 would start at 114, inside tile
  // 5's range of 112 to 127.
  const std::vector<CounterSlice> expected = {
      {100, little_endian(readings[1], 3)},
      {112, little_endian(readings[0], 4)},
      {128, little_endian(readings[2], 1)},
  };
  EXPECT_EQ(profile_counter_slices(application, model), expected);

  // Without the binding, or with one that no longer fits 64 bits of offset,
  // there is nothing to place.
  package::Application unprofiled = application;
  // The binding is found by its exact name, so renaming it is enough to leave the counters without
  // a place.
  unprofiled.outputs[1].name = "cycles";
  EXPECT_EQ(profile_counter_slices(unprofiled, model), std::vector<CounterSlice>{});
  package::Application far = application;
  // Here "a" ends at UINT64_MAX and the 16 bytes of "c" come before it, so the counters would
  // start past 64 bits. A sum that wrapped would give offset 15 instead. The short second slice
  // checks that the furthest end counts, not the last one.
  far.outputs[0].slices = {{0, 0, UINT64_MAX - 8, 8}, {1, 0, 8, 8}};
  far.outputs.insert(far.outputs.begin(), package::Binding{"c", "u8", {}, {{0, 0, 0, 16}}});
  EXPECT_EQ(profile_counter_slices(far, model), std::vector<CounterSlice>{});
  // Counters that would run past 2^64 - 1 are left out: with the binding
  // at 2^64 - 21, tile 5's start fits 64 bits but its 16 bytes do not, and
  // the slices after it start beyond; only tile 3's stays.
  package::Application edge = application;
  // "a" now ends at UINT64_MAX - 20, where tile 3's 12 bytes still fit. Tile 11's slice, 14 bytes
  // into the binding, would need bytes up to and beyond the limit as well.
  edge.outputs[0].slices = {{0, 0, UINT64_MAX - 120, 100}};
  EXPECT_EQ(profile_counter_slices(edge, model),
            (std::vector<CounterSlice>{{UINT64_MAX - 20, little_endian(readings[1], 3)}}));
}

// With two input batches and one output batch the device reads at phases 0 and 2 and writes at
// phase 5. Input and output share page 1, so the test records the page after each phase to see
// when it changes.
TEST(HostProgram, StreamedCallTakesEachBatchAtItsPhase) {
  Events events;
  {
    Bench bench("", exchange());
    Device& device = bench.device();
    Session session(bench);
    session.start();
    const std::vector<std::uint8_t> input = image_of(5, 128);
    const auto page = [&] { return bytes_of(session.page(1), 0, 200); };
    session.command(0x22);

    // The host's side of the phases: input batch b copied before phase 2b,
    // output batch 0 taken before phase 6.
    std::vector<std::vector<std::uint8_t>> seen;
    for (std::uint32_t phase = 0; phase < 8; ++phase) {
      // The batch offset is 32 * phase: 0 for phase 0 and 64 for phase 2. The copy must come
      // before the acknowledgement, since the device reads the batch while taking it.
      if (phase == 0 || phase == 2) std::ranges::copy(bytes_of(input, 32 * phase, 64), session.page(1).begin());
      acknowledge(device);
      seen.push_back(page());
    }

    // After phase 4 the page should still hold the second batch as the host left it. The zeros
    // behind it are the part of the page that nobody has written, so this relies on a new host
    // buffer starting out zeroed.
    std::vector<std::uint8_t> second_batch = bytes_of(input, 64, 64);
    second_batch.resize(200, 0);
    EXPECT_EQ(seen[4], second_batch) << "nothing written before phase 5";
    // Both batches went into the input image, though they shared the page.
    EXPECT_EQ(seen[5], plus_one(input, 200));
    // The phases after the write must leave the output as it is.
    EXPECT_EQ(seen[7], plus_one(input, 200));
    EXPECT_FALSE(bench.sim->silent());
  }
  EXPECT_EQ(events.take(), std::vector<std::string>{});
}

// Without a program the device takes every acknowledgement of a started
// session; the session itself needs the running application's start mark.
TEST(HostProgram, SessionStartsWithTheStartMark) {
  // Each row gives the bench settings, what the host does after loading, the text of the resulting
  // error or "ok", and the events expected in the log.
  const struct {
    const char* name;
    const char* settings;
    std::function<void(Device&)> host;
    const char* outcome;
    std::vector<std::string> events;
  } cases[] = {
      {"start, startup and phases",
       "",
       [](Device& d) {
         // The first of the four acknowledgements is the startup one, and the other three stand
         // for phases. No exchange is given, so no command word or page is needed.
         submit(d, 1);
         for (int i = 0; i < 4; ++i) acknowledge(d);
       },
       "ok",
       {}},
      {"started twice",
       "",
       [](Device& d) {
         // A second start mark opens the session again, and the next acknowledgement is then a
         // startup one rather than a phase.
         submit(d, 1);
         acknowledge(d);
         submit(d, 1);
         acknowledge(d);
       },
       "ok",
       {}},
      {"acknowledgement before the start mark",
       "",
       [](Device& d) { acknowledge(d); },
       "device timeout: HSP register 0x3030: expected 0, observed 1",
       {violation("the session start mark 1 before an HSP acknowledgement", "store 0x3030 <- 0x1")}},
      {"another mark",
       "",
       [](Device& d) { submit(d, 2); },
       "device timeout: HSP register 0x302c: expected 0, observed 2",
       {violation("the session start mark 1 while the application runs", "mark 2")}},
      // Loading takes three marks; the start mark stays, so the startup
      // acknowledgement is never answered.
      {"start mark not taken",
       "take-marks=3",
       [](Device& d) {
         // Only writes the mark. submit() would wait for it to be taken and time out on the mark
         // register, whereas this case is about the acknowledgement register.
         d.set_mark(1);
         acknowledge(d);
       },
       "device timeout: HSP register 0x3030: expected 0, observed 1",
       {}},
      {"a phase not taken",
       "take-acks=2",
       [](Device& d) {
         // The device takes the startup acknowledgement and one phase, and the third stays at 1. A
         // limit set in the settings is not a violation, so no event is expected.
         submit(d, 1);
         for (int i = 0; i < 3; ++i) acknowledge(d);
       },
       "device timeout: HSP register 0x3030: expected 0, observed 1",
       {}},
  };
  for (const auto& c : cases) {
    Events events;
    {
      Bench bench(c.settings);
      {
        Transport transport(bench.device(), transport_for(100));
        load_application(bench.device(), transport);
      }
      EXPECT_EQ(outcome([&] { c.host(bench.device()); }), c.outcome) << c.name;
    }
    EXPECT_EQ(events.take(), c.events) << c.name;
  }
}

// Each row starts from a session whose start mark has been taken, breaks one rule and names both
// halves of the violation: what the device expected and what came.
TEST(HostProgram, ProgramViolationsLeaveTheAcknowledgementStanding) {
  const struct {
    const char* name;
    std::function<void(Session&, Device&)> host;
    const char* expected;
    const char* came;
  } cases[] = {
      {"page missing at startup",
       [](Session& s, Device& d) {
         // Begins like start() but attaches only two of the three pages, so the check at the
         // startup acknowledgement meets the missing page 1.
         d.detach_all_buffers();
         s.attach(2, 4096);
         s.attach(0, 64);
         acknowledge(d);
       },
       "host page 1 of 4096 bytes attached at the startup acknowledgement", "host page 1 not attached"},
      {"page of another size",
       [](Session& s, Device& d) {
         d.detach_all_buffers();
         s.attach(2, 4096);
         s.attach(0, 64);
         // The size has to match exactly. The page is attached, but with half of the bytes the
         // exchange asks for.
         s.attach(1, 2048);
         acknowledge(d);
       },
       "host page 1 of 4096 bytes attached at the startup acknowledgement", "host page 1 attached with 2048 bytes"},
      {"unknown command word",
       [](Session& s, Device& d) {
         s.start();
         // The word matches no call. The expected text names 0x11 once, although two calls carry
         // it.
         s.command(0x99);
         acknowledge(d);
       },
       "the command word of a host call (0x11, 0x22, 0x33)", "command word 0x99"},
      {"input page gone",
       [](Session& s, Device& d) {
         s.start();
         s.command(0x11);
         // The page was there at startup and disappears afterwards, so the failure comes from the
         // access at phase 0 and not from the startup check.
         d.detach_buffer(1);
         acknowledge(d);
       },
       "input slice 0 inside attached host page 1", "host call plain phase 0/3: host page 1 not attached"},
      {"output page gone by the last phase",
       [](Session& s, Device& d) {
         s.start();
         s.command(0x11);
         // Phases 0 and 1 pass because "plain" touches page 2 only in its last phase. Detaching
         // the page before the third acknowledgement therefore fails at phase 2.
         acknowledge(d);
         acknowledge(d);
         d.detach_buffer(2);
         acknowledge(d);
       },
       "output slice 0 inside attached host page 2", "host call plain phase 2/3: host page 2 not attached"},
  };
  for (const auto& c : cases) {
    Events events;
    {
      Bench bench("", exchange());
      Session session(bench);
      // The device does not clear the register after a violation, so the host sees its own 1 until
      // the wait runs out, whatever the cause was.
      EXPECT_EQ(outcome([&] { c.host(session, bench.device()); }),
                "device timeout: HSP register 0x3030: expected 0, observed 1")
          << c.name;
      EXPECT_TRUE(bench.sim->silent()) << c.name;
    }
    // Comparing the whole list also demands that one mistake is reported exactly once.
    EXPECT_EQ(events.take(), std::vector<std::string>{violation(c.expected, c.came)}) << c.name;
  }
}

// A package of the 64 tiles load_application loads, with the exchange
// above, as the device compiler would write it.
void write_package(const std::filesystem::path& path, const HostExchange& model) {
  namespace schema = package::schema;
  // Cap'n Proto lists get their length when they are initialised, so each init call below takes
  // the size of the model's vector before the elements are set.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(5);
  root.setTarget("zuv21");
  root.setTileMemoryBase(package::kTileMemoryBase);
  root.setTileMemorySize(package::kTileMemorySize);
  root.setCompilerVersion("host program test");
  auto tiles = root.initTiles(64);
  for (std::uint32_t t = 0; t < 64; ++t) {
    tiles[t].setPhysicalTile(t);
    auto segment = tiles[t].initSegments(1)[0];
    segment.setAddress(0x4C010);
    segment.setMemorySize(100);
    // The image is filled from the tile number and is 100 bytes long, matching the size passed to
    // transport_for() when a session loads the application.
    const std::vector<std::uint8_t> image = image_of(t, 100);
    std::memcpy(segment.initData(100).begin(), image.data(), image.size());
  }
  auto exchange = root.initHostExchange();
  exchange.setStartupMark(model.startup_mark);
  exchange.setCommandPage(model.command_page);
  exchange.setCommandOffset(model.command_offset);
  auto pages = exchange.initPages(static_cast<unsigned>(model.pages.size()));
  for (unsigned i = 0; i < model.pages.size(); ++i) {
    pages[i].setIndex(model.pages[i].index);
    pages[i].setSize(model.pages[i].size);
  }
  auto order = exchange.initAttachOrder(static_cast<unsigned>(model.attach_order.size()));
  for (unsigned i = 0; i < model.attach_order.size(); ++i) order.set(i, model.attach_order[i]);
  // The list builder is passed by value, but it is only a handle: the setters write into the
  // message itself. The same holds for set_ends.
  const auto set_slices = [](auto list, const std::vector<HostSlice>& slices) {
    for (unsigned i = 0; i < slices.size(); ++i) {
      list[i].setPage(slices[i].page);
      list[i].setPageOffset(slices[i].page_offset);
      list[i].setFileOffset(slices[i].file_offset);
      list[i].setSize(slices[i].size);
    }
  };
  const auto set_ends = [](auto list, const std::vector<std::uint32_t>& ends) {
    for (unsigned i = 0; i < ends.size(); ++i) list.set(i, ends[i]);
  };
  auto calls = exchange.initCalls(static_cast<unsigned>(model.calls.size()));
  for (unsigned i = 0; i < model.calls.size(); ++i) {
    const HostCall& call = model.calls[i];
    calls[i].setName(call.name);
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    set_slices(calls[i].initInputs(static_cast<unsigned>(call.inputs.size())), call.inputs);
    set_slices(calls[i].initOutputs(static_cast<unsigned>(call.outputs.size())), call.outputs);
    set_ends(calls[i].initInputBatchEnds(static_cast<unsigned>(call.input_batch_ends.size())), call.input_batch_ends);
    set_ends(calls[i].initOutputBatchEnds(static_cast<unsigned>(call.output_batch_ends.size())),
             call.output_batch_ends);
  }
  FileDescriptor file = FileDescriptor::create(path);
  capnp::writeMessageToFd(file.get(), message);
  file.close();
}

// The bench gets no exchange argument here, so the call can only run if the package file was read.
// The second half checks how unreadable files are refused.
TEST(HostProgram, PackageSettingRunsThePackagesCalls) {
  const auto folder = std::filesystem::path(testing::TempDir()) / "host_program_test";
  std::filesystem::create_directories(folder);
  const auto path = folder / "app.zpkg";
  write_package(path, exchange());
  {
    Events events;
    {
      Bench bench("package=" + path.string());
      Session session(bench);
      session.start();
      session.command(0x33);
      acknowledge(bench.device());
      // Three bytes in the middle of the "count" output are enough to tell that the device ran the
      // package's call.
      EXPECT_EQ(bytes_of(session.page(2), 250, 3), (std::vector<std::uint8_t>{250, 251, 252}));
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{});
  }

  const auto garbage = folder / "garbage.zpkg";
  {
    // The block closes the file before it is opened again for reading.
    FileDescriptor file = FileDescriptor::create(garbage);
    const char bytes[] = "not a package";
    // The size includes the string's terminating zero, so 14 bytes are written.
    ASSERT_EQ(::write(file.get(), bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  }
  // The reason is fetched by reading the file directly, so the test pins how the message is put
  // together without repeating the reader's wording.
  std::string garbage_reason;
  try {
    package::Application::read(FileDescriptor::open_read(garbage));
  } catch (const Error& error) {
    garbage_reason = error.message();
  }
  // Still empty would mean that the garbage was accepted, and the comparison below would then
  // prove nothing.
  ASSERT_NE(garbage_reason, "");
  const struct {
    std::filesystem::path path;
    std::string message;
  } refused[] = {
      {folder / "missing.zpkg", fmt::format("cannot read package {}: No such file or directory (os error 2)",
                                            (folder / "missing.zpkg").string())},
      {garbage, fmt::format("cannot read package {}: {}", garbage.string(), garbage_reason)},
  };
  for (const auto& r : refused) {
    try {
      open("package=" + r.path.string());
      // Reached only when open() did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << r.path << " was read";
    } catch (const SettingsError& error) {
      EXPECT_EQ(error.message(), r.message);
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zuv::sim
