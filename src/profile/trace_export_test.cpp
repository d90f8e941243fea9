/*
 * Tests the profile export at two levels: the cycle-to-microsecond texts on their own, then whole
 * documents gathered through the sink and read back with a JSON parser. Further cases cover a zero
 * clock and the spelling of the format names.
 */
#include "profile/trace_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.hpp"
#include "profile/profile_error.hpp"
#include "profile/test_profiles.hpp"

namespace zuv::profile {
namespace {

using namespace testing;
using package::ProfileStepKind;

// Joins the pieces in the order they arrive; each view is copied at once, so it need not outlive
// the callback.
std::string exported(const package::ProfileReport& report, ExportFormat format) {
  std::string out;
  export_profile(report, {format, "p"}, [&](std::string_view piece) { out += piece; });
  return out;
}

TEST(MicrosecondText, ExactWherePossibleOtherwiseCutAfterTheDigitsACycleNeeds) {
  struct Case {
    std::uint64_t clock_hz;
    std::uint64_t cycles;
    const char* text;
  };
  // At 1.5 GHz a cycle is 0.000666... microseconds, so it takes four decimals to separate
  // neighbours: one cycle is 6 units and prints 0.0006, three are 20 units and print 0.002.
  const Case cases[] = {
      {1000000, 0, "0"},                         // a cycle is a microsecond
      {1000000, 7, "7"},
      {1000, 3, "3000"},                         // slower clocks: no decimals
      {1000000000, 1, "0.001"},                  // 1 GHz: nanoseconds, exact
      {1000000000, 1500, "1.5"},                 // trailing zeros dropped
      {1500000000, 1, "0.0006"},                 // 0.000666..., cut
      {1500000000, 3, "0.002"},                  // exact again
      {1500000000, 8589934591, "5726623.0606"},  // the largest end on the axis
      {3, 1, "333333"},
      {18446744073709551615u, 8589934591, "0.00046566128725"},  // the fastest clock there can be
  };
  for (const Case& c : cases) {
    const MicrosecondText time(c.clock_hz);
    std::string text;
    time.append(text, time.units(c.cycles));
    EXPECT_EQ(text, c.text) << c.clock_hz << " Hz, " << c.cycles << " cycles";
  }
}

TEST(MicrosecondText, NextCycleIsAlwaysALaterTime) {
  // At 1000001 Hz a cycle is just under a microsecond, so without a decimal cycles 0 and 1 would
  // both be cut to 0.
  for (const std::uint64_t clock : {999999u, 1000001u, 1500000000u, 2999999999u, 4294967291u}) {
    const MicrosecondText time(clock);
    for (std::uint64_t cycles : {0ull, 1ull, 12345ull, 4294967295ull, 8589934590ull}) {
      EXPECT_LT(time.units(cycles), time.units(cycles + 1)) << clock << " Hz at " << cycles;
    }
  }
}

// Texts are outside input: whatever bytes they hold, the documents parse.
TEST(TraceExport, AnyTextGivesValidJson) {
  // The NUL is appended as a counted string because conversion from a literal would stop at it.
  const std::string hostile = std::string("\"q\\ \x01\x1f\n\x7f") + "\xff\xc3(" + std::string(1, '\0') + "\xe2\x82";
  const auto report = profile({tile(1, {Step().operation(hostile).kernel(hostile).meta(hostile, hostile).at(0, 5)})});
  for (const ExportFormat format : {ExportFormat::ChromeTrace, ExportFormat::Speedscope}) {
    const std::string text = exported(report, format);
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(text)) << text;
    if (format == ExportFormat::ChromeTrace) {
      const nlohmann::json& sample = document["traceEvents"].back();
      // Each broken UTF-8 sequence becomes one U+FFFD: the "(" after \xc3 survives, and the
      // cut-off pair \xe2\x82 gives a single replacement.
      EXPECT_EQ(sample["name"], "\"q\\ \x01\x1f\n\x7f\xef\xbf\xbd\xef\xbf\xbd(" + std::string(1, '\0') + "\xef\xbf\xbd");
      EXPECT_EQ(sample["args"]["metadata"][0]["value"], sample["name"]);
    } else {
      EXPECT_EQ(document["shared"]["frames"][0]["file"], document["shared"]["frames"][0]["name"]);
    }
  }
}

TEST(TraceExport, ZeroClockIsRefusedBeforeAnythingIsWritten) {
  const auto report = profile({tile(1, {Step().at(0, 5)})}, 0);
  bool written = false;
  EXPECT_THROW(export_profile(report, {}, [&](std::string_view) { written = true; }), ProfileError);
  EXPECT_FALSE(written);
}

TEST(TraceExport, FormatTexts) {
  EXPECT_EQ(parse_export_format("chrome-trace"), ExportFormat::ChromeTrace);
  EXPECT_EQ(parse_export_format("speedscope"), ExportFormat::Speedscope);
  EXPECT_EQ(to_string(ExportFormat::Speedscope), "speedscope");
  // Matching is whole and case-sensitive: a capital, a bare prefix or a trailing space is enough
  // for refusal.
  for (const char* text : {"", "Speedscope", "chrome", "chrome-trace "}) {
    EXPECT_THROW(parse_export_format(text), ParseError) << text;
  }
}

}  // namespace
}  // namespace zuv::profile
