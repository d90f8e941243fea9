// Handlers of the commands that extract and analyse profiles. Each reads its
// files, calls the profile libraries and prints; output files are created
// only once what they hold has been computed.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "cli/handlers.hpp"
#include "cli/profile_render.hpp"
#include "cli/terminal_progress.hpp"
#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/file_descriptor.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "package/application.hpp"
#include "package/file_kind.hpp"
#include "package/profile_report.hpp"
#include "profile/calibration.hpp"
#include "profile/diff.hpp"
#include "profile/exchange_summary.hpp"
#include "profile/query.hpp"
#include "profile/trace_export.hpp"

namespace zuv::cli {
namespace {

// A device output that is not a regular file (a pipe) is read no further
// than this past what extraction uses, so that an endless source
// (/dev/zero) is refused soon rather than counted for minutes. A regular
// file's length is known without reading.
constexpr std::uint64_t kDeviceOutputMarginBytes = std::uint64_t{64} << 20;

package::ProfileReport read_profile(const Path& path, TerminalProgress& progress) {
  return package::ProfileReport::read(package::open_expecting(path, package::FileKind::Profile), progress.about(path));
}

// Puts the summary line first, then the groups, then the samples, both in the order the report
// holds them. No sorting or cutting happens here, so order and limits have to be settled by the
// query.
std::string query_text(const profile::QueryReport& report) {
  std::string out =
      fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n", report.tile_count,
                  report.matched_sample_count, report.sample_count, report.profile_span_cycles, report.profile_span_ms);
  for (const profile::GroupSummary& group : report.groups) {
    fmt::format_to(std::back_inserter(out),
                   "name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} p95={} "
                   "max={}\n",
                   quote(group.name), group.phase_count, group.tile_count, group.sample_count, group.phase_cycles,
                   group.work_cycles, group.first_offset, group.last_offset, group.p95_cycles, group.maximum_cycles);
  }
  // The end of a range is worked out here and is exclusive: offset 100 with duration 20 prints
  // range=100..120 cycles=20. The loop prints nothing when the report holds no samples.
  for (const profile::SampleRecord& sample : report.samples) {
    fmt::format_to(std::back_inserter(out),
                   "sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}\n", sample.physical_tile,
                   sample.offset, sample.offset + sample.duration, sample.duration, sample.phase, sample.epoch,
                   quote(sample.operation), quote(sample.kernel));
  }
  return out;
}

// The query of the options profile-query and profile-diff share.
profile::Query selection_query(const ProfileSelection& command) {
  // Fields not set here keep the values of a fresh Query. The sample limit and the sample metadata
  // flag are among them, and profile-query sets those itself after this call.
  profile::Query query;
  query.group_by = command.group_by;
  query.sort_by = command.sort_by;
  query.kind = command.kind;
  query.kernel = command.kernel;
  query.operation_contains = command.operation_contains;
  // Tiles and phases are copied from the command by iterator pair, so an option that was not given
  // yields an empty collection.
  query.tiles = {command.tile.begin(), command.tile.end()};
  query.phases = {command.phase.begin(), command.phase.end()};
  query.at_offset = command.at_offset;
  query.shared_clock = command.shared_clock;
  // A limit of 0 is not passed on as a limit of zero groups; the query then keeps its default.
  if (command.limit > 0) query.limit = command.limit;
  return query;
}

// An amount as the diff's lines show it: counts and cycles exactly,
// nanoseconds to three places; a change with its sign (none for no
// change), a relative change in percent, "n/a" where the base is 0.
struct AmountTexts {
  std::string base, next, change, relative;
};

// Turns one change into its four texts. The exact branch works on integers, so large cycle counts
// are not rounded through a floating-point value; the other branch formats the floating-point
// fields.
AmountTexts amount_texts(const profile::AmountChange& c) {
  AmountTexts out;
  if (c.exact) {
    out.base = fmt::format("{}", c.base_count);
    out.next = fmt::format("{}", c.next_count);
    // The count is a magnitude and its direction is a separate flag, so a change of 20 with the
    // decrease flag set prints as -20. Zero is handled first, or it would come out as +0.
    out.change = c.change_count == 0 ? "0" : fmt::format("{}{}", c.decrease ? '-' : '+', c.change_count);
  } else {
    out.base = fmt::format("{:.3f}", c.base_value);
    out.next = fmt::format("{:.3f}", c.next_value);
    // The sign flag of the format would print zero as +0.000, hence the separate case. Negative
    // zero compares equal to 0.0 and also prints without a sign.
    out.change = c.change_value == 0.0 ? "0.000" : fmt::format("{:+.3f}", c.change_value);
  }
  // An absent relative change must be tested before it is read below.
  if (!c.relative) {
    out.relative = "n/a";
  } else {
    // The relative change is a fraction, turned into percent here: 0.125 prints as +12.50% and
    // -0.5 as -50.00%.
    out.relative = *c.relative == 0.0 ? "0.00%" : fmt::format("{:+.2f}%", *c.relative * 100.0);
  }
  return out;
}

std::string diff_text(const profile::DiffReport& report) {
  // The span goes through the same formatting as the group amounts, but the summary line uses just
  // its base and next texts, not its change.
  const AmountTexts span = amount_texts(profile::span_change(report));
  std::string out = fmt::format(
      "groups={} added={} removed={} changed={} unchanged={} unit={} baseMatched={}/{} newMatched={}/{} "
      "baseSpan={} newSpan={}\n",
      report.group_count, report.added_count, report.removed_count, report.changed_count, report.unchanged_count,
      to_string(report.unit), report.base.matched_sample_count, report.base.sample_count,
      report.next.matched_sample_count, report.next.sample_count, span.base, span.next);
  // The note warns a reader of the text lines that the amounts are times and not cycles. It comes
  // between the summary and the first group line, and is left out when the unit is not
  // nanoseconds.
  if (report.unit == profile::DiffUnit::Nanoseconds) {
    fmt::format_to(std::back_inserter(out), "note={}\n",
                   quote(fmt::format("the profiles have different clocks (base {} Hz, new {} Hz), so they are "
                                     "compared on time: every amount but samples is in nanoseconds",
                                     report.base.clock_hz, report.next.clock_hz)));
  }
  // Each amount has two spellings because its keys are built from parts: the capitalised one
  // follows "base" and "new", the lower-case one starts the Change and Rel keys. The entries are
  // matched with kDiffAmounts by index, so both lists must keep the same order.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"Samples", "samples"}, {"Work", "work"}, {"Timeline", "timeline"}, {"P95", "p95"}, {"Max", "max"}};
  // Catches an amount added to one list and not the other. It compares lengths, not order, so a
  // reordering would still compile and print values under the wrong keys.
  static_assert(std::size(kKeys) == std::size(profile::kDiffAmounts));
  for (const profile::GroupDiff& group : report.groups) {
    fmt::format_to(std::back_inserter(out), "name={} status={}", quote(group.name), to_string(group.status));
    // All amounts of a group go on one line, which is why the newline follows the loop. A sample
    // count going from 3 to 4 with a relative change of one third adds baseSamples=3 newSamples=4
    // samplesChange=+1 samplesRel=+33.33%.
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      const AmountTexts texts = amount_texts(profile::amount_change(report, group, profile::kDiffAmounts[i]));
      const auto& [upper, lower] = kKeys[i];
      fmt::format_to(std::back_inserter(out), " base{}={} new{}={} {}Change={} {}Rel={}", upper, texts.base, upper,
                     texts.next, lower, texts.change, lower, texts.relative);
    }
    out += '\n';
  }
  return out;
}

}  // namespace

