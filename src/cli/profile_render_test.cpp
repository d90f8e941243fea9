/*
 * Pins the exact JSON text of a profile and how its page goes out in pieces. The document tests
 * build samples with step(), mostly turn them into a report with make_profile_report and compare
 * literal text, so ids and key order both count. The page tests check that the pieces from
 * write_profile_html add up to what render_profile_html returns, that progress is drawn along the
 * way, and that a failure leaves the sink uncalled.
 */
#include "cli/profile_render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/test_progress.hpp"

namespace zuv::cli {
namespace {

using package::ExchangeActivityKind;
using package::ExpandedSample;
using package::make_profile_report;
using package::ProfileStep;
using package::ProfileStepKind;

ProfileStep step(std::uint32_t phase, std::string operation, std::string kernel, ProfileStepKind kind,
                 std::vector<package::ProfileMetadata> metadata = {},
                 std::vector<package::ProfileExchangeActivity> activities = {}, std::uint32_t event_cycles = 0) {
  ProfileStep s;
  s.phase = phase;
  s.epoch = 1;
  s.operation = operation;
  s.kernel = kernel;
  s.kind = kind;
  s.metadata = std::move(metadata);
  s.exchange_activities = std::move(activities);
  s.exchange_event_cycles = event_cycles;
  return s;
}

TEST(ProfileDocument, EmptyProfile) {
  package::ProfileReport report;
  report.clock_hz = 5;
  // Keys stand in alphabetical order, and with no samples every table is empty: not even an empty
  // metadata or activity list is stored in advance.
  EXPECT_EQ(profile_document(report),
            R"({"activitySets":[],"clockHz":5,"metadata":[],"metadataSets":[],"sampleCount":0,"steps":[],)"
            R"("strings":[],"tileCount":0,"tiles":[]})");
}

TEST(ProfileDocument, InternsInFirstMetOrderAndWritesEverySample) {
  // Tile 9 starts at 100 and defines the origin; tile 4 starts after it.
  // mm is met twice on tile 9 and again on tile 4: one step id. The exchange step comes
  // with two different activity lists: one step id, two activity sets. The
  // kernel text "mm" equals the operation text "mm": one string id. The
  // metadata texts come before the operation and kernel of their sample.
  const ProfileStep mm = step(0, "mm", "mm", ProfileStepKind::Compute, {{"m", "64"}, {"n", "64"}});
  // The same pairs in another order make another metadata set, and so another step, id 2.
  const ProfileStep swapped = step(0, "mm", "mm", ProfileStepKind::Compute, {{"n", "64"}, {"m", "64"}});
  const ProfileStep send = step(1, "tx", "", ProfileStepKind::Exchange, {}, {{ExchangeActivityKind::Send, 1, 5}}, 40);
  // Differs from send only in its activities, which belong to the sample row and not to the step,
  // so both share step id 1.
  const ProfileStep send_other =
      step(1, "tx", "", ProfileStepKind::Exchange, {}, {{ExchangeActivityKind::PartnerBusy, 2, 3}}, 40);
  const package::ProfileReport report = make_profile_report(
      1500000000,
      {
          {9, {ExpandedSample{mm, 100, 130}, ExpandedSample{send, 130, 170}, ExpandedSample{mm, 170, 200}}},
          {4, {ExpandedSample{mm, 110, 150}, ExpandedSample{send_other, 150, 190}, ExpandedSample{swapped, 190, 195}}},
      });
  // A metadataSets row is a start in the flat metadata list and a count of pairs: [4,2] covers the
  // numbers 2,1,0,1, which read n=64, m=64. A step row holds phase, epoch, operation, kernel,
  // metadata set, kind and event cycles. A sample row holds step, offset from the origin, duration
  // and activity set, so 150 to 190 on tile 4 becomes [1,50,40,2]. Tiles keep the order given, 9
  // before 4.
  EXPECT_EQ(profile_document(report),
            R"({"activitySets":[[],[[0,1,5]],[[2,2,3]]],"clockHz":1500000000,)"
            R"("metadata":[0,1,2,1,2,1,0,1],"metadataSets":[[0,2],[4,0],[4,2]],"sampleCount":6,)"
            R"("steps":[[0,1,3,3,0,1,0],[1,1,4,5,1,0,40],[0,1,3,3,2,1,0]],)"
            R"("strings":["m","64","n","mm","tx",""],"tileCount":2,)"
            R"("tiles":[{"physicalTile":9,"samples":[[0,0,30,0],[1,30,40,1],[0,70,30,0]]},)"
            R"({"physicalTile":4,"samples":[[0,10,40,0],[1,50,40,2],[2,90,5,0]]}]})");
}

TEST(ProfileDocument, WrapsAroundTheCounter) {
  // The counter wraps between the tiles' entries and inside a sample: the
  // origin is the earliest entry in wrap-around terms, and offsets and
  // durations are taken modulo 2^32.
  const ProfileStep idle = step(0, "wait", "", ProfileStepKind::Idle);
  // 0xFFFFFFF0 is 16 before the wrap, so tile 1 sets the origin: tile 0 enters at 16 + 5 = 21, and
  // tile 1's sample lasts 16 + 3 = 19.
  const package::ProfileReport report =
      make_profile_report(0, {{0, {ExpandedSample{idle, 5, 20}}}, {1, {ExpandedSample{idle, 0xFFFFFFF0, 3}}}});
  const std::string document = profile_document(report);
  EXPECT_NE(document.find(R"("tiles":[{"physicalTile":0,"samples":[[0,21,15,0]]},)"
                          R"({"physicalTile":1,"samples":[[0,0,19,0]]}]})"),
            std::string::npos)
      << document;
}

TEST(ProfileDocument, TextsCannotLeaveTheScriptElement) {
  const ProfileStep odd = step(0, "a</script><b>&c", "\"quoted\"\n", ProfileStepKind::Compute,
                               {{"note", "x<y & y>z"}, {"tab\there", "\x01"}});
  const package::ProfileReport report = make_profile_report(0, {{0, {ExpandedSample{odd, 0, 1}}}});
  const std::string document = profile_document(report);
  EXPECT_NE(document.find(R"("strings":["note","x\u003cy \u0026 y\u003ez","tab\there","\u0001",)"
                          R"("a\u003c/script\u003e\u003cb\u003e\u0026c","\"quoted\"\n"])"),
            std::string::npos)
      << document;
  EXPECT_EQ(document.find('<'), std::string::npos);
  EXPECT_EQ(document.find('>'), std::string::npos);
  EXPECT_EQ(document.find('&'), std::string::npos);
}

TEST(ProfileDocument, InternStringSharesEqualTexts) {
  StringTable strings;
  StringIndex index;
  const std::string a = "same";
  const std::string b = "same";
  EXPECT_EQ(intern_string(strings, index, a), 0u);
  EXPECT_EQ(intern_string(strings, index, ""), 1u);
  EXPECT_EQ(intern_string(strings, index, b), 0u);
  EXPECT_EQ(intern_string(strings, index, "other"), 2u);
  EXPECT_EQ(strings, (StringTable{"same", "", "other"}));
}

TEST(ProfileHtml, LargePagesComeInPiecesThatMakeTheWholePage) {
  package::ProfileReport report;
  report.steps = {step(0, "mm", "mm", ProfileStepKind::Compute)};
  report.tiles.resize(3);
  for (std::uint32_t t = 0; t < 3; ++t) {
    report.tiles[t].physical_tile = t;
    // Each sample takes the one step, enters at 10 * s and leaves 7 later; three tiles of these
    // come to about 4.5 MB of text, enough for several pieces.
    for (std::uint32_t s = 0; s < 100'000; ++s) report.tiles[t].samples.push_back({0, 10 * s, 10 * s + 7});
  }
  std::vector<std::size_t> sizes;
  std::string whole;
  write_profile_html(report, [&](std::string_view piece) {
    sizes.push_back(piece.size());
    whole += piece;
  });
  EXPECT_GE(sizes.size(), 3u);
  for (const std::size_t size : sizes) EXPECT_LE(size, (std::size_t{1} << 20) + 64 + 64 * 1024);
  EXPECT_EQ(whole, render_profile_html(report));
  // The very last sample, s = 99,999, then the ends of the sample list, tile, tile list and
  // document, and the page's own semicolon: the remainder after the last full piece must be handed
  // on too.
  EXPECT_NE(whole.find("[0,999990,7,0]]}]};"), std::string::npos);
}

TEST(ProfileHtml, ReportsTheSamplesWrittenAsThePiecesGo) {
  package::ProfileReport report;
  report.steps = {step(0, "mm", "mm", ProfileStepKind::Compute)};
  report.tiles.resize(3);
  for (std::uint32_t t = 0; t < 3; ++t) {
    for (std::uint32_t s = 0; s < 100'000; ++s) report.tiles[t].samples.push_back({0, 10 * s, 10 * s + 7});
  }
  progress_test::DrawingProgress meter;
  std::string page;
  write_profile_html(
      report, [&](std::string_view piece) { page += piece; }, &meter.progress);
  EXPECT_EQ(page, render_profile_html(report));
  const std::vector<std::string> lines = meter.terminal.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "writing  0%  0/300000 samples");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Nine characters skip "writing" and its two spaces, and stoi stops at the percent sign. The
    // percentage must rise from line to line, so a redraw at the same value fails.
    EXPECT_LT(std::stoi(lines[i - 1].substr(9)), std::stoi(lines[i].substr(9))) << lines[i];
    EXPECT_THAT(lines[i], ::testing::MatchesRegex("writing  [0-9]+%  [0-9]+/300000 samples  .*"));
  }
  EXPECT_TRUE(meter.terminal.erased());
}

TEST(ProfileHtml, NothingReachesTheSinkWhenATextCannotBeWritten) {
  // Texts read from a file are UTF-8; one made in memory may not be, and
  // the JSON writer refuses it before any piece is handed out.
  const package::ProfileReport report =
      make_profile_report(0, {{0,
                               {ExpandedSample{step(0, "ok", "", ProfileStepKind::Compute), 0, 1},
                                ExpandedSample{step(0, "bad \xff", "", ProfileStepKind::Compute), 1, 2}}}});
  bool called = false;
  // The part of the page that stands before the document must be held back too, so the sink gets
  // no piece at all.
  EXPECT_THROW(write_profile_html(report, [&](std::string_view) { called = true; }), nlohmann::json::exception);
  EXPECT_FALSE(called);
}

TEST(ProfileHtml, PlacesTheDocumentInThePage) {
  package::ProfileReport report;
  const std::string page = render_profile_html(report);
  EXPECT_EQ(page.find("__PROFILE_JSON__"), std::string::npos);
  EXPECT_NE(page.find("const DATA = " + profile_document(report) + ";"), std::string::npos);
  // Rendering must leave the page it starts from as it was, so a second call gives the same bytes.
  EXPECT_EQ(render_profile_html(report), page);
}

}  // namespace
}  // namespace zuv::cli
