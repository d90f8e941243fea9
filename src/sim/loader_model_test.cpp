/*
 * Drives the load sequence through the driver's Device against a simulated device, and checks what
 * the host sees, what ends up in tile memory and which violations are recorded. A test writes the
 * autoloader's registers, fills a transport buffer with a batch, submits marks and then inspects
 * the simulation. The failure tests change one thing in an otherwise correct load and expect the
 * exact text of a single violation. Where events are collected, the bench lives in an inner block,
 * so the device is closed before they are compared and anything it reports at close counts too.
 * The order of the steps matters: install, batches, a further wait at mark 0, the sentinel, then
 * the application's first mark.
 */
#include "sim/loader_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver_error.hpp"
#include "sim/memory_digest.hpp"
#include "sim/test_support.hpp"

namespace zuv::sim {
namespace {

using driver::Device;
using driver::DriverError;
using namespace test;

// What tile memory holds after a correct load of the image: the image
// padded as the loader pads it, in frames, the last one zero-padded.
TileMemory expected_memory(const std::vector<std::uint8_t>& image) {
  // A one-byte image is first padded to at least 16692 bytes and then filled up to 17 whole
  // frames, 17 * 992 = 16864 bytes. The model counts whole frames, so comparing with the image's
  // own length would fail.
  std::vector<std::uint8_t> whole = padded(image);
  whole.resize(driver::frame_count(whole.size()) * driver::kFramePayload, 0);
  return {whole.size(), MemoryDigest::of(whole)};
}

// A file that cannot be opened yields no lines, which the callers' comparisons then show as a
// difference.
std::vector<std::string> lines_of(const std::filesystem::path& path, std::string_view prefix) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// Runs the complete load twice, once with the smallest bootloader and one batch, once with the
// largest bootloader and two batches, and compares tile memory and transcript with values computed
// from the images.
TEST(LoaderModel, InstallsTheBootloaderTakesBatchesAndStartsTheApplication) {
  // Image sizes around the frame boundaries, up to the largest image the
  // bootloader takes (643 frames).
  const std::size_t sizes[] = {1, 992, 993, 16692, 992 * 643};
  // The final marks differ from 1 to show that the application's first mark, unlike the
  // bootloader's, may have another value and is recorded as it came.
  const struct {
    std::uint32_t bootloader_bytes;
    std::uint32_t tiles;
    std::uint32_t final_mark;
  } cases[] = {{1024, 64, 0xFFFF}, {4096, 128, 2}};
  const auto transcript = std::filesystem::path(testing::TempDir()) / "loader_model_transcript.log";
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} tiles", c.tiles);
    Events events;
    std::vector<TileLoad> loaded;
    {
      // The bench ends with this block, before the transcript file is read below.
      Bench bench("transcript=" + transcript.string());
      Device& device = bench.device();
      run(device, autoloader_sequence(c.tiles, c.bootloader_bytes));
      EXPECT_EQ(bench.sim->installed_tiles(), c.tiles) << what;

      // At most 13 of a batch's 64 tiles have the largest image.
      Transport transport(device, 4096 + (13 * 643 + 51 * 17) * driver::kFrameBytes);
      // One batch is submitted per round into the same buffer, as the device expects exactly tiles
      // / 64 of them before the sentinel.
      for (std::uint32_t b = 0; b < c.tiles / 64; ++b) {
        // Physical tiles need not be the batch's position: from 1000 down.
        std::vector<TileLoad> tiles;
        for (std::uint32_t i = 0; i < 64; ++i) {
          // The first batch gets tiles 1000 down to 937 and the second 936 down to 873, so a model
          // that used the entry's position as the tile number would fail.
          const std::uint32_t tile = 1000 - (64 * b + i);
          tiles.push_back({tile, image_of(tile, sizes[(64 * b + i) % std::size(sizes)])});
        }
        write_batch(transport.bytes(), tiles);
        // "ok" means the wait for the mark to return to 0 succeeded, so the batch has been taken
        // before the buffer is filled again.
        EXPECT_EQ(outcome([&] { submit(device, 1); }), "ok") << what << " batch " << b;
        loaded.insert(loaded.end(), tiles.begin(), tiles.end());
      }
      // Taking every batch is not enough to start the application; the sentinel and one more mark
      // are still due.
      EXPECT_FALSE(bench.sim->application_running()) << what;

      // The fill covers the whole buffer, table and unused tail included, since the sentinel check
      // looks at every byte.
      std::fill(transport.bytes().begin(), transport.bytes().end(), 0xFF);
      EXPECT_EQ(outcome([&] {
                  // This wait comes on top of the one after the batch: the model asks for two
                  // reads of the mark register at 0 before the sentinel's mark.
                  device.wait_mark(kHspMark, 0, kWait);
                  submit(device, 1);
                }),
                "ok")
          << what;
      // The sentinel's own mark must not be mistaken for the application's initial
      // synchronization.
      EXPECT_FALSE(bench.sim->initial_sync()) << what;
      EXPECT_EQ(outcome([&] { submit(device, c.final_mark); }), "ok") << what;
      EXPECT_TRUE(bench.sim->application_running()) << what;
      EXPECT_EQ(bench.sim->initial_sync(), c.final_mark) << what;

      // Tile memory is compared only now, which also shows that neither the sentinel nor the last
      // mark disturbed it.
      for (const TileLoad& tile : loaded) {
        EXPECT_EQ(bench.sim->tile_memory(tile.tile), expected_memory(tile.image)) << what << " tile " << tile.tile;
      }
      // The tile just below the range, 936 for 64 tiles and 872 for 128, was never loaded and must
      // have no entry at all, not an empty one.
      EXPECT_EQ(bench.sim->tile_memory(1000 - c.tiles), std::nullopt) << what;
      EXPECT_FALSE(bench.sim->silent()) << what;
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{}) << what;

