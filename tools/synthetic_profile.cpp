// zuv-synthetic-profile: writes a profile of any size straight from the
// model, with the program's own writer, for trying readers and analyses on
// sizes no package makes practical (a profile past 4 GiB needs some 270
// million samples; a package with plans for them would be ten times larger).
//
//   zuv-synthetic-profile TILES SAMPLES OUTPUT
//
// Every tile runs the same sixteen-step plan over and over, each sample one
// cycle after the last; the samples of a step take 10 + its index cycles.
// It prints the totals a query of the profile must report:
// "samples=N workCycles=W".
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "common/file_descriptor.hpp"
#include "package/profile_report.hpp"

namespace {

constexpr std::uint32_t kPlanSteps = 16;

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error(fmt::format("not a number: {}", text));
  }
  return value;
}

zuv::package::ProfileReport synthetic(std::uint32_t tiles, std::uint64_t samples) {
  zuv::package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  for (std::uint32_t s = 0; s < kPlanSteps; ++s) {
    zuv::package::ProfileStep step;
    step.local_index = s;
    step.phase = s / 4;
    step.kind = s % 4 == 0 ? zuv::package::ProfileStepKind::Exchange : zuv::package::ProfileStepKind::Compute;
    step.operation = fmt::format("layer{}/step{}", s / 4, s);
    if (step.kind == zuv::package::ProfileStepKind::Compute) step.kernel = "matmul_f32";
    step.metadata = {{"invocations", "1"}, {"shape", fmt::format("{}x64", 16 * (s + 1))}};
    report.steps.push_back(step);
  }
  report.tiles.resize(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    report.tiles[t].physical_tile = t;
    auto& out = report.tiles[t].samples;
    out.resize(samples);
    std::uint32_t cycle = 0;
    for (std::uint64_t i = 0; i < samples; ++i) {
      const auto step = static_cast<std::uint32_t>(i % kPlanSteps);
      out[i] = {step, cycle, cycle + 10 + step};
      cycle += 11 + step;
    }
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 4) throw std::runtime_error("usage: zuv-synthetic-profile TILES SAMPLES OUTPUT");
    const std::uint64_t tiles = number(argv[1]);
    const std::uint64_t samples = number(argv[2]);
    if (tiles > 0xFFFFFFFF) throw std::runtime_error("too many tiles");
    const zuv::package::ProfileReport report = synthetic(static_cast<std::uint32_t>(tiles), samples);
    report.write(zuv::FileDescriptor::create(argv[3]));
    std::uint64_t work = 0;
    for (std::uint64_t i = 0; i < samples; ++i) work += 10 + i % kPlanSteps;
    fmt::print("samples={} workCycles={}\n", tiles * samples, tiles * work);
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "zuv-synthetic-profile: {}\n", error.what());
    return 1;
  }
}
