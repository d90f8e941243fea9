#include "driver/host_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "common/little_endian.hpp"
#include "driver/driver_error.hpp"
#include "driver/test_node.hpp"

namespace zuv::driver {
namespace {

using Bytes = std::vector<std::uint8_t>;
using package::HostCall;
using package::HostSlice;
using namespace std::chrono_literals;

using test::failure;

TEST(HostPages, LayOutOnePageAfterAnother) {
  using Pages = std::vector<package::HostPage>;
  const struct {
    Pages pages;
    std::uint64_t page_size;
    HostPageMap layout;
    std::uint64_t arena;
  } cases[] = {
      {{{0, 1}, {1, 4096}}, 4096, {{0, {0, 1}}, {1, {4096, 4096}}}, 8192},
      {{}, 4096, {}, 1},
      {{{5, 0}, {6, 4097}, {7, 3}}, 4096, {{5, {0, 0}}, {6, {0, 4097}}, {7, {8192, 3}}}, 8195},
      // A later page with the same index replaces the entry, not the space.
      {{{2, 10}, {2, 20}}, 4096, {{2, {4096, 20}}}, 4116},
      {{{0, 1}, {1, 1}}, 1, {{0, {0, 1}}, {1, {1, 1}}}, 2},
  };
  for (const auto& c : cases) {
    const auto [layout, arena] = layout_host_pages(c.pages, c.page_size);
    EXPECT_EQ(layout.size(), c.layout.size());
    for (const auto& [index, range] : c.layout) {
      ASSERT_TRUE(layout.contains(index)) << index;
      EXPECT_EQ(layout.at(index).offset, range.offset) << index;
      EXPECT_EQ(layout.at(index).size, range.size) << index;
    }
    EXPECT_EQ(arena, c.arena);
  }

  const std::uint64_t max = ~std::uint64_t{0};
  const std::tuple<Pages, std::uint64_t, const char*> refusals[] = {
      {{{0, 1}}, 3, "invalid device data: invalid host page size"},
      {{{0, 1}}, 0, "invalid device data: invalid host page size"},
      {{{0, max}}, 4096, "succeeded"},
      {{{0, max}, {1, 0}}, 4096, "invalid device data: host page arena is too large"},
      {{{0, 1}, {1, max - 4095}}, 4096, "invalid device data: host page arena is too large"},
  };
  for (const auto& [pages, page_size, message] : refusals) {
    EXPECT_EQ(failure([&] { (void)layout_host_pages(pages, page_size); }, DriverError::Kind::Invalid), message);
  }
}

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size, std::uint64_t file_offset = 0) {
  return {page, page_offset, file_offset, size};
}

TEST(HostCalls, StreamWhenSlicesShareStorage) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* what;
    std::vector<HostSlice> inputs, outputs;
    bool streamed;
  } cases[] = {
      {"no slices", {}, {}, false},
      {"input and output on the same bytes", {slice(0, 0, 16)}, {slice(0, 0, 16)}, true},
      {"same bytes of different pages", {slice(1, 0, 10)}, {slice(2, 0, 10)}, false},
      {"adjacent", {slice(1, 0, 10), slice(1, 10, 10)}, {}, false},
      {"one byte shared", {slice(1, 0, 10), slice(1, 9, 10)}, {}, true},
      {"input under an output", {slice(1, 100, 10)}, {slice(1, 50, 51)}, true},
      {"output before the inputs", {slice(1, 100, 10)}, {slice(1, 50, 50)}, false},
      {"nested", {slice(1, 0, 100), slice(1, 10, 20)}, {}, true},
      {"overlap with a range before the previous one", {slice(1, 0, 50), slice(1, 10, 10), slice(1, 30, 10)}, {}, true},
      {"same start", {slice(1, 8, 1), slice(1, 8, 4)}, {}, true},
      {"empty slice inside another", {slice(1, 0, 10)}, {slice(1, 5, 0)}, true},
      {"empty slice at another's start", {slice(1, 5, 10)}, {slice(1, 5, 0)}, false},
      {"empty slice at another's end", {slice(1, 5, 10)}, {slice(1, 15, 0)}, false},
      {"empty slices together", {slice(1, 5, 0), slice(1, 5, 0)}, {}, false},
      {"ends saturate", {slice(1, kMax - 1, 10)}, {slice(1, kMax - 2, 5)}, true},
      {"both at the largest offset", {slice(1, kMax, 10)}, {slice(1, kMax, 10)}, false},
  };
  for (const auto& c : cases) {
    HostCall call;
    call.inputs = c.inputs;
    call.outputs = c.outputs;
    EXPECT_EQ(host_call_reuses_storage(call), c.streamed) << c.what;
  }
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(host_batch_ranges({}), Ranges{});
  EXPECT_EQ(host_batch_ranges({1, 3, 4}), (Ranges{{0, 1}, {1, 3}, {3, 4}}));
}