    // The lines are expected in loading order, as the model notes a batch's tiles in the order of
    // its descriptor entries and the batches one after another.
    std::vector<std::string> expected_lines;
    for (const TileLoad& tile : loaded) {
      const TileMemory memory = expected_memory(tile.image);
      expected_lines.push_back(
          fmt::format("tile {}: {} bytes at 0x4c010 digest {:#018x}", tile.tile, memory.bytes, memory.digest));
    }
    EXPECT_EQ(lines_of(transcript, "tile "), expected_lines) << what;
    // Comparing the whole list also shows that the installation is noted once and not again per
    // batch.
    EXPECT_EQ(lines_of(transcript, "bootloader "),
              std::vector<std::string>{fmt::format("bootloader installed on {} tiles", c.tiles)})
        << what;
  }
  std::filesystem::remove(transcript);
}

// The refused sequences are each a correct one with a single step removed, replaced or added; the
// accepted ones cover other lengths and tile counts and a restart.
TEST(LoaderModel, AutoloaderSequenceIsChecked) {
  using Steps = std::vector<AutoloaderStep>;
  const auto good = [](std::uint32_t tiles = 64, std::uint32_t bytes = 1024) {
    return autoloader_sequence(tiles, bytes);
  };
  // The steps are taken by value, so each case edits its own copy and the sequences do not affect
  // one another.
  const auto without = [](Steps steps, std::size_t at) {
    steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(at));
    return steps;
  };
  const auto replaced = [](Steps steps, std::size_t at, std::uint32_t value) {
    steps[at].value = value;
    return steps;
  };
  const auto write = [](std::uint32_t offset, std::uint32_t value) {
    return AutoloaderStep{AutoloaderStep::Write, offset, value};
  };
  const Steps installed = good();
  // Positions in the sequence for 1024 bytes: control 0, 256 words with 8
  // read-backs, then descriptor, copy job, wait, placement, install, wait.
  const std::size_t descriptor = 1 + 256 + 8;
  // For 1024 bytes the descriptor is at 265, the copy job at 266, its wait at 267, the placement
  // at 268 and the install job at 269. These positions hold for that length only.
  const std::size_t copy = descriptor + 1;
  const std::size_t placement = copy + 2;
  const std::size_t install = placement + 1;
  // The positions decide which check answers. Step 33 is the first read-back, so without it the
  // word 0xb0070020 is the 33rd in the FIFO. Step descriptor - 2 is the last word, which leaves
  // 255 words or 1020 bytes. The write during the copy job is answered with a text that
  // LoaderModel does not contain, so it is stopped before reaching the model.
  const struct {
    const char* name;
    Steps steps;
    const char* expected;
    const char* came;
    std::uint32_t installed_tiles = 0;
  } cases[] = {
      {"words before control 0", without(good(), 0), "autoloader control 0 to begin a bootloader",
       "store 0x2070 <- 0xb0070000"},
      {"no read-back after 32 words", without(good(), 33),
       "a read of autoloader control 0x2068 after every 32 words, as the data FIFO holds 32",
       "store 0x2070 <- 0xb0070020"},
      {"more than 4096 bytes",
       [&] {
         Steps steps = good(64, 4096);
         // The position is just behind control 0, 1024 words and 32 read-backs. The last read-back
         // has emptied the FIFO, so the extra word meets the limit on the length and not the one
         // on the FIFO.
         steps.insert(steps.begin() + 1 + 1024 + 32, write(kAutoloaderData, 7));
         return steps;
       }(),
       "a bootloader of at most 4096 bytes", "store 0x2070 <- 0x7"},
      {"descriptor after a partial KiB", without(good(), descriptor - 2),
       "a bootloader of 1024 to 4096 bytes in whole KiB before its descriptor",
       "store 0x206c <- 0x2000400 after 1020 bytes"},
      {"descriptor without words", Steps{write(kAutoloaderControl, 0), write(kAutoloaderDescriptor, 0x2000000)},
       "a bootloader of 1024 to 4096 bytes in whole KiB before its descriptor",
       "store 0x206c <- 0x2000000 after 0 bytes"},
      {"descriptor with another length", replaced(good(), descriptor, 0x2000800),
       "autoloader descriptor 0x2000400 for the 1024 bytes collected", "store 0x206c <- 0x2000800"},
      {"copy job before the descriptor", without(good(), descriptor),
       "bootloader words to 0x2070, then the descriptor 0x2000000 | its length to 0x206c", "store 0x2068 <- 0x10013f"},
      {"copy job with another last word", replaced(good(), copy, 0x10013E),
       "autoloader control 0x10013f to copy the bootloader", "store 0x2068 <- 0x10013e"},
      {"placement with another length", replaced(good(), placement, 0x209C002),
       "autoloader descriptor 0x209c001 to place the bootloader", "store 0x206c <- 0x209c002"},
      {"install for 65 tiles", replaced(good(), install, 63 | 64 << 9 | 0x100), "a tile count in whole batches of 64",
       "store 0x2068 <- 0x813f for 65 tiles"},
      {"install without the busy bit", replaced(good(), install, 63 | 63 << 9),
       "autoloader control 0x13f | (tiles - 1) << 9 to install the bootloader", "store 0x2068 <- 0x7e3f"},
      {"placement while the copy job runs", without(good(), copy + 1),
       "the autoloader to finish its job before its registers are written", "store 0x206c <- 0x209c001"},
      {"a word once installed",
       [&] {
         Steps steps = installed;
         // The refused write follows a complete installation, so this case alone expects 64
         // installed tiles; the refusal does not undo them.
         steps.push_back(write(kAutoloaderData, 1));
         return steps;
       }(),
       "autoloader control 0 to begin another bootloader", "store 0x2070 <- 0x1", 64},
  };
  for (const auto& c : cases) {
    Events events;
    {
      Bench bench;
      // The result is not compared here. The proof is in the recorded events and in the device
      // falling silent.
      outcome([&] { run(bench.device(), c.steps); });
      EXPECT_TRUE(bench.sim->silent()) << c.name;
      EXPECT_EQ(bench.sim->installed_tiles(), c.installed_tiles) << c.name;
    }
    // The remaining steps still run after the refused one, so a list of exactly one violation also
    // shows that no follow-up errors are recorded.
    EXPECT_EQ(events.take(), std::vector<std::string>{violation(c.expected, c.came)}) << c.name;
  }

  // Sequences the device takes: every length and tile count in range, and a
  // bootloader begun afresh half-way (control 0 starts over, also after an
  // installation).
  const struct {
    const char* name;
    Steps steps;
    std::uint32_t tiles;
  } accepted[] = {
      {"1024 bytes, 64 tiles", good(64, 1024), 64},
      {"3072 bytes, 2048 tiles", good(2048, 3072), 2048},
      {"restarted",
       [&] {
         // The range stops before the copy job, so the descriptor has been accepted when control 0
         // comes again. The 256 words collected so far must not count towards the new 2048 bytes,
         // or its descriptor would be refused.
         Steps steps(installed.begin(), installed.begin() + copy);
         const Steps again = good(128, 2048);
         steps.insert(steps.end(), again.begin(), again.end());
         return steps;
       }(),
       128},
      {"installed twice",
       [&] {
         // The second installation replaces the first: 192 tiles are expected, not 64 + 192.
         Steps steps = installed;
         const Steps again = good(192);
         steps.insert(steps.end(), again.begin(), again.end());
         return steps;
       }(),
       192},
  };
  for (const auto& a : accepted) {
    Events events;
    {
      Bench bench;
      // A sequence that only avoids violations would not do; its waits for the autoloader's jobs
      // must succeed as well.
      EXPECT_EQ(outcome([&] { run(bench.device(), a.steps); }), "ok") << a.name;
      EXPECT_EQ(bench.sim->installed_tiles(), a.tiles) << a.name;
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{}) << a.name;
  }
}

