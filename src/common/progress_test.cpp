/*
 * Checks the progress meter against a clock moved by hand and a terminal that records what is
 * written, so delays, redraw intervals and exact bytes are tested without waiting. A stage starts
 * with begin, update reports the running total and not an increment, and end or a destructor takes
 * the line away. The expected rates are the work done divided by the time since begin; the time
 * left is the remaining work at that rate, rounded up to whole seconds.
 */
#include "common/progress.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/test_progress.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using progress_test::ManualClock;
using progress_test::RecordingTerminal;

// Carriage return, then the terminal control that erases to the end of the line: the bytes that
// wipe a drawing.
constexpr std::string_view kErase = "\r\x1b[K";

// The bytes of one drawing: back to the first column, the text, then an erase so that no tail of a
// longer earlier line stays visible.
std::string drawn(std::string_view line) {
  return fmt::format("\r{}\x1b[K", line);
}

TEST(Progress, SilentForTheFirstSecondThenDrawsDoneRateAndTimeLeft) {
  ManualClock clock;
  RecordingTerminal terminal;
  Progress progress(terminal, clock);
  progress.set_subject("app.zpkg");
  progress.begin("loading", ProgressUnit::Tiles, 2048);
  // Nine steps reach 900 ms and the 99 ms after them 999 ms, so each of these updates still falls
  // inside the silent first second.
  for (int step = 1; step <= 9; ++step) {
    clock.advance(100ms);
    progress.update(51 * step);
  }
  clock.advance(99ms);
  progress.update(500);
  EXPECT_EQ(terminal.written, "");

  // At exactly 1000 ms the line is due: 512 tiles in 1 s leave 1536, which take 3 s at that rate.
  clock.advance(1ms);
  progress.update(512);
  EXPECT_EQ(terminal.written, drawn("loading app.zpkg  25%  512/2048 tiles  512 tiles/s  3 s left"));
}

TEST(Progress, RedrawsAtMostFiveTimesASecond) {
  ManualClock clock;
  RecordingTerminal terminal;
  Progress progress(terminal, clock);
  progress.begin("reading", ProgressUnit::Bytes, 100 << 20);
  clock.advance(1000ms);
  progress.update(10 << 20);
  ASSERT_EQ(terminal.lines().size(), 1u);
  // These updates come 10 to 190 ms after the first drawing, within the 200 ms that five drawings
  // a second leave between two.
  for (int i = 1; i <= 19; ++i) {
    clock.advance(10ms);
    progress.update((10 << 20) + i * (1 << 20));
  }
  EXPECT_EQ(terminal.lines().size(), 1u) << "190 ms after the first drawing";
  // Now 200 ms have passed. 30 MiB in 1.2 s is 25 MiB/s, and the 70 MiB left need 2.8 s, shown as
  // 3.
  clock.advance(10ms);
  progress.update(30 << 20);
  ASSERT_EQ(terminal.lines().size(), 2u);
  EXPECT_EQ(terminal.lines()[1], "reading  30%  30.0 MiB/100.0 MiB  25.0 MiB/s  3 s left");
}

TEST(Progress, EndErasesTheLineOnceAndDrawsNothingUntilTheNextStage) {
  ManualClock clock;
  RecordingTerminal terminal;
  Progress progress(terminal, clock);
  // Without a total the line has neither a percentage nor a time left.
  progress.begin("hashing", ProgressUnit::Bytes);
  clock.advance(1500ms);
  progress.update(3 << 20);
  progress.end();
  EXPECT_EQ(terminal.written, drawn("hashing  3.0 MiB  2.0 MiB/s") + std::string(kErase));

  // A second end must not write a second erase, and an update outside a stage must not draw.
  progress.end();
  clock.advance(1s);
  progress.update(9 << 20);
  EXPECT_EQ(terminal.lines().size(), 1u);
  EXPECT_TRUE(terminal.erased());

  // The new stage is measured from its own begin: 4 samples in 1 s leave 6, which need 1.5 s,
  // shown as 2.
  progress.begin("writing", ProgressUnit::Samples, 10);
  clock.advance(1s);
  progress.update(4);
  EXPECT_EQ(terminal.lines().back(), "writing  40%  4/10 samples  4.0 samples/s  2 s left");
}

TEST(Progress, AStageThatEndsBeforeItIsDrawnWritesNothing) {
  ManualClock clock;
  RecordingTerminal terminal;
  {
    Progress progress(terminal, clock);
    progress.begin("reading", ProgressUnit::Bytes, 1000);
    // 900 ms is short of the first second, so neither end nor the meter's destructor has a line to
    // erase, and not even an erase may be written.
    clock.advance(900ms);
    progress.update(1000);
    progress.end();
  }
  EXPECT_EQ(terminal.written, "");
}

