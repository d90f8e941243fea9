// The line report of package-inspect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "package/application.hpp"

namespace zuv::cli {

// The summary line and, when asked for, one line per binding (inputs, then
// outputs, then weights).
std::string package_summary_lines(const package::Application& application, bool bindings);

// The tile line and its segment lines; throws Error "package has no physical
// tile {}" when no tile image has that number.
std::string package_tile_lines(const package::Application& application, std::uint32_t physical_tile);

// The whole handler: reads the package and prints the report to stdout. The
// summary (and binding) lines are out before a missing tile is reported.
void inspect_package(const std::filesystem::path& package, bool bindings, std::optional<std::uint32_t> tile);

}  // namespace zuv::cli