// A mark in the middle of the bootloader's words is not taken and is reported once, when the
// device comes to take it, as the check at the write looks at batches only.
TEST(LoaderModel, MarksBeforeTheBootloaderIsInstalledAreViolations) {
  Events events;
  {
    Bench bench;
    const std::vector<AutoloaderStep> steps = autoloader_sequence(64);
    // Five steps are control 0 and four words, which leaves the model collecting.
    run(bench.device(), {steps.begin(), steps.begin() + 5});
    bench.device().set_mark(1);
    // The untaken mark stays in the register, so the host sees its own 1 until the wait runs out.
    EXPECT_EQ(outcome([&] { bench.device().wait_mark(kHspMark, 0, kWait); }),
              "device timeout: HSP register 0x302c: expected 0, observed 1");
  }
  EXPECT_EQ(events.take(),
            std::vector<std::string>{violation("the bootloader installed before an HSP mark", "mark 1")});
}

// One 64-tile batch of two-frame tiles (tile t at entry t, frames from 4096
// on), broken in one place.
TEST(LoaderModel, BrokenBatchesAreViolationsAndStayUntaken) {
  // Every tile's image is padded to 17 frames.
  constexpr std::size_t kFrames = 17;
  constexpr std::size_t kEntry = kFrames * 1024;  // bytes of one tile's frames
  const std::size_t size = transport_bytes(kFrames);
  // Gives an offset in the buffer: frame 1 of entry 2 lies at 4096 + 2 * 17408 + 1024 = 39936, or
  // 0x9c00.
  const auto frame = [](std::uint32_t entry, std::uint32_t k) { return 4096 + entry * kEntry + k * 1024; };
  // Writes a 32-bit field in little-endian order, the way the model reads the table and the frame
  // headers.
  const auto put = [](std::span<std::uint8_t> t, std::size_t at, std::uint32_t value) { store_le(&t[at], value, 4); };
  const auto at_frame = [&](std::uint32_t entry, std::uint32_t k) {
    return fmt::format("entry {} frame {} at {:#x}", entry, k, frame(entry, k));
  };
  // Too few and too many frames fail the same range check, so the three cases on the frame count
  // share this text.
  const std::string frames_wanted =
      "17 to 643 frames in descriptor entry 5 (a tile image padded to 16692 bytes or more)";
  using Breakage = std::function<void(Device&, Transport&, std::span<std::uint8_t>)>;
  // Each case damages one thing, so the check under test is the first to object. The table has 8
  // bytes per entry, the frame count in the upper four, hence the offsets 8 * n + 4. Two extra
  // frames for entry 63 are needed to pass the buffer's end, as there is room for one: the frames
  // end at size + 2048 while the buffer ends at size + 1024.
  const struct {
    std::string name;
    Breakage damage;
    std::string expected;
    std::string came;
  } cases[] = {
      {"exchange buffer back to operational",
       [](Device& d, Transport&, auto) { d.write_config(driver::xb::address(9), driver::xb::control(1)); },
       "exchange buffers 8 to 15 at the loader control 0x7fffffa",
       "bootloader batch 0: exchange buffer 9 not at the loader control"},
      {"primary exchange buffer at the loader control",
       [](Device& d, Transport&, auto) { d.write_config(driver::xb::address(2), driver::xb::control(63)); },
       "exchange buffers 0 to 7 back at their operational control during the batches",
       "bootloader batch 0: exchange buffer 2 at the loader control"},
      {"CCSR bits set again", [](Device& d, Transport&, auto) { d.write_config(0x2000, 0x400); },
       "CCSR bits 1 and 10 clear during the batches (0x402)", "bootloader batch 0: CCSR 0x400"},
      {"host access closed", [](Device& d, Transport&, auto) { d.write_config(0x3044, 0); },
       "host access 0x800 in register 0x3044 before the transport buffer is used",
       "bootloader batch 0: register 0x3044 at 0x0"},
      {"transport detached", [](Device& d, Transport&, auto) { d.detach_buffer(0); },
       "the transport buffer attached under index 0", "bootloader batch 0: no host buffer 0"},
      {"first entry not at 4096", [&](Device&, Transport&, auto t) { put(t, 0, 4097); },
       "descriptor entry 0 at offset 0x1000, right after the frames before it",
       "bootloader batch 0: entry 0 at offset 0x1001"},
      {"gap between entries", [&](Device&, Transport&, auto t) { put(t, 8 * 3, frame(3, 1)); },
       fmt::format("descriptor entry 3 at offset {:#x}, right after the frames before it", frame(3, 0)),
       fmt::format("bootloader batch 0: entry 3 at offset {:#x}", frame(3, 1))},
      {"no frames", [&](Device&, Transport&, auto t) { put(t, 8 * 5 + 4, 0); }, frames_wanted,
       "bootloader batch 0: entry 5 with 0 frames"},
      {"an image not padded", [&](Device&, Transport&, auto t) { put(t, 8 * 5 + 4, 16); }, frames_wanted,
       "bootloader batch 0: entry 5 with 16 frames"},
      {"644 frames", [&](Device&, Transport&, auto t) { put(t, 8 * 5 + 4, 644); }, frames_wanted,
       "bootloader batch 0: entry 5 with 644 frames"},
      {"frames past the buffer", [&](Device&, Transport&, auto t) { put(t, 8 * 63 + 4, kFrames + 2); },
       fmt::format("the frames of entry 63 inside the {} byte transport buffer", size + 1024),
       fmt::format("bootloader batch 0: entry 63 frames end at {:#x}", size + 2048)},
      {"table padding not zero", [](Device&, Transport&, auto t) { t[0xFFF] = 1; },
       "zero bytes from 0x200 to 0xfff of the transport buffer", "bootloader batch 0: byte 0xfff is 0x1"},
      {"frame numbers from 1", [&](Device&, Transport&, auto t) { put(t, frame(2, 0), 1); }, "frame number 0",
       fmt::format("bootloader batch 0: {}: number 1", at_frame(2, 0))},
      {"frame of another tile", [&](Device&, Transport&, auto t) { put(t, frame(2, 1) + 4, 99); },
       "tile 2 in every frame of entry 2", fmt::format("bootloader batch 0: {}: tile 99", at_frame(2, 1))},
      {"last frame unflagged", [&](Device&, Transport&, auto t) { put(t, frame(4, kFrames - 1) + 8, 0); },
       "flags 0x8000000", fmt::format("bootloader batch 0: {}: flags 0x0", at_frame(4, kFrames - 1))},
      {"first frame flagged", [&](Device&, Transport&, auto t) { put(t, frame(4, 0) + 8, 0x08000000); }, "flags 0x0",
       fmt::format("bootloader batch 0: {}: flags 0x8000000", at_frame(4, 0))},
      {"fourth word set", [&](Device&, Transport&, auto t) { put(t, frame(6, 1) + 12, 5); },
       "0 in bytes 12 to 15 of every frame", fmt::format("bootloader batch 0: {}: 0x5", at_frame(6, 1))},
      {"trailer byte not 0xff", [&](Device&, Transport&, auto t) { t[frame(63, 1) + 1023] = 0xFE; },
       "0xff in bytes 1008 to 1023 of every frame",
       fmt::format("bootloader batch 0: {}: byte 1023 is 0xfe", at_frame(63, 1))},
      {"tile twice in the batch",
       [&](Device&, Transport&, auto t) {
         // All 17 frames are given tile 3, so entry 7 agrees with itself and the repetition of
         // entry 3's tile is what remains wrong.
         for (std::uint32_t k = 0; k < kFrames; ++k) put(t, frame(7, k) + 4, 3);
       },
       "every tile loaded once in a load", "bootloader batch 0: entry 7 loads tile 3 again"},
      // What a longer batch before left after this one's last frame.
      {"a byte after the last frame", [&](Device&, Transport&, auto t) { t[size + 7] = 0x42; },
       fmt::format("zero bytes after the last frame, from {:#x} to the end of the transport buffer", frame(64, 0)),
       fmt::format("bootloader batch 0: byte {:#x} is 0x42", size + 7)},
  };
  for (const auto& c : cases) {
    Events events;
    {
      // A fresh device per case is needed, because it stays silent after a violation.
      Bench bench;
      Device& device = bench.device();
      run(device, autoloader_sequence(64));
      // Room for one more frame than the tiles take, to break.
      Transport transport(device, size + 1024);
      // Tiles 0 to 63 get images of 1984 bytes, which would fit two frames but are padded to 17,
      // the count the offsets above rely on.
      write_batch(transport.bytes(), batch_of(0, 1984));
      // The damage has to come after the batch is written and before the mark, since the model
      // checks the buffer and the registers when the mark is written.
      c.damage(device, transport, transport.bytes());
      EXPECT_EQ(outcome([&] { submit(device, 1); }), "device timeout: HSP register 0x302c: expected 0, observed 1")
          << c.name;
      const auto seen = device.read_config(kHspMark); std::fprintf(stderr, "seen %u silent %d\n", seen, int(bench.sim->silent()));
      EXPECT_TRUE(bench.sim->silent()) << c.name;
      // All 64 tiles are looked at, because a batch refused for its last entry must not leave the
      // entries before it loaded.
      for (std::uint32_t tile = 0; tile < 64; ++tile) EXPECT_FALSE(bench.sim->tile_memory(tile)) << c.name;
      device.detach_all_buffers();
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{violation(c.expected, c.came)}) << c.name;
  }
}