void run(const ProfileExtract& command) {
  TerminalProgress progress;
  // The package is read first because it decides how many bytes of the device output are needed.
  const package::Application application = package::Application::read(
      package::open_expecting(command.package, package::FileKind::ApplicationPackage), progress.about(command.package));
  // Extraction reads the outputs up to the end of the counters, so only
  // that part is held, whatever the output's size; the rest is only counted.
  std::vector<std::uint8_t> output;
  const std::uint64_t used = application.profile_output_bytes();
  // The complement of used is the room left below the largest 64-bit value, so the sum cannot wrap
  // round to a small limit. With used at 1000 the limit is 1000 + 67108864 = 67109864; with used
  // 10 below the largest value, just 10 is added.
  const std::uint64_t stream_limit = used + std::min(kDeviceOutputMarginBytes, ~used);
  const FileDescriptor device_output = FileDescriptor::open_read(command.device_output);
  std::uint64_t output_bytes = 0;
  try {
    output_bytes = read_prefix(device_output, output, used, stream_limit, progress.about(command.device_output));
  } catch (const OsError& error) {
    // EFBIG is taken as the stream limit being passed and gets a message that explains it. Other
    // system errors are rethrown unchanged, keeping their own type and text.
    if (error.code() != EFBIG) throw;
    throw Error(fmt::format("device output {} is a stream longer than the {} bytes extraction reads and 64 MiB more",
                            command.device_output.string(), used));
  }
  // The profile is computed in full before the output file is created below, so a failure here
  // leaves no new file behind.
  const package::ProfileReport report =
      application.profile_report(output, command.clock_hz, progress.about(command.output));
  AtomicFile profile = AtomicFile::create(command.output);
  report.write_to(profile.descriptor());
  profile.commit();
  // Printed after the commit, so the line names a profile that is already in place.
  // deviceOutputBytes is the count read_prefix returned, not the size of the part held in memory.
  write_stdout(fmt::format("package={} deviceOutputBytes={} tiles={} profile={}\n", command.package.string(),
                           output_bytes, report.tiles.size(), command.output.string()));
}

