// The profile model: the cycle samples of one application run, as profile
// files hold them. Profiles are written by extraction (Application::
// profile_report) and read by every analysis.
//
// A run repeats its plan's steps on every tile and every iteration: millions
// of samples, a few thousand different steps. So the model keeps each
// distinct step once, in `steps`, and a sample is three 32-bit numbers: the
// index of its step and the two counter readings. Whatever depends only on
// a step is worked out once per index; per sample only numbers are added up.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/progress.hpp"
#include "package/profile_step.hpp"

namespace zuv::package {

// One execution of a planned step, bracketed by the tile's 32-bit cycle
// counter just before and just after it. The counter runs free: consumers
// take differences in wrap-around arithmetic.
struct CycleSample {
  std::uint32_t step = 0;  // index into ProfileReport::steps
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // the tile's execution order
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;      // the device clock, for turning cycles into time
  std::vector<ProfileStep> steps;  // every step a sample names, each once
  std::vector<TileProfile> tiles;

  const ProfileStep& step(const CycleSample& sample) const { return steps[sample.step]; }

  // Equal reports hold the same samples with equal steps, in the same tiles
  // and order; how the steps are numbered does not matter.
  friend bool operator==(const ProfileReport& a, const ProfileReport& b);

  // The version the writer stores; the reader takes 1 to this one.
  static constexpr std::uint32_t kSchemaVersion = 5;

  // Reads the profile in the file; takes the descriptor and closes it on
  // every path. Throws PackageError (Capnp, Invalid for the version, Utf8,
  // SchemaEnum). Every step of the result is distinct, and every sample's
  // step index is in range. Reports how far it got to `progress`, if any.
  static ProfileReport read(FileDescriptor file, Progress* progress = nullptr);

  // Writes the report to the file (created or truncated by the caller),
  // always as the current version; takes the descriptor and closes it.
  // Each step is written once and shared by the samples that name it.
  // Throws PackageError Capnp when the bytes cannot be written; what reached
  // the file stays there. Every sample's step index must be in range.
  void write(FileDescriptor file) const;
  // The same into a file the caller keeps and closes (an AtomicFile's).
  void write_to(const FileDescriptor& file) const;
};

std::ostream& operator<<(std::ostream& out, const ProfileReport& report);

// A report written out sample by sample with its steps in full, for
// building small reports by hand (tests, tools).
struct ExpandedSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

struct ExpandedTile {
  std::uint32_t physical_tile = 0;
  std::vector<ExpandedSample> samples;
};

// The report of these tiles, equal steps stored once.
ProfileReport make_profile_report(std::uint64_t clock_hz, const std::vector<ExpandedTile>& tiles);

}  // namespace zuv::package