// The host may not touch a batch's framing between writing its mark and the
// device taking it: whatever changes, even into another well-formed batch,
// is a violation at the take, and nothing of the batch is loaded. (What the
// frames carry is read at the take, as the bootloader reads it then; a
// wrong image shows at the execute sentinel, against the package.)
TEST(LoaderModel, BatchChangedAfterItsMarkIsNotTaken) {
  constexpr std::size_t kFrames = 17;
  const std::size_t size = transport_bytes(kFrames);
  // The first four changes make the buffer unreadable as a batch. With 18 frames in the table, for
  // instance, entry 63's 17th frame carries the last-frame flag too early. The last change leaves
  // a valid batch of tiles 64 to 127, which can be told apart only by comparing it with the batch
  // checked at the write.
  const struct {
    const char* name;
    std::function<void(std::span<std::uint8_t>)> change;
  } cases[] = {
      {"one frame number", [](std::span<std::uint8_t> t) { t[4096 + 5 * kFrames * 1024] ^= 1; }},
      {"one trailer byte", [](std::span<std::uint8_t> t) { t[4096 + 1023] = 0; }},
      {"one frame more in the table", [](std::span<std::uint8_t> t) { t[8 * 63 + 4] += 1; }},
      {"a byte after the last frame", [&](std::span<std::uint8_t> t) { t[size + 3] = 7; }},
      {"the next batch written over it", [](std::span<std::uint8_t> t) { write_batch(t, batch_of(64, 1984)); }},
  };
  for (const auto& c : cases) {
    Events events;
    {
      Bench bench;
      Device& device = bench.device();
      // With 128 tiles a second batch is due, so tiles 64 to 127 would be acceptable in
      // themselves.
      run(device, autoloader_sequence(128));
      // The spare 1024 bytes give the change behind the last frame a place to land.
      Transport transport(device, size + 1024);
      write_batch(transport.bytes(), batch_of(0, 1984));
      // The host must have read the register at 0 once before it writes a mark, and this read does
      // it.
      EXPECT_EQ(device.read_config(kHspMark), 0u) << c.name;
      // The mark is written directly and not through submit, so that the buffer can be changed
      // between the write and the take.
      device.write_config(kHspMark, 1);
      c.change(transport.bytes());
      // The device would take the mark at the second read after its write;
      // it stays in the register.
      EXPECT_EQ(device.read_config(kHspMark), 1u) << c.name;
      EXPECT_EQ(device.read_config(kHspMark), 1u) << c.name;
      EXPECT_TRUE(bench.sim->silent()) << c.name;
      // The range covers both the batch that was checked and the one that may have replaced it.
      for (std::uint32_t tile = 0; tile < 128; ++tile) EXPECT_FALSE(bench.sim->tile_memory(tile)) << c.name;
      device.detach_all_buffers();
    }
    EXPECT_EQ(events.take(),
              std::vector<std::string>{violation(
                  "the transport buffer framed as it was when the mark of bootloader batch 0 was written, until "
                  "the device took it",
                  "bootloader batch 0: the transport buffer changed after its mark")})
        << c.name;
  }
}