TEST(Progress, AFailureThatUnwindsThroughTheStageErasesItsLine) {
  ManualClock clock;
  RecordingTerminal terminal;
  Progress progress(terminal, clock);
  // The stage lives inside the lambda, so its destructor runs while the exception unwinds. The
  // meter outlives the checks below, so the erase they see cannot come from the meter's own
  // destructor.
  const auto fail_half_way = [&] {
    ProgressStage stage(&progress, "loading", ProgressUnit::Tiles, 128);
    clock.advance(2s);
    stage.update(64);
    throw std::runtime_error("tile 70 begins too low");
  };
  EXPECT_THROW(fail_half_way(), std::runtime_error);
  EXPECT_EQ(terminal.lines(), std::vector<std::string>{"loading  50%  64/128 tiles  32 tiles/s  2 s left"});
  EXPECT_TRUE(terminal.erased());
}

TEST(Progress, TheMeterErasesItsLineWhenItEnds) {
  ManualClock clock;
  RecordingTerminal terminal;
  {
    Progress progress(terminal, clock);
    // The stage is left open on purpose: only the meter's destructor, at the closing brace, can
    // erase the line. The terminal is declared outside the block to be readable afterwards.
    progress.begin("running", ProgressUnit::Calls, 3);
    clock.advance(2s);
    progress.update(1);
  }
  EXPECT_EQ(terminal.lines().size(), 1u);
  EXPECT_TRUE(terminal.erased());
}

TEST(Progress, ClearingForOtherOutputErasesAndTheStageIsDrawnAgainLater) {
  ManualClock clock;
  RecordingTerminal terminal;
  Progress progress(terminal, clock);
  progress.begin("loading", ProgressUnit::Tiles, 256);
  clock.advance(1s);
  progress.update(64);
  progress.clear();
  EXPECT_TRUE(terminal.erased());
  progress.clear();  // nothing left to erase
  EXPECT_EQ(terminal.written, drawn("loading  25%  64/256 tiles  64 tiles/s  3 s left") + std::string(kErase));
  // Clearing does not restart the stage: 128 tiles are divided by the full 1.5 s since begin,
  // giving 85 a second, not by the last 500 ms.
  clock.advance(500ms);
  progress.update(128);
  EXPECT_EQ(terminal.lines().back(), "loading  50%  128/256 tiles  85 tiles/s  2 s left");
}

TEST(Progress, NothingAtAllWhenTheOutputIsNoTerminal) {
  ManualClock clock;
  RecordingTerminal terminal(false);
  {
    Progress progress(terminal, clock);
    progress.set_subject("run.profile");
    progress.begin("reading", ProgressUnit::Bytes, 1 << 30);
    for (int i = 1; i <= 1024; ++i) {
      clock.advance(10ms);
      progress.update(static_cast<std::uint64_t>(i) << 20);
    }
    progress.clear();
    progress.end();
    progress.begin("writing", ProgressUnit::Samples, 10);
    clock.advance(5s);
    progress.update(5);
  }
  EXPECT_EQ(terminal.written, "");
  // Without a terminal the meter must not even read the clock, so reports cost no time lookups.
  // Moving the clock with advance does not count as a reading.
  EXPECT_EQ(clock.readings, 0);
}

TEST(Progress, LooksAtTheClockOnlyEverySoManyUnits) {
  struct Case {
    const char* name;
    ProgressUnit unit;
    std::uint64_t total;
    std::uint64_t step;   // between updates
    std::uint64_t count;  // of updates
    // The upper bound on clock readings. Half of it serves as the lower bound, so a meter that
    // hardly looks at the clock fails too.
    int most_readings;
  };
  // The first bound means at least 909 samples per reading on average, the second more than 0.9
  // MiB (16384 updates of 4 KiB are 64 MiB). The calls may have one reading each and two more.
  const Case cases[] = {
      {"a million samples, one at a time", ProgressUnit::Samples, 1'000'000, 1, 1'000'000, 1100},
      {"64 MiB of unknown length, 4 KiB at a time", ProgressUnit::Bytes, 0, 4096, 16384, 70},
      {"100 calls, each worth a look", ProgressUnit::Calls, 100, 1, 100, 102},
  };
  for (const Case& c : cases) {
    // Only readings move this clock, 1 ms each, so time passes in step with the number of looks.
    ManualClock clock(1ms);
    RecordingTerminal terminal;
    Progress progress(terminal, clock);
    progress.begin("working", c.unit, c.total);
    for (std::uint64_t i = 1; i <= c.count; ++i) progress.update(i * c.step);
    EXPECT_LE(clock.readings, c.most_readings) << c.name;
    EXPECT_GE(clock.readings, c.most_readings / 2) << c.name;
  }
}

