// A profile written for the trace viewers engineers already use: the Trace
// Event Format's JSON object form (Perfetto UI, chrome://tracing) and
// speedscope's own file format.
//
// Both put the samples on the queries' normalised axis with the shared
// clock (timing.hpp): every sample keeps its place, measured from the cycle
// origin, none is cut away. One thread (speedscope: one profile) per
// physical tile, its samples in order, each exchange sample with its
// activities nested inside it. A sample that starts before the one before it
// on its tile has ended (which no real run records) is started where that
// one ended, so that every thread nests properly; such samples are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/progress.hpp"
#include "package/profile_report.hpp"

namespace zuv::profile {

enum class ExportFormat { ChromeTrace, Speedscope };

// "chrome-trace" or "speedscope".
std::string_view to_string(ExportFormat format);
// The exact text forms; ParseError "expected chrome-trace or speedscope" otherwise.
ExportFormat parse_export_format(std::string_view text);

struct ExportOptions {
  ExportFormat format = ExportFormat::ChromeTrace;
  std::string name;  // what the document calls the profile (speedscope shows it)
};

struct ExportSummary {
  std::size_t threads = 0;          // distinct physical tiles
  std::size_t samples = 0;
  std::size_t events = 0;           // samples and activity stretches written
  std::size_t trimmed_samples = 0;  // started later than recorded, to nest
};

// The most an export may write per byte of its profile's model (its samples
// at 12 bytes each and its distinct steps with their texts and lists), and
// on top of that. Samples that all name one step with long metadata or many
// exchange activities would otherwise make a small file spell out the same
// long description millions of times. Exports of real runs take a few times
// their model.
inline constexpr std::uint64_t kExportBytesPerModelByte = 64;
inline constexpr std::uint64_t kExportBaseBytes = std::uint64_t{64} << 20;

// Writes the document piece by piece to `sink`, which sees its first piece
// only once nothing can be refused any more. Memory grows with the distinct
// steps, not with the samples. Throws ProfileError, before any piece, for a
// profile without a clock frequency and for one whose export would be larger
// than the bound above; whatever `sink` throws is passed on.
ExportSummary export_profile(const package::ProfileReport& report, const ExportOptions& options,
                             const std::function<void(std::string_view)>& sink, Progress* progress = nullptr);

// The time of a number of cycles as decimal text in microseconds: exact to
// as many decimals as it takes to tell one cycle from the next, truncated
// after them. A clock that divides a power of ten gives exact values.
class MicrosecondText {
 public:
  explicit MicrosecondText(std::uint64_t clock_hz);  // clock_hz > 0
  // The value in units of the last decimal, which never decreases as the
  // cycles grow: differences of units are exact durations of those texts.
  std::uint64_t units(std::uint64_t cycles) const;
  void append(std::string& out, std::uint64_t units) const;
  unsigned decimals() const { return decimals_; }

 private:
  std::uint64_t clock_hz_;
  unsigned __int128 scale_ = 1000000;  // 10^(6 + decimals)
  std::uint64_t divisor_ = 1;          // 10^decimals
  unsigned decimals_ = 0;
};

}  // namespace zuv::profile