// What the frames carry is read when the device takes the mark: a byte the
// host changes in between is what the tile receives.
TEST(LoaderModel, TilesReceiveWhatTheFramesHoldAtTheTake) {
  constexpr std::size_t kFrames = 17;
  Bench bench;
  Device& device = bench.device();
  // One batch of two is loaded, so the test ends before the sentinel, where images would be
  // compared with a package.
  run(device, autoloader_sequence(128));
  Transport transport(device, transport_bytes(kFrames));
  std::vector<TileLoad> batch = batch_of(0, 1984);
  write_batch(transport.bytes(), batch);
  EXPECT_EQ(device.read_config(kHspMark), 0u);
  device.write_config(kHspMark, 1);
  // Tile 5's frames start at 4096 + 5 * 17408 = 91136 and the header takes 16 bytes, so the
  // changed byte is at 91152. It belongs to the payload, which the framing comparison leaves out.
  transport.bytes()[4096 + 5 * kFrames * 1024 + 16] ^= 1;  // the first byte of tile 5's image
  // The reference copy gets the same change, so the expected digest is that of the altered image.
  batch[5].image[0] ^= 1;
  device.wait_mark(kHspMark, 0, kWait);
  EXPECT_EQ(bench.sim->tile_memory(5), expected_memory(batch[5].image));
  // The neighbouring tile shows that the change reached one tile's digest and no other.
  EXPECT_EQ(bench.sim->tile_memory(6), expected_memory(batch[6].image));
  EXPECT_FALSE(bench.sim->silent());
  device.detach_all_buffers();
}

