/*
 * Checks the comparison of two profiles from the pairing of groups to the JSON. A small base and
 * new profile, with one group kept, one grown, one removed and one added, serve the tests of
 * order, filters, limits and JSON keys. Other tests hold each side against a direct query of that
 * profile, compare a profile with itself, and compare profiles of different clocks. The arithmetic
 * at the ends of the 64-bit range is tested on a report filled in by hand, since no query is
 * needed for it.
 */
#include "profile/diff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "profile/profile_error.hpp"
#include "profile/test_profiles.hpp"

namespace zuv::profile {
namespace {

using namespace testing;
using package::ProfileReport;
using package::ProfileStepKind;

// Base: a 0..10, b 10..30, c 30..40 on tile 0, and an idle step of a on
// tile 1. New: a the same, b grown to 30 cycles, c gone, d new.
ProfileReport base_profile(std::uint64_t clock_hz = 1000) {
  // a has 10 compute cycles and 5 idle ones, so its work is 15 unless a tile or kind filter drops
  // one of the two.
  return profile({tile(0, {Step().kernel("a").at(0, 10), Step().kernel("b").phase(1).at(10, 30),
                           Step().kernel("c").phase(2).at(30, 40)}),
                  tile(1, {Step(ProfileStepKind::Idle).kernel("a").at(0, 5)})},
                 clock_hz);
}
ProfileReport new_profile() {
  // The end of d at 45 also moves the end of the profile, so the span differs from the base's 40.
  return profile({tile(0, {Step().kernel("a").at(0, 10), Step().kernel("b").phase(1).at(10, 40),
                           Step().kernel("d").phase(3).at(40, 45)}),
                  tile(1, {Step(ProfileStepKind::Idle).kernel("a").at(0, 5)})});
}

// One group's line of the table: status and (base, new) of work cycles.
struct Row {
  std::string name;
  DiffStatus status;
  std::uint64_t base_work, new_work;
};

// Leaves the filters and the grouping at their defaults; the caller narrows the returned query
// further where a case needs it.
Query sorted_by(SortBy sort_by, std::optional<std::size_t> limit = std::nullopt) {
  Query query;
  query.sort_by = sort_by;
  query.limit = limit;
  return query;
}

// Keeps the order of the report, so comparing the result checks the sorting as well as the
// amounts.
std::vector<Row> rows(const DiffReport& report) {
  std::vector<Row> out;
  for (const GroupDiff& group : report.groups) {
    out.push_back({group.name, group.status, group.base.work_cycles, group.next.work_cycles});
  }
  return out;
}

// Needed by EXPECT_EQ on vectors of Row. It must stay in Row's namespace, as the comparison inside
// the standard library finds it through the argument's type.
bool operator==(const Row& a, const Row& b) {
  return a.name == b.name && a.status == b.status && a.base_work == b.base_work && a.new_work == b.new_work;
}

// GoogleTest finds this by its name and the type of the argument; without it a failed comparison
// would print Row as raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name << " " << to_string(row.status) << " " << row.base_work << "->" << row.new_work;
}

TEST(ProfileDiff, GroupsAddedRemovedUnchangedAndGrownInEveryOrder) {
  const ProfileReport base = base_profile();
  const ProfileReport next = new_profile();
  constexpr auto Added = DiffStatus::Added, Removed = DiffStatus::Removed, Changed = DiffStatus::Changed,
                 Unchanged = DiffStatus::Unchanged;
  // Like the other lambdas of the table it captures nothing, which is what lets it convert to the
  // plain function pointer in narrow.
  const auto none = [](Query&) {};
  const struct {
    const char* what;
    SortBy sort_by;
    void (*narrow)(Query&);
    std::vector<Row> expected;
  } cases[] = {
      // Work changes by 10, 10, 5 and 0: b and c tie and go by name.
      {"by work change",
       SortBy::WorkCycles,
       none,
       {{"b", Changed, 20, 30}, {"c", Removed, 10, 0}, {"d", Added, 0, 5}, {"a", Unchanged, 15, 15}}},
      {"limited", SortBy::WorkCycles, [](Query& q) { q.limit = 2; }, {{"b", Changed, 20, 30}, {"c", Removed, 10, 0}}},
      // Samples change by 0, 0, 1 and 1.
      {"by sample change",
       SortBy::Samples,
       none,
       {{"c", Removed, 10, 0}, {"d", Added, 0, 5}, {"a", Unchanged, 15, 15}, {"b", Changed, 20, 30}}},
      // Timeline changes: b 10, c 10, d 5, a 0; maximum: b 10, c 10, d 5.
      {"by timeline change",
       SortBy::PhaseCycles,
       none,
       {{"b", Changed, 20, 30}, {"c", Removed, 10, 0}, {"d", Added, 0, 5}, {"a", Unchanged, 15, 15}}},
      {"by maximum change",
       SortBy::MaximumCycles,
       none,
       {{"b", Changed, 20, 30}, {"c", Removed, 10, 0}, {"d", Added, 0, 5}, {"a", Unchanged, 15, 15}}},
      {"by name",
       SortBy::Name,
       none,
       {{"a", Unchanged, 15, 15}, {"b", Changed, 20, 30}, {"c", Removed, 10, 0}, {"d", Added, 0, 5}}},
      // The filters are the query's: tile 1 alone has only a's idle step.
      {"filtered by tile", SortBy::WorkCycles, [](Query& q) { q.tiles = {1}; }, {{"a", Unchanged, 5, 5}}},
      {"filtered by kind",
       SortBy::WorkCycles,
       [](Query& q) { q.kind = ProfileStepKind::Compute; },
       {{"b", Changed, 20, 30}, {"c", Removed, 10, 0}, {"d", Added, 0, 5}, {"a", Unchanged, 10, 10}}},
      {"filtered by phase",
       SortBy::WorkCycles,
       [](Query& q) {
         // c ran in phase 2 and d in phase 3, so a and b drop out of both profiles before the
         // pairing.
         q.phases = {2, 3};
       },
       {{"c", Removed, 10, 0}, {"d", Added, 0, 5}}},
      // Grouped by tile, the group names are the query's and both tiles
      // exist in both profiles.
      {"by tile",
       SortBy::WorkCycles,
       [](Query& q) { q.group_by = GroupBy::Tile; },
       {{"tile 0", Changed, 40, 45}, {"tile 1", Unchanged, 5, 5}}},
  };
  for (const auto& c : cases) {
    // A fresh query for each case, so that a filter set by narrow does not carry over into the
    // next one.
    Query question = sorted_by(c.sort_by);
    c.narrow(question);
    const DiffReport report = diff_profiles(base, next, question);
    EXPECT_EQ(rows(report), c.expected) << c.what;
    EXPECT_EQ(report.unit, DiffUnit::Cycles) << c.what;
  }

  // With a limit of 1 just b is listed, while the counts still cover a, b, c and d.
  const DiffReport all = diff_profiles(base, next, sorted_by(SortBy::WorkCycles, 1));
  EXPECT_EQ(all.groups.size(), 1u);
  EXPECT_EQ(all.group_count, 4u);  // counted before the limit
  EXPECT_EQ(all.added_count, 1u);
  EXPECT_EQ(all.removed_count, 1u);
  EXPECT_EQ(all.changed_count, 1u);
  EXPECT_EQ(all.unchanged_count, 1u);
  // In order: the clock, 2 tiles, 4 samples, all 4 matched, and a span of 40 cycles, from 0 to the
  // end of c.
  EXPECT_EQ(all.base, (DiffSide{1000, 2, 4, 4, 40}));
  EXPECT_EQ(all.next, (DiffSide{1000, 2, 4, 4, 45}));
}

TEST(ProfileDiff, EachSideIsWhatTheQueryOfThatProfileShows) {
  const ProfileReport base = base_profile();
  const ProfileReport next = new_profile();
  for (GroupBy group_by :
       {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase, GroupBy::Tile, GroupBy::Metadata}) {
    // Not called query, as that name would hide the function called a few lines below.
    Query question;
    question.group_by = group_by;
    const QueryReport base_query = query(base, question);
    const QueryReport new_query = query(next, question);
    const DiffReport report = diff_profiles(base, next, question);
    for (const GroupDiff& group : report.groups) {
      // Returns an empty summary for a name that the query lacks, which is what the absent side of
      // an added or removed group must equal.
      const auto find = [&](const QueryReport& in) {
        for (const GroupSummary& summary : in.groups) {
          if (summary.name == group.name) return summary;
        }
        return GroupSummary{};
      };
      EXPECT_EQ(group.base, find(base_query)) << group.name;
      EXPECT_EQ(group.next, find(new_query)) << group.name;
      EXPECT_EQ(group.dimensions, group.status == DiffStatus::Added ? group.next.dimensions : group.base.dimensions);
    }
    // No limit was set, so every group counted must also be listed.
    EXPECT_EQ(report.group_count, report.groups.size());
  }
}

TEST(ProfileDiff, AProfileAgainstItselfChangesNothing) {
  // The two conv samples fall into one group, one sample has metadata with an empty name, and the
  // synchronization step wraps the counter: 6 cycles up to 2^32 and 20 after it.
  const ProfileReport report = profile(
      {tile(3, {Step().kernel("conv").phase(1, 2).meta("", "x").at(100, 180),
                Step(ProfileStepKind::Exchange).phase(2).at(180, 400), Step().kernel("conv").phase(1, 2).at(400, 430)}),
       tile(9, {Step(ProfileStepKind::Synchronization).at(4294967290u, 20), Step().kernel("pool").at(20, 90)})});
  for (GroupBy group_by :
       {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase, GroupBy::Tile, GroupBy::Metadata}) {
    for (bool shared_clock : {false, true}) {
      Query question;
      question.group_by = group_by;
      question.shared_clock = shared_clock;
      const DiffReport diff = diff_profiles(report, report, question);
      // Without groups the checks below would hold trivially.
      ASSERT_FALSE(diff.groups.empty());
      EXPECT_EQ(diff.unchanged_count, diff.group_count);
      for (const GroupDiff& group : diff.groups) {
        EXPECT_EQ(group.status, DiffStatus::Unchanged) << group.name;
        for (DiffAmount amount : kDiffAmounts) {
          const AmountChange change = amount_change(diff, group, amount);
          EXPECT_EQ(change.change_count, 0u) << group.name;
          // An empty optional does not equal 0.0, so this also requires amounts that are 0 on both
          // sides to report a relative change of 0 and not none.
          EXPECT_EQ(change.relative, 0.0) << group.name;
        }
      }
    }
  }
}

// At 1000 Hz and 2000 Hz, twice the cycles are the same time.
TEST(ProfileDiff, DifferentClocksCompareTime) {
  // a takes 10 cycles at 1000 Hz and 20 at 2000 Hz, 1e7 ns each. b takes 20 and 60 cycles, which
  // is 2e7 and 3e7 ns.
  const ProfileReport base = profile({tile(0, {Step().kernel("a").at(0, 10), Step().kernel("b").at(10, 30)})}, 1000);
  const ProfileReport next = profile({tile(0, {Step().kernel("a").at(0, 20), Step().kernel("b").at(20, 80)})}, 2000);
  const DiffReport report = diff_profiles(base, next, sorted_by(SortBy::WorkCycles));
  EXPECT_EQ(report.unit, DiffUnit::Nanoseconds);
  ASSERT_EQ(report.groups.size(), 2u);
  // b changes by 1e7 ns and a by nothing, so b comes first although a precedes it by name.
  const GroupDiff& b = report.groups[0];
  const GroupDiff& a = report.groups[1];
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.status, DiffStatus::Changed);
  const AmountChange work = amount_change(report, b, DiffAmount::Work);
  EXPECT_FALSE(work.exact);
  EXPECT_DOUBLE_EQ(work.base_value, 2e7);
  EXPECT_DOUBLE_EQ(work.next_value, 3e7);
  EXPECT_DOUBLE_EQ(work.change_value, 1e7);
  EXPECT_DOUBLE_EQ(*work.relative, 0.5);
  // A count of samples has no unit.
  const AmountChange samples = amount_change(report, b, DiffAmount::Samples);
  EXPECT_TRUE(samples.exact);
  EXPECT_EQ(samples.change_count, 0u);
  EXPECT_EQ(a.name, "a");
  // Holds because both conversions give exactly 1e7; the status is decided by comparing the change
  // with 0, without a tolerance.
  EXPECT_EQ(a.status, DiffStatus::Unchanged);
  EXPECT_EQ(amount_change(report, a, DiffAmount::Maximum).change_value, 0.0);
  const AmountChange span = span_change(report);
  // The spans are 30 cycles at 1000 Hz and 80 at 2000 Hz.
  EXPECT_DOUBLE_EQ(span.base_value, 3e7);
  EXPECT_DOUBLE_EQ(span.next_value, 4e7);

