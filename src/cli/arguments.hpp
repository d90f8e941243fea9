// The command line: one subcommand and its fields, parsed with CLI11.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "package/profile_step.hpp"
#include "profile/query.hpp"
#include "profile/trace_export.hpp"

namespace zuv::cli {

using Path = std::filesystem::path;

struct KernelBuildId {
  Path source_directory;
};
struct KernelCompile {
  Path source;
  // When absent, the compile handler names the kernel after the source file's stem. A given but
  // empty name counts as present and is used as it is.
  std::optional<std::string> name;
  Path sdk;
  std::vector<std::string> flags;
};
struct ObjectInspect {
  Path object;
};
struct ObjectLink {
  std::vector<Path> objects;
  Path output;
  // The parser supplies 0x4c000 when --base is left out. The link handler uses the value as the
  // start of a region that ends at 0x80000.
  std::uint32_t base = 0;
  std::string entry;
  // Kept in command-line order, because the link handler assigns them one by one and the last
  // address given for a name wins.
  std::vector<std::pair<std::string, std::uint32_t>> symbol;
};
struct PackageInspect {
  Path package;
  bool bindings = false;
  std::optional<std::uint32_t> tile;
};
struct ProfileInspect {
  Path profile;
};
struct ProfileExtract {
  Path package;
  Path device_output;
  Path output;
  std::uint64_t clock_hz = 0;
};
struct ProfileRender {
  Path profile;
  Path output;
};
struct ProfileCalibrate {
  std::vector<Path> profiles;
  Path output;
  std::string target;
  std::string build_id;
};
// What profile-query and profile-diff select and how they group it.
struct ProfileSelection {
  profile::GroupBy group_by = profile::GroupBy::Kernel;
  // Holds for profile-query. For profile-diff the parser puts WorkCycles here unless --sort-by is
  // given.
  profile::SortBy sort_by = profile::SortBy::PhaseCycles;
  std::optional<package::ProfileStepKind> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  std::vector<std::uint32_t> tile;
  std::vector<std::uint32_t> phase;
  std::optional<std::uint64_t> at_offset;
  bool shared_clock = false;
  std::uint64_t limit = 0;
  bool json = false;
};
struct ProfileQuery : ProfileSelection {
  Path profile;
  std::uint64_t samples = 0;
};
struct ProfileDiff : ProfileSelection {
  Path base_profile;
  Path new_profile;
};
struct ProfileExport {
  Path profile;
  Path output;
  profile::ExportFormat format = profile::ExportFormat::ChromeTrace;
};
struct DeviceProbe {
  std::string device;
};
struct Load {
  Path package;
  Path bootloader;
  Path configuration;
  // Handed to the loader as it stands, 0 included, whereas host-run passes no mark and has one
  // derived from the application.
  std::uint32_t final_mark = 0;
  std::string device;
};
struct HostRun {
  Path package;
  Path bootloader;
  Path configuration;
  std::string device;
  // Keyed by call name, and the last pair of a name wins. A call without a pair runs with empty
  // input.
  std::vector<std::pair<std::string, Path>> input;
  // A call that yields bytes but has no pair here ends the run with an error.
  std::vector<std::pair<std::string, Path>> output;
  std::vector<std::string> calls;
};

using Command = std::variant<KernelBuildId, KernelCompile, ObjectInspect, ObjectLink, PackageInspect, ProfileInspect,
                             ProfileExtract, ProfileRender, ProfileCalibrate, ProfileQuery, ProfileDiff, ProfileExport,
                             DeviceProbe, Load, HostRun>;

struct Arguments {
  Command command;
};

// Either the parsed arguments, or the exit status of a run that the parser
// ended itself (help and version: 0, usage errors and no arguments: 2) after
// printing its text.
using ParseOutcome = std::variant<Arguments, int>;

// Expects the program name in argv[0]. Callers must check the outcome for an int before taking
// Arguments from it.
ParseOutcome parse_arguments(int argc, const char* const* argv);

}  // namespace zuv::cli