// A second batch that repeats a tile of the first, and a batch mark other
// than 1: the first batch stays loaded.
TEST(LoaderModel, LaterBatchesAreCheckedAgainstTheLoad) {
  // The first case has a correct mark and a repeated tile, the second has new tiles and a wrong
  // mark. The second batch of the first case covers tiles 32 to 95, so its very first entry
  // collides with the batch already taken.
  const struct {
    const char* name;
    std::uint32_t second_first_tile;
    std::uint32_t mark;
    const char* expected;
    const char* came;
  } cases[] = {
      {"tile of the first batch again", 32, 1, "every tile loaded once in a load",
       "bootloader batch 1: entry 0 loads tile 32 again"},
      {"batch mark 2", 64, 2, "mark 1 for bootloader batch 1 of 2", "mark 2"},
  };
  for (const auto& c : cases) {
    Events events;
    {
      Bench bench;
      Device& device = bench.device();
      run(device, autoloader_sequence(128));
      Transport transport(device, transport_for(10));
      const std::vector<TileLoad> first = batch_of(0, 10);
      write_batch(transport.bytes(), first);
      submit(device, 1);
      write_batch(transport.bytes(), batch_of(c.second_first_tile, 10));
      // Only failure is required here; the wait's text depends on the mark that stayed in the
      // register, which differs between the cases.
      EXPECT_NE(outcome([&] { submit(device, c.mark); }), "ok") << c.name;
      // The refusal of the second batch must not touch what the first one left in the tiles.
      EXPECT_EQ(bench.sim->tile_memory(5), expected_memory(first[5].image)) << c.name;
      EXPECT_FALSE(bench.sim->tile_memory(100)) << c.name;
      device.detach_all_buffers();
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{violation(c.expected, c.came)}) << c.name;
  }
}