  // Both clocks unknown is one clock: cycles.
  EXPECT_EQ(diff_profiles(profile({}, 0), profile({}, 0), Query{}).unit, DiffUnit::Cycles);
  // Each side in turn lacks its clock, since the message has to name the right one.
  for (const auto& [base_hz, new_hz, message] :
       {std::tuple{0u, 1000u,
                   "the profiles have different clocks (0 Hz and 1000 Hz) and the base profile has none, "
                   "so they cannot be compared on time"},
        std::tuple{1000u, 0u,
                   "the profiles have different clocks (1000 Hz and 0 Hz) and the new profile has none, "
                   "so they cannot be compared on time"}}) {
    try {
      diff_profiles(profile({}, base_hz), profile({}, new_hz), Query{});
      ADD_FAILURE() << base_hz << " " << new_hz;
    } catch (const ProfileError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

TEST(ProfileDiff, ChangesOfAnySizeStayExact) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // The default unit is cycles, so the counts are compared exactly and the clocks, left at 0, are
  // not used.
  DiffReport report;
  GroupDiff group;
  // The rows sit at the edges of the JSON form: a decrease of 2^63 is still an integer, one of
  // 2^64 - 1 becomes a double, and an increase of 2^64 - 1 stays an unsigned integer. The last row
  // is a change of 1 between two counts that are the same number once turned into doubles.
  const struct {
    std::uint64_t base, next;
    bool decrease;
    std::uint64_t change;
    std::optional<double> relative;
    nlohmann::ordered_json change_json;
  } cases[] = {
      {0, 0, false, 0, 0.0, 0},
      {0, 7, false, 7, std::nullopt, 7},
      {8, 0, true, 8, -1.0, -8},
      {4, 6, false, 2, 0.5, 2},
      {kLargest, 0, true, kLargest, -1.0, -static_cast<double>(kLargest)},
      {std::uint64_t{1} << 63, 0, true, std::uint64_t{1} << 63, -1.0, std::numeric_limits<std::int64_t>::min()},
      {0, kLargest, false, kLargest, std::nullopt, kLargest},
      {kLargest, kLargest - 1, true, 1, -1.0 / static_cast<double>(kLargest), -1},
  };
  for (const auto& c : cases) {
    group.base.work_cycles = c.base;
    group.next.work_cycles = c.next;
    const AmountChange change = amount_change(report, group, DiffAmount::Work);
    EXPECT_TRUE(change.exact);
    EXPECT_EQ(change.decrease, c.decrease) << c.base << " " << c.next;
    EXPECT_EQ(change.change_count, c.change) << c.base << " " << c.next;
    EXPECT_EQ(change.relative, c.relative) << c.base << " " << c.next;
    // The JSON is made from the listed groups, so the group has to be put in again after each
    // change to it.
    report.groups = {group};
    const nlohmann::ordered_json json = diff_report_json(report, GroupBy::Kernel, SortBy::WorkCycles);
    // JSON numbers compare by value across their stored types, so an int in the table matches an
    // unsigned integer in the output.
    EXPECT_EQ(json["groups"][0]["work"]["change"], c.change_json) << c.base << " " << c.next;
  }
}

TEST(ProfileDiff, JsonKeysInOrder) {
  const DiffReport report = diff_profiles(base_profile(), new_profile(), sorted_by(SortBy::WorkCycles));
  // The report was sorted by work change, yet the labels passed are phase and name: they must show
  // up in the JSON without altering the groups.
  const nlohmann::ordered_json json = diff_report_json(report, GroupBy::Phase, SortBy::Name);
  // An ordered_json keeps its keys as inserted, so the list shows the order in which they are
  // written.
  const auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(json),
            (std::vector<std::string>{"unit", "groupBy", "sortBy", "base", "new", "groupCount", "addedCount",
                                      "removedCount", "changedCount", "unchangedCount", "groups"}));
  EXPECT_EQ(json["unit"], "cycles");
  EXPECT_EQ(json["groupBy"], "phase");
  EXPECT_EQ(json["sortBy"], "name");
  EXPECT_EQ(keys(json["base"]),
            (std::vector<std::string>{"clockHz", "tileCount", "sampleCount", "matchedSampleCount", "profileSpan"}));
  EXPECT_EQ(json["new"]["profileSpan"], 45);
  // By work change the order is b, c, d, a, so index 2 is the added group and index 1, used below,
  // the removed one.
  const nlohmann::ordered_json& d = json["groups"][2];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"name", "dimensions", "status", "samples", "work", "timeline", "p95",
                                               "maximum"}));
  EXPECT_EQ(d["name"], "d");
  EXPECT_EQ(d["status"], "added");
  EXPECT_EQ(d["dimensions"], nlohmann::ordered_json::object());
  EXPECT_EQ(keys(d["work"]), (std::vector<std::string>{"base", "new", "change", "relativeChange"}));
  EXPECT_EQ(d["work"]["base"], 0);
  EXPECT_EQ(d["work"]["new"], 5);
  // d has no work in the base, so there is no ratio to give.
  EXPECT_TRUE(d["work"]["relativeChange"].is_null());
  EXPECT_EQ(json["groups"][1]["maximum"]["relativeChange"], -1.0);
  // c falls from 10 to 0; the change of -10 must remain an integer although it is negative.
  EXPECT_TRUE(json["groups"][1]["maximum"]["change"].is_number_integer());

  // On time, the amounts are numbers, the samples still counts.
  const DiffReport timed = diff_profiles(base_profile(2000), new_profile(), Query{});
  const nlohmann::ordered_json on_time = diff_report_json(timed, GroupBy::Kernel, SortBy::WorkCycles);
  EXPECT_EQ(on_time["unit"], "ns");
  EXPECT_TRUE(on_time["base"]["profileSpan"].is_number_float());
  EXPECT_TRUE(on_time["groups"][0]["work"]["base"].is_number_float());
  EXPECT_TRUE(on_time["groups"][0]["samples"]["base"].is_number_integer());
}

}  // namespace
}  // namespace zuv::profile
