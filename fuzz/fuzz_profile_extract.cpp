// libFuzzer target: extracting a profile from a device output. The input is
// a package and a device output in one: a little-endian u32 with the
// package's length, the package, then the output. A package that reads
// either gives a profile or PackageError, whatever the output holds; a
// profile must have one tile per profiling plan, in plan order, each with a
// sample per planned step whose counters follow on from each other.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/file.hpp"
#include "common/log.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"

namespace {

std::optional<zuv::package::Application> read_package(std::span<const std::uint8_t> bytes) {
  zuv::FileDescriptor file(::memfd_create("package", MFD_CLOEXEC));
  if (!file.valid()) std::abort();
  zuv::write_all(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) std::abort();
  try {
    return zuv::package::Application::read(std::move(file));
  } catch (const zuv::package::PackageError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zuv::log::install(*zuv::log::Filter::parse("off"), zuv::log::Format::Human);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t package_bytes = 0;
  if (size < sizeof package_bytes) return 0;
  std::memcpy(&package_bytes, data, sizeof package_bytes);
  const std::span<const std::uint8_t> rest(data + sizeof package_bytes, size - sizeof package_bytes);
  if (package_bytes > rest.size()) return 0;
  const std::optional<zuv::package::Application> application = read_package(rest.first(package_bytes));
  if (!application) return 0;
  const std::span<const std::uint8_t> output = rest.subspan(package_bytes);

  constexpr std::uint64_t kClockHz = 1'500'000'000;
  zuv::package::ProfileReport report;
  try {
    report = application->profile_report(output, kClockHz);
  } catch (const zuv::package::PackageError&) {
    return 0;
  }
  if (report.clock_hz != kClockHz || report.tiles.size() != application->profile_tiles.size()) std::abort();
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const zuv::package::TileProfile& tile = report.tiles[t];
    const zuv::package::TileProfilePlan& plan = application->profile_tiles[t];
    if (tile.physical_tile != plan.physical_tile || tile.samples.size() != plan.steps.size()) std::abort();
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      if (!(report.step(tile.samples[s]) == *plan.steps[s])) std::abort();
      if (s > 0 && tile.samples[s].start_cycle != tile.samples[s - 1].end_cycle) std::abort();
    }
  }
  return 0;
}
