// package-inspect: a summary line, binding lines and one tile's segment
// lines, each a row of key=value pairs. It reports; it does not check the
// package beyond what reading it already checks.
#include "cli/package_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/error.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "package/file_kind.hpp"

namespace zuv::cli {
namespace {

// A shape of 2 and 3 prints as shape=[2, 3], with a space after the comma, and an empty shape as
// shape=[]. The slices are counted, not listed.
void append_bindings(std::string& out, std::string_view kind, const std::vector<package::Binding>& bindings) {
  for (const package::Binding& binding : bindings) {
    fmt::format_to(std::back_inserter(out), "binding kind={} name={} dtype={} shape=[{}] slices={}\n", kind,
                   quote(binding.name), escape_controls(binding.dtype), fmt::join(binding.shape, ", "),
                   binding.slices.size());
  }
}

}  // namespace

std::string package_summary_lines(const package::Application& application, bool bindings) {
  std::uint64_t stored_bytes = 0;
  // Adds the data each segment carries, not the memory it takes up: a segment of 64 bytes of
  // memory with 16 bytes of data adds 16.
  for (const package::TileImage& tile : application.tiles) {
    for (const package::Segment& segment : tile.segments) stored_bytes += segment.data.size();
  }
  std::string out =
      fmt::format("producer={} tiles={} storedBytes={} inputs={} outputs={} weights={} entries={} calls={}\n",
                  escape_controls(application.compiler_version), application.tiles.size(), stored_bytes,
                  application.inputs.size(), application.outputs.size(), application.weights.size(),
                  application.entry_points.size(), application.host_exchange.calls.size());
  if (bindings) {
    append_bindings(out, "input", application.inputs);
    append_bindings(out, "output", application.outputs);
    append_bindings(out, "weight", application.weights);
  }
  return out;
}

std::string package_tile_lines(const package::Application& application, std::uint32_t physical_tile) {
  // The tile is found by its physical number, not by its place in the list: with images for tiles
  // 1 and 2, asking for 1 finds the first image. If two images had the same number, the first
  // would be reported.
  const auto tile = std::find_if(application.tiles.begin(), application.tiles.end(),
                                 [&](const package::TileImage& image) { return image.physical_tile == physical_tile; });
  // This check has to come before the lines below, which read through the iterator.
  if (tile == application.tiles.end()) throw Error(fmt::format("package has no physical tile {}", physical_tile));
  std::string out =
      fmt::format("tile={} entry=0x{:x} command=0x{:x} diagnostic=0x{:x} segments={}\n", tile->physical_tile,
                  tile->entry_point, tile->command_address, tile->diagnostic_address, tile->segments.size());
  // Memory size and data size are separate values because a segment can hold less data than
  // memory, or none at all.
  for (const package::Segment& segment : tile->segments) {
    fmt::format_to(std::back_inserter(out), "segment address=0x{:x} memorySize={} dataBytes={} flags=0x{:x}\n",
                   segment.address, segment.memory_size, segment.data.size(), segment.flags);
  }
  return out;
}

void inspect_package(const std::filesystem::path& package, bool bindings, std::optional<std::uint32_t> tile) {
  // If opening or reading throws, nothing has been printed yet.
  const package::Application application =
      package::Application::read(package::open_expecting(package, package::FileKind::ApplicationPackage));
  write_stdout(package_summary_lines(application, bindings));
  // Tests whether a tile was given, not whether it is nonzero, so tile 0 gets its lines too.
  if (tile) write_stdout(package_tile_lines(application, *tile));
}

}  // namespace zuv::cli