// Copying only the pieces leaves the target as copying every slice in
// order does, and copies each target byte at most once: checked on random
// lists, dense in overlaps, against both targets, and on the shapes that
// matter by name.
TEST(HostCalls, PiecesCopyEachByteFromItsLastSlice) {
  const auto apply = [](const std::vector<HostSlice>& slices, SliceTarget target, bool pieces_only) {
    // Target bytes of pages 0..2 (the image: page 0), each set to the number
    // of the slice that wrote it and its offset in the slice.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<std::size_t, std::uint64_t>> written;
    std::size_t copies = 0;
    const auto write = [&](std::size_t i, std::uint64_t offset, std::uint64_t length) {
      const HostSlice& s = slices[i];
      for (std::uint64_t k = offset; k < offset + length; ++k) {
        const auto space = target == SliceTarget::Page ? s.page : 0u;
        const auto start = target == SliceTarget::Page ? s.page_offset : s.file_offset;
        written[{space, start + k}] = {i, k};
        ++copies;
      }
    };
    if (pieces_only) {
      std::size_t previous = 0;
      for (const SlicePiece& piece : last_writer_pieces(slices, target)) {
        EXPECT_LE(previous, piece.slice);
        EXPECT_GT(piece.length, 0u);
        EXPECT_LE(piece.offset + piece.length, slices.at(piece.slice).size);
        previous = piece.slice;
        write(piece.slice, piece.offset, piece.length);
      }
    } else {
      for (std::size_t i = 0; i < slices.size(); ++i) write(i, 0, slices[i].size);
    }
    return std::pair{written, copies};
  };

  std::mt19937 random(7);
  std::vector<std::vector<HostSlice>> lists = {
      {},
      {slice(0, 0, 0)},
      {slice(0, 0, 8, 0), slice(0, 4, 8, 4)},                     // the later one wins the shared bytes
      {slice(0, 0, 16, 0), slice(0, 4, 4, 4)},                    // a hole in the middle of the first
      {slice(0, 4, 4, 4), slice(0, 0, 16, 0)},                    // swallowed whole
      {slice(0, 0, 4, 0), slice(0, 4, 4, 4), slice(0, 0, 8, 0)},  // adjacent ranges, then both covered
      {slice(1, 0, 8, 0), slice(2, 0, 8, 8)},                     // the same offsets of two pages
  };
  for (int n = 0; n < 300; ++n) {
    std::vector<HostSlice> list;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      list.push_back(slice(random() % 3, random() % 40, random() % 20, random() % 40));
    }
    lists.push_back(std::move(list));
  }
  for (const auto& list : lists) {
    for (const SliceTarget target : {SliceTarget::Image, SliceTarget::Page}) {
      const auto [expected, all_copies] = apply(list, target, false);
      const auto [got, piece_copies] = apply(list, target, true);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(piece_copies, expected.size());  // each byte once
    }
  }

  // A slice that no later one touches is one piece; one fully covered, none.
  const std::vector<HostSlice> shadowed = {slice(0, 0, 64, 0), slice(0, 0, 64, 0)};
  const std::vector<SlicePiece> pieces = last_writer_pieces(shadowed, SliceTarget::Image);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].slice, 1u);
  EXPECT_EQ(pieces[0].length, 64u);
}

