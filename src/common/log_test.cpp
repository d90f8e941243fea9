/*
 * Checks the filter grammar and the two line formats by calling Filter::parse, Filter::enabled and
 * format_event directly. The process-wide logger is never installed and no event is written, so
 * the tests share no state and can run in any order. Timestamps are passed in as fixed text, which
 * lets whole output lines be compared exactly.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace zuv::log {
namespace {

TEST(LogFilter, LevelsAndTargetDirectives) {
  const auto filter = Filter::parse("warn,zuv_driver=trace,zuv_driver::sim=off");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Warn, "zuv_cli"));
  EXPECT_FALSE(filter->enabled(Level::Info, "zuv_cli"));
  EXPECT_TRUE(filter->enabled(Level::Trace, "zuv_driver"));
  // Off is 0, below Error, so a target set to off refuses even errors although the shorter
  // zuv_driver prefix allows trace.
  EXPECT_FALSE(filter->enabled(Level::Error, "zuv_driver::sim"));

  const auto only_target = Filter::parse("zuv_elf=debug");
  ASSERT_TRUE(only_target);
  EXPECT_TRUE(only_target->enabled(Level::Debug, "zuv_elf"));
  // Without a bare level, a target that no directive matches falls back to Off, not to info.
  EXPECT_FALSE(only_target->enabled(Level::Error, "zuv_cli"));

  // Level names match in either case: parsing sets bit 0x20 of each letter, turning 'D' (0x44)
  // into 'd' (0x64).
  const auto upper = Filter::parse("DEBUG");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->enabled(Level::Debug, "x"));
  EXPECT_FALSE(upper->enabled(Level::Trace, "x"));
}

// The most verbose level the filter lets through for a target (Off: none).
Level threshold(const Filter& filter, std::string_view target) {
  // Going from most to least verbose makes the first accepted level the threshold. Off is left out
  // because enabled() accepts it under any filter.
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (filter.enabled(level, target)) return level;
  }
  return Level::Off;
}

TEST(LogFilter, LaterDirectiveWinsAndLongestPrefixDecides) {
  const struct {
    const char* filter;
    const char* target;
    Level threshold;
  } cases[] = {
      // A later directive for the same target replaces an earlier one, also
      // with other targets in between.
      {"zuv_elf=trace,zuv_elf=warn", "zuv_elf", Level::Warn},
      {"zuv_elf=warn,zuv_cli=debug,zuv_elf=off,zuv_elf=trace", "zuv_elf", Level::Trace},
      {"zuv_elf=warn,zuv_cli=debug,zuv_elf=off,zuv_elf=trace", "zuv_cli", Level::Debug},
      {"info,zuv_cli=trace,warn", "zuv_elf", Level::Warn},
      // The longest target that starts the event's target decides, whatever
      // the order given; a directive longer than the target does not apply.
      {"zuv=error,zuv_driver::sim=trace,zuv_driver=info", "zuv_driver::sim::mailbox", Level::Trace},
      {"zuv=error,zuv_driver::sim=trace,zuv_driver=info", "zuv_driver::simulated", Level::Trace},
      {"zuv=error,zuv_driver::sim=trace,zuv_driver=info", "zuv_driver::loader", Level::Info},
      {"zuv=error,zuv_driver::sim=trace,zuv_driver=info", "zuv_elf", Level::Error},
      {"zuv=error,zuv_driver::sim=trace,zuv_driver=info", "other", Level::Off},
      {"debug,zuv_driver=off", "zuv_drive", Level::Debug},
      {"debug,zuv_driver=off", "zuv_driver", Level::Off},
      // Sorted order is not length order: "ab" sorts between "a" and "abc".
      {"abc=debug,b=warn,ab=off,a=trace", "abcd", Level::Debug},
      {"abc=debug,b=warn,ab=off,a=trace", "abd", Level::Off},
      {"abc=debug,b=warn,ab=off,a=trace", "ac", Level::Trace},
      {"abc=debug,b=warn,ab=off,a=trace", "b", Level::Warn},
      {"abc=debug,b=warn,ab=off,a=trace", "", Level::Off},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.filter);
    // Stops the test before an empty optional is dereferenced; the comparison below only records a
    // mismatch and lets later rows run.
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(threshold(*filter, c.target), c.threshold) << c.filter << " for " << c.target;
  }
}

TEST(LogFilter, MalformedDirectivesAreRefused) {
  // "" and "," hold only empty items, which are skipped, leaving neither a level nor a target. One
  // bad item refuses the whole list, even after a valid "info".
  for (const char* text : {"", "loud", "zuv_elf=loud", "=info", "info,bad target=info", ","}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(LogFormat, HumanLineShowsLevelMessageAndFields) {
  // The level is right-aligned to five columns, hence two spaces before INFO.
  EXPECT_EQ(format_event(Format::Human, "2026-01-02T03:04:05.000006Z", Level::Info, "compiling kernel",
                         {{"source", "a b.c"}, {"bytes", 12u}, {"cached", false}}),
            "2026-01-02T03:04:05.000006Z  INFO compiling kernel source=\"a b.c\" bytes=12 cached=false");
}

TEST(LogFormat, JsonObjectHasTimestampLevelAndFields) {
  // The exact comparison relies on ordered_json keeping keys in insertion order.
  const std::string line = format_event(Format::Json, "T", Level::Debug, "read", {{"tiles", 3}, {"name", "q\"x"}});
  EXPECT_EQ(line, R"({"timestamp":"T","level":"DEBUG","fields":{"message":"read","tiles":3,"name":"q\"x"}})");
}

}  // namespace
}  // namespace zuv::log