void run(const ProfileInspect& command) {
  TerminalProgress progress;
  const package::ProfileReport report = read_profile(command.profile, progress);
  std::size_t samples = 0;
  // The report keeps its samples per tile, so the total has to be summed; with no tiles it stays
  // 0.
  for (const package::TileProfile& tile : report.tiles) samples += tile.samples.size();
  const profile::ExchangeActivitySummary s = profile::exchange_activity_summary(report);
  // Keys and values are paired by position alone, so a new key needs its argument at the same
  // place in the list. Values whose keys begin with "estimated" come from the summary's estimated
  // fields and stand apart from the measured and scheduled cycles.
  write_stdout(fmt::format(
      "clockHz={} tiles={} samples={} exchangeSamples={} describedExchangeSamples={} sendIntervals={} "
      "receiveIntervals={} partnerBusyIntervals={} estimatedSendWorkCycles={} estimatedReceiveWorkCycles={} "
      "estimatedSimultaneousWorkCycles={} estimatedPartnerBusyWorkCycles={} estimatedExchangeIdleWorkCycles={} "
      "measuredExchangePhaseCycles={} scheduledExchangeEventCycles={} exchangeArrivalWaitCycles={} "
      "exchangePhaseBoundaryCycles={}\n",
      report.clock_hz, report.tiles.size(), samples, s.exchange_samples, s.described_samples, s.send_intervals,
      s.receive_intervals, s.partner_busy_intervals, s.estimated_send_work_cycles, s.estimated_receive_work_cycles,
      s.estimated_simultaneous_work_cycles, s.estimated_partner_busy_work_cycles, s.estimated_idle_work_cycles,
      s.measured_phase_cycles, s.scheduled_event_cycles, s.arrival_wait_cycles, s.phase_boundary_cycles));
}

void run(const ProfileRender& command) {
  TerminalProgress progress;
  const package::ProfileReport report = read_profile(command.profile, progress);
  // The file is created with the first piece, when nothing can fail any more
  // but writing, and is put in place whole.
  std::optional<AtomicFile> page;
  write_profile_html(
      report,
      [&](std::string_view piece) {
        // The sink is called once per piece, so the file is created on the first call and reused
        // on later ones. An error thrown before the first piece means no output file was created.
        if (!page) page.emplace(AtomicFile::create(command.output));
        write_all(page->descriptor(), piece);
      },
      progress.about(command.output));
  // The page is set by now because write_profile_html ends with a call to the sink even for a
  // report without samples. If that last call were dropped, this would read an empty optional.
  page->commit();
  write_stdout(fmt::format("profile={} tiles={} output={}\n", command.profile.string(), report.tiles.size(),
                           command.output.string()));
}

