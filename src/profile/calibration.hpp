// The calibration database: cycles per kernel invocation of every compute
// sample, collated by kernel and by the metadata that describe the work, for
// a cost estimator to read.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/profile_report.hpp"

namespace zuv::profile {

// What one measurement is about. Ordered by kernel, then by the dimensions
// as a sequence of (name, value) pairs, a prefix first.
struct CalibrationKey {
  std::string kernel;
  std::map<std::string, std::string> dimensions;

  friend auto operator<=>(const CalibrationKey&, const CalibrationKey&) = default;
  friend bool operator==(const CalibrationKey&, const CalibrationKey&) = default;
};

struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;

  friend bool operator==(const CalibrationMeasurement&, const CalibrationMeasurement&) = default;
};

struct CalibrationDatabase {
  std::uint32_t schema_version = 1;
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;
  std::vector<CalibrationMeasurement> measurements;  // ascending key order

  friend bool operator==(const CalibrationDatabase&, const CalibrationDatabase&) = default;
};

// Collates the compute samples with a kernel of all profiles. Metadata
// "invocations" (a decimal u32; 1 when absent, unreadable or 0) divides each
// duration, rounding up; every other entry but "reason" and "value" is a
// dimension, the last of repeated names winning. Throws ProfileError "at
// least one profile is required" or "profile clock frequencies differ".
CalibrationDatabase calibrate_profiles(std::span<const package::ProfileReport> profiles, std::string_view target,
                                       std::string_view build_id);

nlohmann::ordered_json calibration_json(const CalibrationDatabase& database);

}  // namespace zuv::profile
