// zuv-synthetic-profile: writes a profile of any size straight from the
// model, with the program's own writer, for trying readers and analyses on
// sizes no package makes practical (a profile past 4 GiB needs some 270
// million samples; a package with plans for them would be ten times larger).
//
//   zuv-synthetic-profile [--distinct-steps] TILES SAMPLES OUTPUT
//
// Every tile runs the same sixteen-step plan over and over, each sample one
// cycle after the last; the samples of a step take 10 + its index cycles.
// With --distinct-steps every sample is a step of its own, as when a plan's
// steps carry the tile and the iteration they ran for: the operation names
// the iteration and the metadata the tile and the iteration, so no two
// samples share a step, an operation text or a metadata list (the plan's
// kernel and metadata names stay shared). Cycles are the same either way.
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

zuv::package::ProfileStep plan_step(std::uint32_t s) {
  zuv::package::ProfileStep step;
  step.local_index = s;
  step.phase = s / 4;
  step.kind = s % 4 == 0 ? zuv::package::ProfileStepKind::Exchange : zuv::package::ProfileStepKind::Compute;
  step.operation = fmt::format("layer{}/step{}", s / 4, s);
  if (step.kind == zuv::package::ProfileStepKind::Compute) step.kernel = "matmul_f32";
  step.metadata = {{"invocations", "1"}, {"shape", fmt::format("{}x64", 16 * (s + 1))}};
  return step;
}

// Step `s` of the plan as it ran on one tile in one iteration.
zuv::package::ProfileStep distinct_step(std::uint32_t s, std::uint32_t tile, std::uint64_t iteration) {
  zuv::package::ProfileStep step = plan_step(s);
  step.operation = fmt::format("layer{}/step{}/iteration{}", s / 4, s, iteration);
  step.metadata.push_back({"tile", fmt::format("{}", tile)});
  step.metadata.push_back({"iteration", fmt::format("{}/{}", tile, iteration)});
  return step;
}

zuv::package::ProfileReport synthetic(std::uint32_t tiles, std::uint64_t samples, bool distinct) {
  zuv::package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  if (!distinct) {
    for (std::uint32_t s = 0; s < kPlanSteps; ++s) report.steps.push_back(plan_step(s));
  } else {
    if (tiles * samples > 0xFFFFFFFF) throw std::runtime_error("too many samples for distinct steps");
    report.steps.reserve(tiles * samples);
  }
  report.tiles.resize(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    report.tiles[t].physical_tile = t;
    auto& out = report.tiles[t].samples;
    out.resize(samples);
    std::uint32_t cycle = 0;
    for (std::uint64_t i = 0; i < samples; ++i) {
      const auto plan = static_cast<std::uint32_t>(i % kPlanSteps);
      std::uint32_t step = plan;
      if (distinct) {
        step = static_cast<std::uint32_t>(report.steps.size());
        report.steps.push_back(distinct_step(plan, t, i / kPlanSteps));
      }
      out[i] = {step, cycle, cycle + 10 + plan};
      cycle += 11 + plan;
    }
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bool distinct = argc > 1 && std::string_view(argv[1]) == "--distinct-steps";
    if (argc != 4 + (distinct ? 1 : 0)) {
      throw std::runtime_error("usage: zuv-synthetic-profile [--distinct-steps] TILES SAMPLES OUTPUT");
    }
    char** arguments = argv + (distinct ? 1 : 0);
    const std::uint64_t tiles = number(arguments[1]);
    const std::uint64_t samples = number(arguments[2]);
    if (tiles > 0xFFFFFFFF) throw std::runtime_error("too many tiles");
    const zuv::package::ProfileReport report = synthetic(static_cast<std::uint32_t>(tiles), samples, distinct);
    report.write(zuv::FileDescriptor::create(arguments[3]));
    std::uint64_t work = 0;
    for (std::uint64_t i = 0; i < samples; ++i) work += 10 + i % kPlanSteps;
    fmt::print("samples={} workCycles={}\n", tiles * samples, tiles * work);
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, "zuv-synthetic-profile: {}\n", error.what());
    return 1;
  }
}