// A single wrong byte makes the mark fail, wherever it lies in the buffer.
TEST(LoaderModel, ExecuteSentinelIsTheWholeTransportBufferAt0xFF) {
  const std::size_t size = transport_for(10);
  // The first and last byte are the ends of the scan; 0x1234 lies in the middle of an 8-byte word,
  // so its exact position has to be found within that word.
  for (const std::size_t at : {std::size_t{0}, std::size_t{0x1234}, size - 1}) {
    Events events;
    {
      Bench bench;
      Device& device = bench.device();
      run(device, autoloader_sequence(64));
      Transport transport(device, size);
      write_batch(transport.bytes(), batch_of(0, 10));
      // For 64 tiles this is the only batch, so the next mark is judged as the sentinel's.
      submit(device, 1);
      std::fill(transport.bytes().begin(), transport.bytes().end(), 0xFF);
      transport.bytes()[at] = 0x7F;
      // The additional read at 0 has to happen, or the mark after it would be refused for that
      // reason and not for the byte.
      device.wait_mark(kHspMark, 0, kWait);
      EXPECT_EQ(outcome([&] { submit(device, 1); }), "device timeout: HSP register 0x302c: expected 0, observed 1")
          << at;
      EXPECT_FALSE(bench.sim->application_running()) << at;
      device.detach_all_buffers();
    }
    EXPECT_EQ(events.take(),
              std::vector<std::string>{violation("the execute sentinel: 0xff in every byte of the transport buffer",
                                                 fmt::format("byte {:#x} of the transport buffer is 0x7f", at))});
  }
}

