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
  EXPECT_FALSE(filter->enabled(Level::Error, "zuv_driver::sim"));

  const auto only_target = Filter::parse("zuv_elf=debug");
  ASSERT_TRUE(only_target);
  EXPECT_TRUE(only_target->enabled(Level::Debug, "zuv_elf"));
  EXPECT_FALSE(only_target->enabled(Level::Error, "zuv_cli"));

  const auto upper = Filter::parse("DEBUG");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->enabled(Level::Debug, "x"));
  EXPECT_FALSE(upper->enabled(Level::Trace, "x"));
}

TEST(LogFilter, MalformedDirectivesAreRefused) {
  for (const char* text : {"", "loud", "zuv_elf=loud", "=info", "info,bad target=info", ","}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(LogFormat, HumanLineShowsLevelMessageAndFields) {
  EXPECT_EQ(format_event(Format::Human, "2026-01-02T03:04:05.000006Z", Level::Info, "compiling kernel",
                         {{"source", "a b.c"}, {"bytes", 12u}, {"cached", false}}),
            "2026-01-02T03:04:05.000006Z  INFO compiling kernel source=\"a b.c\" bytes=12 cached=false");
}

TEST(LogFormat, JsonObjectHasTimestampLevelAndFields) {
  const std::string line = format_event(Format::Json, "T", Level::Debug, "read", {{"tiles", 3}, {"name", "q\"x"}});
  EXPECT_EQ(line, R"({"timestamp":"T","level":"DEBUG","fields":{"message":"read","tiles":3,"name":"q\"x"}})");
}

}  // namespace
}  // namespace zuv::log