// A device for the session's tests: it takes every mark at once and runs
// `on_acknowledge` (with the number of acknowledgements before it) whenever
// the host acknowledges, before clearing the register, unless told to stall
// from some acknowledgement on. It records attachments and can fail one.
class ProgramNode final : public DriverNode {
 public:
  struct State {
    std::function<void(std::size_t)> on_acknowledge;
    std::optional<std::size_t> stall_from;   // acknowledgements from this one on stay
    std::optional<std::size_t> fail_attach;  // the n-th attach request (from 0) fails
    std::size_t acknowledgements = 0;
    std::size_t attaches = 0;
    std::map<std::uint32_t, AttachBufferData> attached;
    std::vector<std::string> requests;
  };
  explicit ProgramNode(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::uint32_t load(std::uint32_t offset) override { return registers_[offset]; }
  void store(std::uint32_t offset, std::uint32_t value) override {
    registers_[offset] = value;
    if (offset == reg::kHspMark) registers_[offset] = 0;
    if (offset == reg::kHspAcknowledge && value != 0) {
      const std::size_t n = state_->acknowledgements++;
      if (state_->stall_from && n >= *state_->stall_from) return;
      if (state_->on_acknowledge) state_->on_acknowledge(n);
      registers_[offset] = 0;
    }
  }
  int request_value(unsigned long number, unsigned long value) override {
    if (number == request::kDetachHostBuffer) {
      state_->requests.push_back(fmt::format("detach {}", value));
      return state_->attached.erase(static_cast<std::uint32_t>(value)) == 1 ? 0 : EINVAL;
    }
    if (number == request::kDetachAllHostBuffers) {
      state_->requests.push_back("detach all");
      state_->attached.clear();
    }
    return 0;
  }
  int request_pointer(unsigned long number, void* pointer) override {
    if (number != request::kAttachHostBuffer) return 0;
    const auto& data = *static_cast<const AttachBufferData*>(pointer);
    if (state_->fail_attach == state_->attaches++) return ENOMEM;
    state_->requests.push_back(fmt::format("attach {}", data.index));
    state_->attached[data.index] = data;
    return 0;
  }

 private:
  std::shared_ptr<State> state_;
  std::map<std::uint32_t, std::uint32_t> registers_;
};

struct Bench {
  std::shared_ptr<ProgramNode::State> state = std::make_shared<ProgramNode::State>();
  test::FakeClock clock;
  Device device{std::make_unique<ProgramNode>(state), clock};