void run(const ProfileCalibrate& command) {
  TerminalProgress progress;
  std::vector<package::ProfileReport> profiles;
  profiles.reserve(command.profiles.size());
  // The profiles are opened here rather than through read_profile, so that one context message
  // naming the path covers both the check of the file's kind and the reading.
  for (const Path& path : command.profiles) {
    FileDescriptor file = FileDescriptor::open_read(path);
    with_context(fmt::format("reading {}", path.string()), [&] {
      package::refuse_other_kind(package::recognise_regular_file(file), package::FileKind::Profile, path);
      // The descriptor is moved away here, so the kind has to be checked before this line.
      profiles.push_back(package::ProfileReport::read(std::move(file), progress.about(path)));
    });
  }
  // Calibration takes the whole set at once, so all profiles are in memory together at this point,
  // unlike in profile-diff.
  const profile::CalibrationDatabase database = profile::calibrate_profiles(profiles, command.target, command.build_id);
  // The database owns what it took from the profiles, which are let go
  // before its document is built.
  std::vector<package::ProfileReport>().swap(profiles);
  write_file(command.output, profile::calibration_json(database).dump(2));
  write_stdout(fmt::format("profiles={} measurements={} output={}\n", command.profiles.size(),
                           database.measurements.size(), command.output.string()));
}

void run(const ProfileQuery& command) {
  TerminalProgress progress;
  const package::ProfileReport report = read_profile(command.profile, progress);
  profile::Query query = selection_query(command);
  // These two settings belong to profile-query alone and are added after the shared options have
  // been copied.
  query.sample_limit = command.samples;
  query.sample_metadata = command.json;  // the text lines print none
  const profile::QueryReport result = profile::query(report, query);
  if (command.json) {
    // The JSON text has no newline of its own at the end, so one is added; the text form already
    // ends each line with one.
    write_stdout(profile::query_report_json(result).dump(2) + "\n");
  } else {
    write_stdout(query_text(result));
  }
}

void run(const ProfileDiff& command) {
  TerminalProgress progress;
  // One query serves both profiles, so the same filters and grouping apply to either side and
  // their groups can be compared.
  const profile::Query query = selection_query(command);
  // One profile in memory at a time: each is let go once it is queried.
  profile::QueryReport base = profile::diff_query(read_profile(command.base_profile, progress), query);
  profile::QueryReport next = profile::diff_query(read_profile(command.new_profile, progress), query);
  // Both query reports are moved from and must not be used afterwards; what the output needs of
  // them is read from the diff report. The sort order and limit are passed here as well, where
  // both sides are known.
  const profile::DiffReport report =
      profile::compare_queries(std::move(base), std::move(next), query.sort_by, query.limit);
  if (command.json) {
    write_stdout(profile::diff_report_json(report, query.group_by, query.sort_by).dump(2) + "\n");
  } else {
    write_stdout(diff_text(report));
  }
}

void run(const ProfileExport& command) {
  TerminalProgress progress;
  const package::ProfileReport report = read_profile(command.profile, progress);
  profile::ExportOptions options;
  options.format = command.format;
  // Takes the file name without its directories: runs/a.profile is named a.profile.
  options.name = command.profile.filename().string();
  // As for the page: the file is made with the first piece, once nothing
  // can be refused any more, and put in place whole.
  std::optional<AtomicFile> output;
  const profile::ExportSummary summary = profile::export_profile(
      report, options,
      [&](std::string_view piece) {
        // Creation waits for the first piece, so an export that throws before producing one
        // creates no file.
        if (!output) output.emplace(AtomicFile::create(command.output));
        write_all(output->descriptor(), piece);
      },
      progress.about(command.output));
  // Covers an export that returns without having called the sink: an empty file is created, so
  // that the commit below has something to work on.
  if (!output) output.emplace(AtomicFile::create(command.output));
  output->commit();
  // The tiles value is the export summary's thread count, not the number of tiles in the report.
  write_stdout(fmt::format("profile={} format={} tiles={} samples={} events={} trimmedSamples={} output={}\n",
                           command.profile.string(), profile::to_string(command.format), summary.threads,
                           summary.samples, summary.events, summary.trimmed_samples, command.output.string()));
}

}  // namespace zuv::cli