// Device faults: the load stops where the host's wait fails, the mark
// register shows what the device left there, and nothing is the host's
// fault. A mark the device does not take moves the bootloader no further.
TEST(LoaderModel, FaultsStopTheLoadWhereTheHostSeesThem) {
  // Each row names the step at which the host notices, the value left in the register and whether
  // the batch got into the tiles. The take-marks rows show how far the load gets with 0, 1 or 2
  // marks taken: to the batch, the sentinel or the initial synchronization.
  const struct {
    const char* settings;
    const char* outcome;
    std::uint32_t mark_register;
    bool batch_loaded;
  } cases[] = {
      {"fault=sentinel-reply", "execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 14", 0xE,
       true},
      {"fault=loader-mark", "before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 2", 2,
       true},
      {"take-marks=0", "bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1", 1, false},
      {"take-marks=1", "execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1", 1, true},
      {"take-marks=2", "application initial sync: device timeout: HSP register 0x302c: expected 0, observed 1", 1,
       true},
      {"stuck-mark=3", "bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 3", 3, false},
  };
  for (const auto& c : cases) {
    Events events;
    {
      Bench bench(c.settings);
      Device& device = bench.device();
      run(device, autoloader_sequence(64));
      Transport transport(device, transport_for(10));
      const std::vector<TileLoad> tiles = batch_of(0, 10);
      write_batch(transport.bytes(), tiles);
      // The waits fail with much the same text, so the step's name is put in front to show where
      // the load stopped.
      const auto step = [&](const char* what, const std::function<void()>& f) {
        try {
          f();
        } catch (const DriverError& error) {
          // Building a new timeout adds the "device timeout: " prefix a second time, which is why
          // the comparison below puts it before an outcome that already contains it.
          throw DriverError::timeout(fmt::format("{}: {}", what, error.message()));
        }
      };
      const std::string result = outcome([&] {
        step("bootloader batch 0", [&] { submit(device, 1); });
        std::fill(transport.bytes().begin(), transport.bytes().end(), 0xFF);
        // The loader-mark fault shows here and not in the batch's own submit, which still sees 0;
        // the register turns to 2 only at a later read.
        step("before execute sentinel", [&] { device.wait_mark(kHspMark, 0, kWait); });
        step("execute sentinel", [&] { submit(device, 1); });
        step("application initial sync", [&] { submit(device, 1); });
      });
      EXPECT_EQ(result, fmt::format("device timeout: {}", c.outcome)) << c.settings;
      // Repeated reads show that the value stays and is not a passing state.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(device.read_config(kHspMark), c.mark_register) << c.settings;
      EXPECT_FALSE(bench.sim->application_running()) << c.settings;
      // Tile 9 stands for the whole batch: it is loaded in every row where the batch's mark was
      // taken, even though the load failed later.
      EXPECT_EQ(bench.sim->tile_memory(9).has_value(), c.batch_loaded) << c.settings;
      // The device is not silent and no events are recorded, which keeps an injected fault apart
      // from a violation by the host.
      EXPECT_FALSE(bench.sim->silent()) << c.settings;
      device.detach_all_buffers();
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{}) << c.settings;
  }
}

}  // namespace
}  // namespace zuv::sim