TEST(Progress, TheLine) {
  struct Case {
    const char* name;
    std::string subject;
    ProgressUnit unit;
    std::uint64_t total;
    std::uint64_t done;
    std::chrono::milliseconds elapsed;
    std::size_t columns;
    std::string line;
  };
  // Where a width is given, the expected line is one character shorter: 67 for 68 columns, 29 for
  // 30, 66 for 67. The accented case has 67 bytes in its 66 characters, so counting bytes would
  // cut it further. Its literals are split because \xa9 would otherwise take the following e as
  // another hexadecimal digit. Percentages are rounded down, so 99999 of 100000 shows 99%.
  const Case cases[] = {
      {"bytes of known length", "run.profile", ProgressUnit::Bytes, 3u << 30, 768u << 20, 2000ms, 0,
       "reading run.profile  25%  768.0 MiB/3.00 GiB  384.0 MiB/s  6 s left"},
      {"bytes of unknown length", "kernels", ProgressUnit::Bytes, 0, 1536, 1000ms, 0,
       "reading kernels  1.5 KiB  1.5 KiB/s"},
      {"nothing done yet", "", ProgressUnit::Tiles, 64, 0, 1000ms, 0, "reading  0%  0/64 tiles"},
      {"a slow rate keeps a decimal", "", ProgressUnit::Calls, 10, 1, 2000ms, 0,
       "reading  10%  1/10 calls  0.5 calls/s  18 s left"},
      {"minutes left", "", ProgressUnit::Samples, 1000, 1, 1000ms, 0,
       "reading  0%  1/1000 samples  1.0 samples/s  16 min 39 s left"},
      {"hours left", "", ProgressUnit::Samples, 100000, 1, 1000ms, 0,
       "reading  0%  1/100000 samples  1.0 samples/s  27 h 46 min left"},
      {"done is 100% with no time left", "", ProgressUnit::Tiles, 64, 64, 1000ms, 0,
       "reading  100%  64/64 tiles  64 tiles/s"},
      {"almost done is not 100%", "", ProgressUnit::Samples, 100000, 99999, 1000ms, 0,
       "reading  99%  99999/100000 samples  99999 samples/s  1 s left"},
      {"a long subject gives way from its start", "/very/long/path/to/the/app.zpkg", ProgressUnit::Tiles, 64, 32,
       1000ms, 68, "reading .../to/the/app.zpkg  50%  32/64 tiles  32 tiles/s  1 s left"},
      {"then the figures are cut", "/very/long/path/to/the/app.zpkg", ProgressUnit::Tiles, 64, 32, 1000ms, 30,
       "reading ...  50%  32/64 tiles"},
      {"characters, not bytes, count",
       "donn\xc3\xa9"
       "e/\xc3\xa9tapes/app.zpkg",
       ProgressUnit::Tiles, 64, 32, 1000ms, 67,
       "reading ...\xc3\xa9tapes/app.zpkg  50%  32/64 tiles  32 tiles/s  1 s left"},
      {"controls in a name cannot move the cursor", "a\rb\nc", ProgressUnit::Tiles, 64, 32, 1000ms, 0,
       "reading a\\rb\\nc  50%  32/64 tiles  32 tiles/s  1 s left"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    RecordingTerminal terminal(true, c.columns);
    Progress progress(terminal, clock);
    progress.set_subject(c.subject);
    progress.begin("reading", c.unit, c.total);
    // The count is reported before any time passes and line is then asked directly, so the drawing
    // delay and interval play no part in the text.
    progress.update(c.done);
    clock.advance(c.elapsed);
    EXPECT_EQ(progress.line(clock.now()), c.line) << c.name;
  }
}

// The unit changes at exactly 1024, and GiB has two decimals where KiB and MiB have one. After a
// larger unit the smaller one is padded to two digits: 3900 s is 1 h 05 min.
TEST(ProgressTexts, BytesAndDurations) {
  EXPECT_EQ(progress_bytes(0), "0 B");
  EXPECT_EQ(progress_bytes(1023), "1023 B");
  EXPECT_EQ(progress_bytes(1024), "1.0 KiB");
  EXPECT_EQ(progress_bytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(progress_bytes(5.5 * 1024 * 1024 * 1024), "5.50 GiB");
  EXPECT_EQ(progress_duration(0s), "0 s");
  EXPECT_EQ(progress_duration(59s), "59 s");
  EXPECT_EQ(progress_duration(60s), "1 min 00 s");
  EXPECT_EQ(progress_duration(3599s), "59 min 59 s");
  EXPECT_EQ(progress_duration(3600s + 5min), "1 h 05 min");
}

}  // namespace
}  // namespace zuv