  // Bytes of an attached page, as the device reaches them.
  std::uint8_t* page(std::uint32_t index) { return reinterpret_cast<std::uint8_t*>(state->attached.at(index).address); }
};

Bytes counting(std::size_t size, std::uint8_t from = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(from + i);
  return bytes;
}

// Two pages of 64 bytes, 10 (the command page, word at 60) and 20,
// attached 20 first.
package::HostExchange exchange(std::vector<HostCall> calls) {
  package::HostExchange protocol;
  protocol.startup_mark = 3;
  protocol.command_page = 10;
  protocol.command_offset = 60;
  protocol.pages = {{10, 64}, {20, 64}};
  protocol.attach_order = {20, 10};
  protocol.calls = std::move(calls);
  return protocol;
}

HostCall call(std::string name, std::uint32_t command, std::uint32_t phases, std::vector<HostSlice> inputs,
              std::vector<HostSlice> outputs) {
  HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = phases;
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

TEST(HostSession, StartsAttachesAndDetachesInReverse) {
  Bench bench;
  {
    HostSession session(bench.device, exchange({}), 4096);
    EXPECT_TRUE(session.attached_pages().empty());
    session.start();
    EXPECT_EQ(session.attached_pages(), (std::vector<std::uint32_t>{20, 10}));
    EXPECT_EQ(bench.state->acknowledgements, 1u);
    const std::uint8_t* arena = session.storage().data();
    EXPECT_EQ(bench.page(10), arena);
    EXPECT_EQ(bench.page(20), arena + 4096);
    EXPECT_EQ(bench.state->attached.at(20).size, 64u);
  }
  EXPECT_EQ(bench.state->requests,
            (std::vector<std::string>{"detach all", "attach 20", "attach 10", "detach 10", "detach 20"}));
}

TEST(HostSession, FailedAttachLeavesNothingAttached) {
  Bench bench;
  bench.state->fail_attach = 1;
  HostSession session(bench.device, exchange({}), 4096);
  EXPECT_EQ(failure([&] { session.start(); }, DriverError::Kind::Io),
            "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(session.attached_pages().empty());
  EXPECT_EQ(bench.state->requests, (std::vector<std::string>{"detach all", "attach 20", "detach 20"}));

  package::HostExchange missing = exchange({});
  missing.attach_order = {20, 11};
  HostSession broken(bench.device, missing, 4096);
  EXPECT_EQ(failure([&] { broken.attach(); }, DriverError::Kind::Invalid), "invalid device data: missing host page 11");
  EXPECT_TRUE(broken.attached_pages().empty());
}

TEST(HostSession, RunsACallThroughItsPages) {
  // Input bytes 0..7 to page 20 at 0, 8..11 to page 10 at 0; output bytes
  // 4..11 from page 20 at 32, nothing at 0..3. The device writes only the
  // first five output bytes; the rest keeps the poison.
  Bench bench;
  HostSession session(
      bench.device,
      exchange({call("step", 0xC0FFEE, 2, {slice(20, 0, 8, 0), slice(10, 0, 4, 8)}, {slice(20, 32, 8, 4)})}), 4096);
  session.start();
  const Bytes input = counting(12);
  std::vector<std::size_t> seen;
  bench.state->on_acknowledge = [&](std::size_t n) {
    seen.push_back(n);
    if (n != 1) return;  // the first phase
    EXPECT_EQ(load_le32(bench.page(10) + 60), 0xC0FFEEu);
    EXPECT_EQ(std::memcmp(bench.page(20), input.data(), 8), 0);
    EXPECT_EQ(std::memcmp(bench.page(10), input.data() + 8, 4), 0);
    EXPECT_TRUE(std::all_of(bench.page(20) + 32, bench.page(20) + 40, [](std::uint8_t b) { return b == 0xA5; }));
    std::memcpy(bench.page(20) + 32, "HELLO", 5);
  };
  const Bytes output = session.invoke("step", input);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(output, (Bytes{0, 0, 0, 0, 'H', 'E', 'L', 'L', 'O', 0xA5, 0xA5, 0xA5}));
}

TEST(HostSession, RefusesWhatItCannotRun) {
  Bench bench;
  HostSession session(bench.device, exchange({call("none", 1, 1, {}, {}), call("two", 2, 1, {slice(10, 0, 2)}, {})}),
                      4096);
  EXPECT_EQ(failure([&] { (void)session.invoke("none", {}); }, DriverError::Kind::Invalid),
            "invalid device data: host session not attached");
  session.start();
  EXPECT_EQ(failure([&] { (void)session.invoke("nothing", {}); }, DriverError::Kind::Invalid),
            "invalid device data: unknown host call nothing");
  const Bytes one = {1};
  EXPECT_EQ(failure([&] { (void)session.invoke("none", one); }, DriverError::Kind::Invalid),
            "invalid device data: none expects 0 bytes");
  EXPECT_EQ(failure([&] { (void)session.invoke("two", one); }, DriverError::Kind::Invalid),
            "invalid device data: two expects 2 bytes");
  EXPECT_TRUE(session.invoke("none", {}).empty());

  // Slices in pages the layout does not have (a package that was not
  // validated), streamed or not.
  HostCall streamed = call("streamed", 3, 4, {slice(10, 0, 4)}, {slice(10, 0, 4)});
  streamed.input_batch_ends = {1};
  streamed.output_batch_ends = {1};
  HostCall missing_output = call("out", 4, 1, {}, {slice(98, 0, 4)});
  HostCall streamed_out = call("streamed-out", 5, 6, {slice(10, 0, 4)}, {slice(10, 0, 4), slice(98, 0, 4)});
  streamed_out.input_batch_ends = {1};
  streamed_out.output_batch_ends = {1, 2};
  HostSession pages_missing(
      bench.device, exchange({call("in", 2, 1, {slice(99, 0, 4)}, {}), streamed, missing_output, streamed_out}), 4096);
  pages_missing.start();
  const Bytes four = {1, 2, 3, 4};
  EXPECT_EQ(failure([&] { (void)pages_missing.invoke("in", four); }, DriverError::Kind::Invalid),
            "invalid device data: missing input page");
  EXPECT_EQ(failure([&] { (void)pages_missing.invoke("out", {}); }, DriverError::Kind::Invalid),
            "invalid device data: missing output page");
  EXPECT_EQ(failure([&] { (void)pages_missing.invoke("streamed-out", four); }, DriverError::Kind::Invalid),
            "invalid device data: missing output page");
  streamed.inputs[0].page = 99;
  HostSession stream_missing(bench.device, exchange({streamed}), 4096);
  stream_missing.start();
  EXPECT_EQ(failure([&] { (void)stream_missing.invoke("streamed", four); }, DriverError::Kind::Invalid),
            "invalid device data: missing input page");

  package::HostExchange no_command_page = exchange({call("none", 1, 1, {}, {})});
  no_command_page.command_page = 99;
  HostSession broken(bench.device, no_command_page, 4096);
  broken.start();
  EXPECT_EQ(failure([&] { (void)broken.invoke("none", {}); }, DriverError::Kind::Invalid),
            "invalid device data: missing command page");
}

// The arena is refused before any memory is taken for it: a page the
// driver would refuse at attach (were it mapped first, 5 GiB would be
// filled), and a table of tiny pages whose alignment gaps alone pass
// 64 MiB. Gaps up to that are fine.
TEST(HostSession, RefusesAnArenaBeforeMappingIt) {
  Bench bench;
  package::HostExchange huge = exchange({});
  huge.pages.push_back({30, std::uint64_t{5} << 30});
  huge.attach_order.push_back(30);
  EXPECT_EQ(failure([&] { HostSession(bench.device, huge, 4096); }, DriverError::Kind::Invalid),
            "invalid device data: host buffer too large");

  const auto tiny_pages = [](std::uint32_t count) {
    package::HostExchange tiny = exchange({});
    for (std::uint32_t i = 0; i < count; ++i) tiny.pages.push_back({100 + i, 1});
    return tiny;
  };
  EXPECT_EQ(failure([&] { HostSession(bench.device, tiny_pages(17000), 4096); }, DriverError::Kind::Invalid),
            "invalid device data: host page arena is too large");
  const HostSession fits(bench.device, tiny_pages(16000), 4096);
  EXPECT_EQ(fits.storage().size(), (16000u + 1) * 4096 + 1);
}

TEST(HostSession, NamesThePhaseThatStalled) {
  Bench bench;
  HostSession session(bench.device, exchange({call("step", 7, 3, {}, {slice(10, 0, 4)})}), 4096);
  session.start();
  bench.state->stall_from = 1;  // the startup went through, the call's first phase does not
  EXPECT_EQ(failure([&] { (void)session.invoke("step", {}); }, DriverError::Kind::Timeout),
            "device timeout: host call step phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1");
  // The pages stay attached; the next call fails in its first wait, unwrapped.
  EXPECT_EQ(session.attached_pages().size(), 2u);
  EXPECT_EQ(failure([&] { (void)session.invoke("step", {}); }, DriverError::Kind::Timeout),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
}

TEST(HostSession, UsesTheFirstCallOfAName) {
  Bench bench;
  HostSession session(bench.device,
                      exchange({call("twin", 0x11, 1, {}, {}), call("twin", 0x22, 1, {slice(10, 0, 4)}, {})}), 4096);
  session.start();
  std::uint32_t command = 0;
  bench.state->on_acknowledge = [&](std::size_t) { command = load_le32(bench.page(10) + 60); };
  EXPECT_TRUE(session.invoke("twin", {}).empty());
  EXPECT_EQ(command, 0x11u);
}

TEST(HostSession, StreamsInputBatchesThenCollects) {
  // Four 4-byte input slices on page 20 in two batches, and one output slice
  // over the first of them: shared storage, so the call is streamed. Six
  // phases: input batch 0 at phase 0, batch 1 at phase 2, nothing at 4.
  Bench bench;
  HostCall streamed =
      call("stream", 9, 6, {slice(20, 0, 4, 0), slice(20, 4, 4, 4), slice(20, 8, 4, 8), slice(20, 12, 4, 12)},
           {slice(20, 0, 4, 0)});
  streamed.input_batch_ends = {2, 4};
  streamed.output_batch_ends = {1};
  HostSession session(bench.device, exchange({streamed}), 4096);
  session.start();
  std::vector<Bytes> seen;
  bench.state->on_acknowledge = [&](std::size_t n) {
    seen.emplace_back(bench.page(20), bench.page(20) + 16);
    if (n == 6) std::memcpy(bench.page(20), "OUT!", 4);  // the last phase
  };
  const Bytes input = counting(16, 0x10);
  const Bytes output = session.invoke("stream", input);
  ASSERT_EQ(seen.size(), 6u);
  Bytes first_half(16, 0);
  std::copy(input.begin(), input.begin() + 8, first_half.begin());
  EXPECT_EQ(seen[0], first_half);
  EXPECT_EQ(seen[1], first_half);
  for (std::size_t phase = 2; phase < 6; ++phase) EXPECT_EQ(seen[phase], input) << phase;
  EXPECT_EQ(output, (Bytes{'O', 'U', 'T', '!'}));
}

TEST(HostSession, StreamsOutputBatchesDuringThePhases) {
  // One input batch, two output batches over the same four bytes, and ten
  // phases: output batch 0 is captured at phase 4 (what the device wrote at
  // phase 3), batch 1 at phase 6 (written at phase 5); phase 8 lies beyond
  // every batch and captures nothing, nor does collect after phase 9.
  Bench bench;
  HostCall streamed = call("drain", 5, 10, {slice(20, 0, 4, 0)}, {slice(20, 0, 4, 0), slice(20, 0, 4, 4)});
  streamed.input_batch_ends = {1};
  streamed.output_batch_ends = {1, 2};
  HostSession session(bench.device, exchange({streamed}), 4096);
  session.start();
  bench.state->on_acknowledge = [&](std::size_t n) {
    if (n == 4) std::memcpy(bench.page(20), "AAAA", 4);  // phase 3
    if (n == 6) std::memcpy(bench.page(20), "BBBB", 4);  // phase 5
    if (n == 8) std::memcpy(bench.page(20), "CCCC", 4);  // phase 7
  };
  const Bytes output = session.invoke("drain", Bytes{1, 2, 3, 4});
  EXPECT_EQ(output, (Bytes{'A', 'A', 'A', 'A', 'B', 'B', 'B', 'B'}));
}

TEST(HostSession, FailedStreamLeavesNoPartialOutputBehind) {
  Bench bench;
  HostCall streamed = call("stream", 9, 4, {slice(10, 0, 4, 0)}, {slice(10, 0, 4, 0)});
  streamed.input_batch_ends = {1};
  streamed.output_batch_ends = {1};
  HostCall plain = call("plain", 1, 1, {}, {slice(20, 0, 2, 0)});
  HostSession session(bench.device, exchange({streamed, plain}), 4096);
  session.start();
  bench.state->stall_from = 2;  // the stream's second phase stalls
  EXPECT_EQ(failure(
                [&] {
                  (void)session.invoke("stream", Bytes{1, 2, 3, 4});
                },
                DriverError::Kind::Timeout),
            "device timeout: host call stream phase 1/4: device timeout: HSP register 0x3030: expected 0, observed 1");
  // The next collect copies the plain call's two bytes, not the stream's
  // partial four.
  EXPECT_EQ(session.collect(plain).size(), 2u);
}

TEST(HostSession, JitterDelaysEveryHostWrite) {
  Bench bench;
  HostSession session(bench.device, exchange({}), 4096);
  session.set_write_jitter(HostWriteJitter{std::mt19937_64(7), 250us});
  session.start();
  // The start mark and the startup acknowledgement, each at most 250 µs late.
  EXPECT_EQ(bench.clock.sleeps, 2);
  EXPECT_LE(bench.clock.now().time_since_epoch(), 500us);
}

}  // namespace
}  // namespace zuv::driver
