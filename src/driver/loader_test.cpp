/*
 * Tests reading a bootloader out of ELF files, installing it, framing tile images into the
 * transport buffer and loading whole applications. The inputs are built in memory: executable()
 * writes small ELF files, and application() makes the tiles. A Bench puts a recording node and a
 * fake clock under a Device, so a test scripts the register values first, runs the loader, and
 * then checks the logged accesses, mostly in their exact order. Waits advance only the fake clock,
 * which lets a test state a timeout to the exact duration or number of polls.
 */
#include "driver/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/little_endian.hpp"
#include "common/test_progress.hpp"
#include "driver/driver_error.hpp"
#include "driver/frames.hpp"
#include "driver/host_buffer.hpp"
#include "driver/test_node.hpp"

namespace zuv::driver {
namespace {

using test::Access;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using test::failure;

// A program header of an executable: bytes of `data` in the file at the
// next free place, unless offset or file size say otherwise.
struct SegmentSpec {
  SegmentSpec(std::uint32_t type, std::uint64_t vaddr, std::uint64_t memsz, Bytes data,
              std::optional<std::uint64_t> filesz = {})
      : type(type), vaddr(vaddr), memsz(memsz), data(std::move(data)), filesz(filesz) {}
  std::uint32_t type;  // 1: PT_LOAD
  std::uint64_t vaddr;
  std::uint64_t memsz;
  Bytes data;
  // When set, this replaces only the size recorded in the program header. The bytes appended to
  // the file are still those of `data`, so a header can claim more than the file holds.
  std::optional<std::uint64_t> filesz;
};

// An executable with program headers only, of either class and byte order.
Bytes executable(bool wide, bool big_endian, const std::vector<SegmentSpec>& segments) {
  const std::size_t header = wide ? 64 : 52;
  const std::size_t entry = wide ? 56 : 32;
  // The header and the whole program header table are reserved as zeros first. Segment bytes are
  // appended behind them, and fields that are never written stay zero.
  Bytes file(header + entry * segments.size(), 0);
  const auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      // Byte i of the value, counted from the least significant, goes to the mirrored place for
      // big-endian. The value 1 in four bytes is 01 00 00 00 little-endian and 00 00 00 01
      // big-endian. Bits above `width` bytes are dropped.
      file[at + (big_endian ? width - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  const std::uint8_t ident[] = {
      0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(wide ? 2 : 1), static_cast<std::uint8_t>(big_endian ? 2 : 1), 1};
  std::memcpy(file.data(), ident, sizeof ident);
  const std::size_t word = wide ? 8 : 4;
  put(16, 2, 2);                           // e_type: executable
  put(20, 1, 4);                           // e_version
  put(24 + word, header, word);            // e_phoff
  put(28 + 3 * word, header, 2);           // e_ehsize
  put(30 + 3 * word, entry, 2);            // e_phentsize
  put(32 + 3 * word, segments.size(), 2);  // e_phnum
  // The entry size is filled in although there are no sections: the section table's offset and
  // count stay zero.
  put(34 + 3 * word, wide ? 64 : 40, 2);   // e_shentsize
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentSpec& segment = segments[i];
    // Taken before the append, so it is the position of the segment's first byte. An empty segment
    // gets the current end of the file.
    const std::uint64_t offset = file.size();
    file.insert(file.end(), segment.data.begin(), segment.data.end());
    const std::uint64_t filesz = segment.filesz.value_or(segment.data.size());
    const std::size_t at = header + i * entry;
    if (wide) {
      put(at, segment.type, 4);
      put(at + 8, offset, 8);
      put(at + 16, segment.vaddr, 8);
      put(at + 32, filesz, 8);
      put(at + 40, segment.memsz, 8);
    } else {
      put(at, segment.type, 4);
      put(at + 4, offset, 4);
      put(at + 8, segment.vaddr, 4);
      put(at + 16, filesz, 4);
      put(at + 20, segment.memsz, 4);
    }
  }
  return file;
}

// Test bytes 1, 8, 15 and so on, modulo 256. The pattern repeats only after 256 bytes, so shifted
// or swapped data shows up in a comparison. Zero does occur, first at index 73 (73 * 7 + 1 = 512),
// so a zero byte alone does not prove padding.
Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(Bootloader, TakesTheOneLoadSegmentAtItsAddressInEveryClassAndByteOrder) {
  const Bytes code = counting(1500);
  for (const bool wide : {false, true}) {
    for (const bool big_endian : {false, true}) {
      SCOPED_TRACE(testing::Message() << "64-bit " << wide << " big-endian " << big_endian);
      // Around it: a load segment elsewhere, one at the address without
      // memory, and a segment of another type at the address.
      const Bytes file = executable(wide, big_endian,
                                    {{1, 0x50000, 16, counting(16)},
                                     {1, loader::kBootloaderAddress, 0, counting(8)},
                                     {4, loader::kBootloaderAddress, 64, counting(8)},
                                     {1, loader::kBootloaderAddress, 4096, code}});
      // The result follows the 1500 file bytes, rounded up to 2048, and not the segment's memory
      // size of 4096.
      Bytes expected = code;
      expected.resize(2048, 0);
      EXPECT_EQ(read_bootloader(file), expected);
    }
  }
}

TEST(Bootloader, PadsToWholeKibibytes) {
  // Covers both sides of a 1024-byte boundary, where an exact multiple gains no extra block, and
  // 4096, the largest size accepted. 4097 is among the refusals below.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}};
  for (const auto& [size, padded] : cases) {
    const Bytes loaded = read_bootloader(executable(false, false, {{1, 0x4C000, size, counting(size)}}));
    // An assertion rather than an expectation, because the iterator arithmetic below would run
    // past the end of a shorter result.
    ASSERT_EQ(loaded.size(), padded) << size;
    EXPECT_TRUE(std::equal(loaded.begin(), loaded.begin() + static_cast<std::ptrdiff_t>(size), counting(size).begin()));
    EXPECT_TRUE(std::all_of(loaded.begin() + static_cast<std::ptrdiff_t>(size), loaded.end(),
                            [](std::uint8_t byte) { return byte == 0; }));
  }
}

TEST(Bootloader, Refusals) {
  const Bytes code = counting(64);
  const struct {
    const char* what;
    Bytes file;
    DriverError::Kind kind;
    std::string message;
  } cases[] = {
      {"two segments at the address", executable(false, false, {{1, 0x4C000, 64, code}, {1, 0x4C000, 64, code}}),
       DriverError::Kind::Invalid, "invalid device data: multiple bootloader load segments"},
      {"none", executable(false, false, {{1, 0x4C400, 64, code}}), DriverError::Kind::Invalid,
       "invalid device data: missing bootloader segment"},
      {"only one without memory", executable(true, false, {{1, 0x4C000, 0, code}}), DriverError::Kind::Invalid,
       "invalid device data: missing bootloader segment"},
      {"memory but no file bytes", executable(false, false, {{1, 0x4C000, 4096, {}}}), DriverError::Kind::Invalid,
       "invalid device data: missing bootloader segment"},
      {"4097 bytes", executable(false, false, {{1, 0x4C000, 8192, counting(4097)}}), DriverError::Kind::Invalid,
       "invalid device data: bootloader exceeds descriptor area"},
      {"file bytes past the end", executable(false, true, {{1, 0x4C000, 64, code, 1u << 20}}), DriverError::Kind::Elf,
       ""},
      {"not ELF", Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'}, DriverError::Kind::Elf, "ELF error: not an ELF file"},
      {"empty", Bytes{}, DriverError::Kind::Elf, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = failure([&] { (void)read_bootloader(c.file); }, c.kind);
    // An empty message in the table means that only the prefix is checked, as the rest is the ELF
    // reader's own wording. If nothing is thrown, failure() returns "succeeded", which matches
    // neither branch.
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with("ELF error: ")) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(Bootloader, TruncatedProgramHeaderTableIsAnElfError) {
  Bytes file = executable(true, false, {{1, 0x4C000, 64, counting(64)}});
  // The ELF header still announces one 56-byte entry, which would end at byte 120, but the file
  // now stops at byte 84.
  file.resize(64 + 20);  // half of the one program header
  const std::string message = failure([&] { (void)read_bootloader(file); }, DriverError::Kind::Elf);
  EXPECT_TRUE(message.starts_with("ELF error: ")) << message;
}

// A device on a scripted node. The order of the members matters: `device` is built from `script`
// and keeps to `clock`, so both must be declared before it. A test may replace the scripted values
// before it runs the loader.
struct Bench {
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  test::FakeClock clock;
  Device device{std::make_unique<test::RecordingNode>(script), clock};

  Bench() {
    // A queue's last value is never removed, so one entry answers every later load. It also takes
    // precedence over the last value stored: a mark of 1 reads back as 0 here.
    script->loads[reg::kAutoloaderControl] = {0};  // never busy
    script->loads[reg::kHspMark] = {0};            // every mark taken at once
  }
};

constexpr std::uint32_t kControl = reg::kAutoloaderControl;
constexpr std::uint32_t kDescriptor = 0x206C;
constexpr std::uint32_t kData = 0x2070;

TEST(Loader, InstallsTheBootloaderWordByWord) {
  Bench bench;
  const Bytes code = counting(1500);
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 2048, code}}));
  loader.install_bootloader(128);

  // The expected log is complete, so an additional, missing or reordered access fails the test.
  std::vector<Access> expected = {test::store(kControl, 0)};
  // The 1500 bytes are padded to 2048, which makes 512 words. The control register is read after
  // every 32nd word, 16 times in all, and answers 0 each time.
  for (std::size_t word = 0; word < 512; ++word) {
    expected.push_back(test::store(kData, load_le32(loader.bootloader().data() + word * 4)));
    if (word % 32 == 31) expected.push_back(test::load(kControl, 0));
  }
  // e = 2048 / 4 - 1 = 511, of which the low six bits: 63.
  expected.push_back(test::store(kDescriptor, 0x02000000 | 2048));
  expected.push_back(test::store(kControl, 63 | 0x100100));
  expected.push_back(test::load(kControl, 0));
  expected.push_back(test::store(kDescriptor, 2 | 0x209C000));
  // The 127 is one less than the 128 passed to install_bootloader().
  expected.push_back(test::store(kControl, 63 | (127 << 9) | 0x100));
  expected.push_back(test::load(kControl, 0));
  EXPECT_EQ(bench.script->log, expected);
}

TEST(Loader, AutoloaderThatStaysBusyTimesOut) {
  Bench bench;
  // The busy bit stays set for every load, so the wait can end only by its timeout.
  bench.script->loads[kControl] = {reg::kAutoloaderBusy};
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  EXPECT_EQ(failure([&] { loader.install_bootloader(64); }, DriverError::Kind::Timeout),
            "device timeout: hardware autoloader");
  // The fake clock starts at its epoch and moves only in sleep(), so this is the total time slept.
  EXPECT_EQ(bench.clock.now().time_since_epoch(), 2s);
}

// An application of `count` tiles, numbered from 100, each with one segment
// at the secondary-loader address.
package::Application application(std::size_t count, std::uint32_t memory_size = 32) {
  package::Application app;
  for (std::size_t i = 0; i < count; ++i) {
    package::TileImage tile;
    // The tile number differs from the index in the vector, so a frame or message that used the
    // index instead would be noticed.
    tile.physical_tile = static_cast<std::uint32_t>(100 + i);
    tile.segments.push_back({loader::kSecondaryLoaderAddress, memory_size, package::SharedBytes(counting(8)), 0});
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

struct Frame {
  std::uint32_t number, tile, flags, zero;
  const std::uint8_t* payload;
  bool trailer;
};
// Decodes the 1024-byte frame at `offset`: four little-endian words, 992 payload bytes, then 16
// trailer bytes that must all be 0xFF. The payload pointer refers into `buffer`, so the buffer
// must outlive the Frame and must not be resized.
Frame frame_at(const Bytes& buffer, std::size_t offset) {
  const std::uint8_t* at = buffer.data() + offset;
  return {load_le32(at),     load_le32(at + 4),
          load_le32(at + 8), load_le32(at + 12),
          at + 16,           std::all_of(at + 1008, at + 1024, [](std::uint8_t b) { return b == 0xFF; })};
}

TEST(Loader, FramesABatchIntoTheTransportBuffer) {
  // Tile 0: a 1-byte image, padded to 16692 bytes = 17 frames, 820 image
  // bytes in the last. Tile 1: 992 * 643 bytes, exactly the most frames.
  package::Application app = application(64);
  app.tiles[0].segments = {{loader::kSecondaryLoaderAddress, 1, package::SharedBytes(Bytes{0x5A}), 0}};
  app.tiles[1].segments = {{loader::kSecondaryLoaderAddress, 992 * 643, package::SharedBytes(counting(5000)), 0}};
  Bytes buffer(loader::kTransportBytes, 0);
  Bytes scratch;
  const std::size_t end = fill_batch(buffer, app, 0, scratch);

  // The buffer starts with one pair of words per tile, the offset of its first frame and its frame
  // count, so 64 tiles take 512 bytes. Frames follow from 4096 without gaps: 63 * 17 + 643 = 1714
  // frames, which puts the end at 4096 + 1714 * 1024 = 1759232.
  std::size_t offset = loader::kFirstFrameOffset;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t frames = i == 0 ? 17 : i == 1 ? 643 : 17;
    EXPECT_EQ(load_le32(buffer.data() + 8 * i), offset) << i;
    EXPECT_EQ(load_le32(buffer.data() + 8 * i + 4), frames) << i;
    offset += frames * 1024;
  }
  EXPECT_EQ(end, offset);
  EXPECT_TRUE(std::all_of(buffer.begin() + 512, buffer.begin() + 4096, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.end(),
                          [](std::uint8_t b) { return b == 0; }));

  const Frame first = frame_at(buffer, 4096);
  EXPECT_EQ(first.number, 0u);
  EXPECT_EQ(first.tile, 100u);
  EXPECT_EQ(first.flags, 0u);
  EXPECT_EQ(first.payload[0], 0x5A);
  // Frame numbers start at 0 for each tile, so the last of 17 frames is number 16. Its payload is
  // all zero because the single image byte lies in frame 0.
  const Frame last = frame_at(buffer, 4096 + 16 * 1024);
  EXPECT_EQ(last.number, 16u);
  EXPECT_EQ(last.tile, 100u);
  EXPECT_EQ(last.flags, kLastFrame);
  EXPECT_EQ(last.zero, 0u);
  EXPECT_TRUE(last.trailer);
  EXPECT_TRUE(std::all_of(last.payload, last.payload + 992, [](std::uint8_t b) { return b == 0; }));

  const Frame big_last = frame_at(buffer, 4096 + 17 * 1024 + 642 * 1024);
  EXPECT_EQ(big_last.number, 642u);
  EXPECT_EQ(big_last.tile, 101u);
  EXPECT_EQ(big_last.flags, kLastFrame);
  // Tile 0 fills 17 frames, so this is tile 1's second one. It must continue at image byte 992,
  // whose value is 33, whereas the image starts with 1.
  const Frame big_second = frame_at(buffer, 4096 + 18 * 1024);
  EXPECT_EQ(big_second.flags, 0u);
  EXPECT_EQ(std::memcmp(big_second.payload, counting(5000).data() + 992, 992), 0);
}

TEST(Loader, RefusesTilesItCannotFrame) {
  const struct {
    const char* what;
    std::vector<package::Segment> segments;
    std::size_t transport;
    std::string message;
  } cases[] = {
      {"one frame too many",
       {{loader::kSecondaryLoaderAddress, 992 * 643 + 1, {}, 0}},
       loader::kTransportBytes,
       "invalid device data: tile 105 application image needs 644 frames, but the secondary loader accepts at most "
       "643; image ends beyond 0xe7bb0"},
      {"starts at the bootloader",
       {{0x4C000, 64, {}, 0}, {0x4C010, 64, {}, 0}},
       loader::kTransportBytes,
       "invalid device data: tile 105 begins at Some(311296), not secondary-loader address 0x4c010"},
      {"no segments",
       {},
       loader::kTransportBytes,
       "invalid device data: tile 105 begins at None, not secondary-loader address 0x4c010"},
      {"transport too small",
       {{loader::kSecondaryLoaderAddress, 64, {}, 0}},
       4096 + 5 * 17 * 1024 + 1,
       "invalid device data: tile batch exceeds transport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    package::Application app = application(64);
    app.tiles[5].segments = c.segments;
    Bytes buffer(c.transport, 0);
    Bytes scratch;
    EXPECT_EQ(failure([&] { (void)fill_batch(buffer, app, 0, scratch); }, DriverError::Kind::Invalid), c.message);
  }
}

TEST(Loader, RefusesIncompleteBatchesBeforeTouchingTheDevice) {
  // 63 and 65 miss a whole batch of 64 by one. 2112 is 33 whole batches and is refused all the
  // same, so the count has an upper bound too.
  for (const std::size_t count : {63, 65, 2112}) {
    Bench bench;
    Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
    EXPECT_EQ(failure([&] { loader.load(application(count), 0); }, DriverError::Kind::Invalid),
              "invalid device data: tile count is not complete loader batches")
        << count;
    EXPECT_TRUE(bench.script->log.empty()) << count;
  }
  Bench bench;
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  EXPECT_EQ(failure([&] { loader.load(application(0), 0); }, DriverError::Kind::Package),
            "package error: invalid package: application has no tiles");
  EXPECT_TRUE(bench.script->log.empty());
}

// The accesses after the last store of `value` to `offset`.
std::vector<Access> after_last_store(const std::vector<Access>& log, std::uint32_t offset, std::uint32_t value) {
  // The search runs backwards, and base() of the iterator it finds points just after the match in
  // forward order. Without a match the whole log is returned.
  const auto found = std::find(log.rbegin(), log.rend(), test::store(offset, value));
  return {found.base(), log.end()};
}

// The accesses expected when the device is put back: each instance gets a control value shared by
// groups of eight, then the control register is stored and read back. The detach request is not
// included, so callers append it.
std::vector<Access> restore_and_detach() {
  std::vector<Access> expected;
  for (std::uint32_t i = 0; i < xb::kInstances; ++i)
    expected.push_back(test::store(xb::address(i), xb::control(i / 8)));
  expected.push_back(test::store(reg::kCcsr, 0x402));
  expected.push_back(test::load(reg::kCcsr, 0x402));
  return expected;
}

TEST(Loader, EndsWithTheMarksAndPutsEverythingBack) {
  // 128 tiles, final mark 0: the mark is the number of batches.
  Bench bench;
  // The value the device holds beforehand, which the end of the log must show stored again.
  bench.script->registers[reg::kCcsr] = 0x402;
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  loader.load(application(128), 0);
  const auto& log = bench.script->log;
  EXPECT_EQ(std::count(log.begin(), log.end(), test::store(reg::kHspMark, 1)), 3);  // two batches, the sentinel

  std::vector<Access> expected = {test::load(reg::kHspMark, 0)};  // its read-back
  expected.push_back(test::load(reg::kHspMark, 0));               // the wait
  for (int twice = 0; twice < 2; ++twice) {
    for (const auto& access : restore_and_detach()) expected.push_back(access);
  }
  expected.push_back(test::request(request::kDetachHostBuffer, 0));
  EXPECT_EQ(after_last_store(log, reg::kHspMark, 2), expected);
}

TEST(Loader, FailedBatchStillRestoresAndDetaches) {
  Bench bench;
  bench.script->registers[reg::kCcsr] = 0x402;
  bench.script->loads[reg::kHspMark] = {1};  // never taken
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  EXPECT_EQ(failure([&] { loader.load(application(64), 0); }, DriverError::Kind::Timeout),
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1");
  std::vector<Access> tail = after_last_store(bench.script->log, reg::kHspMark, 1);
  // Read-back, then the polls of ten seconds, then the guard and the detach.
  const auto polls = std::count(tail.begin(), tail.end(), test::load(reg::kHspMark, 1));
  // One read-back and 100001 polls. Those polls have 100000 gaps between them, which over ten
  // seconds is 100 microseconds each.
  EXPECT_EQ(polls, 1 + 100001);
  // Assumes that the counted loads all stand at the front. If another access came between them,
  // the comparison below would fail.
  tail.erase(tail.begin(), tail.begin() + polls);
  std::vector<Access> expected = restore_and_detach();
  expected.push_back(test::request(request::kDetachHostBuffer, 0));
  EXPECT_EQ(tail, expected);
}

TEST(Loader, ReportsTheTilesTheDeviceHasTakenBatchByBatch) {
  using ::testing::ElementsAre;
  using ::testing::StartsWith;
  Bench bench;
  bench.script->registers[reg::kCcsr] = 0x402;
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  progress_test::DrawingProgress meter;
  loader.load(application(192), 0, &meter.progress);
  // One line before the first batch and one after each of the three. Percentages are rounded down:
  // 128 of 192 is 66.7 and shows as 66.
  EXPECT_THAT(meter.terminal.lines(),
              ElementsAre(StartsWith("loading  0%  0/192 tiles"), StartsWith("loading  33%  64/192 tiles  "),
                          StartsWith("loading  66%  128/192 tiles  "), StartsWith("loading  100%  192/192 tiles  ")));
  EXPECT_TRUE(meter.terminal.erased());

  // A batch the device never takes: its line goes before the error does.
  Bench stuck;
  stuck.script->registers[reg::kCcsr] = 0x402;
  stuck.script->loads[reg::kHspMark] = {1};
  Loader failing(stuck.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  progress_test::DrawingProgress failed;
  EXPECT_THROW(failing.load(application(64), 0, &failed.progress), DriverError);
  EXPECT_THAT(failed.terminal.lines(), ElementsAre(StartsWith("loading  0%  0/64 tiles")));
  EXPECT_TRUE(failed.terminal.erased());
}

TEST(Loader, FinalMarkAboveTheRegisterIsRefused) {
  Bench bench;
  Loader loader(bench.device, executable(false, false, {{1, 0x4C000, 8, counting(8)}}));
  // 0x10000 is one more than 16 bits can hold. Unlike a wrong tile count, this is refused after
  // the device has been used, so the log must still end with the detach.
  EXPECT_EQ(failure([&] { loader.load(application(64), 0x10000); }, DriverError::Kind::Invalid),
            "invalid device data: HSP mark out of range");
  EXPECT_EQ(bench.script->log.back(), test::request(request::kDetachHostBuffer, 0));
}

}  // namespace
}  // namespace zuv::driver
