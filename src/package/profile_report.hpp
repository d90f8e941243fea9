// The profile model: the cycle samples of one application run, as profile
// files hold them. Profiles are written by extraction (Application::
// profile_report) and read by every analysis.
#pragma once

#include <cstdint>
#include <vector>

#include "common/file_descriptor.hpp"
#include "package/profile_step.hpp"

namespace zuv::package {

// One execution of a planned step, bracketed by the tile's 32-bit cycle
// counter just before and just after it. The counter runs free: consumers
// take differences in wrap-around arithmetic.
struct CycleSample {
  SharedStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // the tile's execution order

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;  // the device clock, for turning cycles into time
  std::vector<TileProfile> tiles;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;

  // The version the writer stores; the reader takes 1 to this one.
  static constexpr std::uint32_t kSchemaVersion = 5;

  // Reads the profile in the file; takes the descriptor and closes it on
  // every path. Throws PackageError (Capnp, Invalid for the version, Utf8,
  // SchemaEnum).
  static ProfileReport read(FileDescriptor file);

  // Writes the report to the file (created or truncated by the caller),
  // always as the current version; takes the descriptor and closes it.
  // Throws PackageError Capnp when the bytes cannot be written; what reached
  // the file stays there.
  void write(FileDescriptor file) const;
};

}  // namespace zuv::package
