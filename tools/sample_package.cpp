// zuv-sample-package: writes a realistic application package of N tiles.
//
// Each tile gets the segments a loader expects (code from 0x4c010, data on
// the next page, a zero-filled tail), every binding has a slice on every
// tile, and the host exchange, profiling plans and debug tables are filled in
// the way the device compiler lays them out. Segment contents are
// pseudo-random from a seed, so two runs with the same options write the same
// bytes. It writes packages for tests and benchmarks; it is not a compiler.
//
// With --profile-steps the package is a profiled one (sample_profile.hpp):
// longer plans shaped like the compiler's, a counter array on every tile and
// the "profile.cycles" output binding after two regular outputs; with
// --device-output it also writes the device output of one modelled run.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "package/application.hpp"
#include "package/schema/application.capnp.h"
#include "pseudo_random.hpp"
#include "sample_profile.hpp"

namespace {

namespace schema = zuv::package::schema;
using zuv::package::kTileMemoryBase;
using zuv::package::kTileMemoryEnd;

struct Options {
  std::uint32_t tiles = 4;
  std::uint32_t tile_bytes = 512 * 1024;  // stored bytes per tile
  std::uint64_t seed = 1;
  std::string output;
  std::optional<std::uint32_t> profile_steps;  // a profiled package when set
  std::string device_output;
  std::uint32_t counter_start = zuv::tools::ProfileSettings{}.counter_start;
};

constexpr std::uint32_t kCodeBase = 0x4C010;
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kTailBytes = 0x4000;
constexpr std::uint32_t kSliceBytes = 256;
constexpr std::uint64_t kHostPageBytes = 1 << 20;

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void fill(kj::ArrayPtr<kj::byte> bytes, std::uint64_t& state) {
  zuv::tools::fill_pseudo_random(bytes.begin(), bytes.size(), state);
}

struct TileLayout {
  std::uint32_t code_bytes;
  std::uint32_t data_address;
  std::uint32_t data_bytes;
  std::uint32_t tail_address;
  std::uint32_t counters_address;  // after the tail; used by profiled packages
  std::uint32_t counters_bytes;    // 0 when the package is not profiled
};

TileLayout layout_for(std::uint32_t tile_bytes, std::optional<std::uint32_t> profile_steps) {
  TileLayout layout;
  layout.code_bytes = tile_bytes / 4;
  layout.data_address = align_up(kCodeBase + layout.code_bytes, kPage);
  layout.data_bytes = tile_bytes - layout.code_bytes;
  layout.tail_address = align_up(layout.data_address + layout.data_bytes, kPage);
  if (std::uint64_t{layout.tail_address} + kTailBytes > kTileMemoryEnd) {
    throw CLI::ValidationError("--tile-bytes", "does not fit in tile memory");
  }
  layout.counters_address = layout.tail_address + kTailBytes;
  layout.counters_bytes = 0;
  if (profile_steps) {
    const std::uint64_t bytes = zuv::tools::cycle_slice_bytes(*profile_steps);
    if (layout.counters_address + bytes > kTileMemoryEnd) {
      throw CLI::ValidationError("--profile-steps", "the counters do not fit in tile memory after the tile image");
    }
    layout.counters_bytes = static_cast<std::uint32_t>(bytes);
  }
  return layout;
}

void write_tiles(schema::Application::Builder root, const Options& options, const TileLayout& layout) {
  std::uint64_t state = options.seed * 0x9E3779B97F4A7C15ULL + 1;
  auto tiles = root.initTiles(options.tiles);
  for (std::uint32_t i = 0; i < options.tiles; ++i) {
    auto tile = tiles[i];
    tile.setPhysicalTile(i);
    tile.setEntryPoint(kCodeBase);
    tile.setCommandAddress(kCodeBase + 0x40);
    tile.setDiagnosticAddress(kCodeBase + 0x80);
    auto segments = tile.initSegments(layout.counters_bytes == 0 ? 3 : 4);
    segments[0].setAddress(kCodeBase);
    segments[0].setMemorySize(layout.code_bytes);
    segments[0].setFlags(0x5);  // read, execute
    fill(segments[0].initData(layout.code_bytes), state);
    segments[1].setAddress(layout.data_address);
    segments[1].setMemorySize(layout.data_bytes);
    segments[1].setFlags(0x6);  // read, write
    fill(segments[1].initData(layout.data_bytes), state);
    segments[2].setAddress(layout.tail_address);
    segments[2].setMemorySize(kTailBytes);
    segments[2].setFlags(0x6);
    if (layout.counters_bytes != 0) {
      // Zero-filled at load like the tail; the device fills it while running.
      segments[3].setAddress(layout.counters_address);
      segments[3].setMemorySize(layout.counters_bytes);
      segments[3].setFlags(0x6);
    }
  }
}

// Every binding has one slice per tile, laid out one after another in the
// tile's data segment. The first `count` bindings of the list are filled.
void write_bindings(capnp::List<schema::Binding>::Builder bindings, std::uint32_t count, const char* prefix,
                    std::uint32_t first_slot, const Options& options, const TileLayout& layout) {
  for (std::uint32_t b = 0; b < count; ++b) {
    auto binding = bindings[b];
    binding.setName(fmt::format("{}{}", prefix, b));
    binding.setDtype(b % 2 == 0 ? "f32" : "f16");
    auto shape = binding.initShape(2);
    shape.set(0, options.tiles);
    shape.set(1, kSliceBytes / 4);
    auto slices = binding.initSlices(options.tiles);
    for (std::uint32_t t = 0; t < options.tiles; ++t) {
      slices[t].setTile(t);
      slices[t].setTileAddress(layout.data_address + (first_slot + b) * kSliceBytes);
      slices[t].setFileOffset(std::uint64_t{t} * kSliceBytes);
      slices[t].setSize(kSliceBytes);
    }
  }
}

void write_host_slices(capnp::List<schema::HostSlice>::Builder slices, std::uint32_t page) {
  for (std::uint32_t i = 0; i < slices.size(); ++i) {
    slices[i].setPage(page);
    slices[i].setPageOffset(std::uint64_t{i} * 4096);
    slices[i].setFileOffset(std::uint64_t{i} * 4096);
    slices[i].setSize(4096);
  }
}

// Host pages 0-3, attached in reverse order. "infer" takes its inputs from
// page 1 in two batches and returns its outputs in page 2; "load_weights"
// takes page 3. `output_bytes` is the length of infer's output image: 16 KiB,
// or in a profiled package the whole device output (every output binding in
// order, the counters last), so that a run's output file is what profile
// extraction reads.
void write_host_exchange(schema::HostExchange::Builder exchange, std::uint64_t output_bytes) {
  const std::uint32_t output_slices = static_cast<std::uint32_t>((output_bytes + 4095) / 4096);
  exchange.setStartupMark(1);
  exchange.setCommandPage(0);
  exchange.setCommandOffset(0);
  auto pages = exchange.initPages(4);
  auto attach = exchange.initAttachOrder(4);
  for (std::uint32_t i = 0; i < 4; ++i) {
    pages[i].setIndex(i);
    pages[i].setSize(i == 2 ? std::max(kHostPageBytes, std::uint64_t{output_slices} * 4096) : kHostPageBytes);
    attach.set(i, 3 - i);
  }
  auto calls = exchange.initCalls(2);
  calls[0].setName("infer");
  calls[0].setCommand(1);
  calls[0].setPhases(2);
  calls[0].setInvocations(4);
  write_host_slices(calls[0].initInputs(8), 1);
  write_host_slices(calls[0].initOutputs(output_slices), 2);
  auto input_ends = calls[0].initInputBatchEnds(2);
  input_ends.set(0, 4);
  input_ends.set(1, 8);
  calls[0].initOutputBatchEnds(1).set(0, output_slices);
  calls[1].setName("load_weights");
  calls[1].setCommand(2);
  calls[1].setPhases(1);
  write_host_slices(calls[1].initInputs(16), 3);
  calls[1].initInputBatchEnds(1).set(0, 16);
}

void write_profile_plans(schema::Application::Builder root, const Options& options) {
  auto plans = root.initProfileTiles(options.tiles);
  for (std::uint32_t t = 0; t < options.tiles; ++t) {
    plans[t].setPhysicalTile(t);
    auto steps = plans[t].initSteps(4);
    const schema::StepKind kinds[] = {schema::StepKind::COMPUTE, schema::StepKind::EXCHANGE,
                                      schema::StepKind::SYNCHRONIZATION, schema::StepKind::IDLE};
    for (std::uint32_t s = 0; s < 4; ++s) {
      auto step = steps[s];
      step.setLocalIndex(s);
      step.setPhase(s / 2);
      step.setEpoch(1);
      step.setKind(kinds[s]);
      step.setOperation(fmt::format("layer{}/op{}", s / 2, s));
      if (kinds[s] == schema::StepKind::COMPUTE) {
        step.setKernel("matmul_f32");
        auto metadata = step.initMetadata(2);
        metadata[0].setName("m");
        metadata[0].setValue("64");
        metadata[1].setName("n");
        metadata[1].setValue("128");
      }
      if (kinds[s] == schema::StepKind::EXCHANGE) {
        step.setExchangeEventCycles(120);
        auto activities = step.initExchangeActivities(2);
        activities[0].setKind(schema::ExchangeActivityKind::SEND);
        activities[0].setStartCycle(10);
        activities[0].setEndCycle(70);
        activities[1].setKind(schema::ExchangeActivityKind::RECEIVE);
        activities[1].setStartCycle(40);
        activities[1].setEndCycle(110);
      }
    }
  }
}

zuv::tools::ProfileSettings profile_settings(const Options& options) {
  zuv::tools::ProfileSettings settings;
  settings.steps = options.profile_steps.value_or(0);
  settings.seed = options.seed;
  settings.counter_start = options.counter_start;
  return settings;
}

void write_file(const std::string& path, const kj::ArrayPtr<const kj::byte> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create {}", path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.begin() + done, bytes.size() - done);
    if (written <= 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("cannot write {}", path));
    }
    done += static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) throw std::runtime_error(fmt::format("cannot write {}", path));
}

void write_package(const Options& options) {
  const TileLayout layout = layout_for(options.tile_bytes, options.profile_steps);
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(5);
  root.setTarget("zuv21");
  root.setTileMemoryBase(kTileMemoryBase);
  root.setTileMemorySize(zuv::package::kTileMemorySize);
  root.setCompilerVersion("zuv-sample-package 0.1.0");
  write_tiles(root, options, layout);
  write_bindings(root.initInputs(2), 2, "input", 0, options, layout);
  std::uint32_t weight_slot = 3;
  std::uint64_t infer_output_bytes = 4 * 4096;
  if (options.profile_steps) {
    // The counter binding comes after two regular outputs, so it starts
    // part-way into the device output.
    zuv::tools::write_profiled_plans(root, profile_settings(options));
    auto outputs = root.initOutputs(3);
    write_bindings(outputs, 2, "output", 2, options, layout);
    zuv::tools::write_cycle_binding(outputs[2], root.asReader(), *options.profile_steps, layout.counters_address);
    weight_slot = 4;
    infer_output_bytes = 2 * std::uint64_t{options.tiles} * kSliceBytes +
                         options.tiles * zuv::tools::cycle_slice_bytes(*options.profile_steps);
  } else {
    write_bindings(root.initOutputs(1), 1, "output", 2, options, layout);
  }
  write_bindings(root.initWeights(4), 4, "weight", weight_slot, options, layout);
  write_host_exchange(root.initHostExchange(), infer_output_bytes);
  auto entries = root.initEntryPoints(2);
  entries[0].setName("main");
  entries[0].setCommand(1);
  entries[0].setExternalSyncs(2);
  entries[1].setName("load_weights");
  entries[1].setCommand(2);
  auto writes = root.initDeviceConfigWrites(2);
  writes[0].setOffset(0x100);
  writes[0].setValue(options.tiles);
  writes[1].setOffset(0x104);
  writes[1].setValue(1);
  if (!options.profile_steps) write_profile_plans(root, options);
  auto symbols = root.initDebugSymbols(2);
  symbols[0].setName("main");
  symbols[0].setAddress(kCodeBase);
  symbols[1].setName("exchange_loop");
  symbols[1].setAddress(kCodeBase + 0x200);
  auto regions = root.initDebugRegions(options.tiles + 1);
  for (std::uint32_t t = 0; t < options.tiles; ++t) {
    regions[t].setPhysicalTile(t);
    regions[t].setAddress(layout.tail_address);
    regions[t].setSize(kTailBytes);
    regions[t].setName("stack");
  }
  regions[options.tiles].setPhysicalTile(zuv::package::kNoTile);
  regions[options.tiles].setAddress(kCodeBase);
  regions[options.tiles].setSize(0x40);
  regions[options.tiles].setName("shared_header");

  const int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create {}", options.output));
  capnp::writeMessageToFd(fd, message);
  ::close(fd);

  if (!options.device_output.empty()) {
    const std::vector<std::uint8_t> output = zuv::tools::device_output(root.asReader(), profile_settings(options));
    write_file(options.device_output, kj::arrayPtr(output.data(), output.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a sample application package"};
  Options options;
  app.add_option("--tiles", options.tiles, "number of tiles")->check(CLI::Range(1u, 4096u));
  app.add_option("--tile-bytes", options.tile_bytes, "stored segment bytes per tile")->check(CLI::Range(64u, 0x90000u));
  app.add_option("--seed", options.seed, "seed of the segment contents");
  app.add_option("--profile-steps", options.profile_steps,
                 "write a profiled package: steps in every tile's profiling plan, two regular outputs and the "
                 "profile.cycles binding");
  auto* device_output =
      app.add_option("--device-output", options.device_output, "also write the device output of one modelled run")
          ->needs("--profile-steps");
  app.add_option("--counter-start", options.counter_start, "cycle counter value when the run starts")
      ->needs(device_output)
      ->capture_default_str();
  app.add_option("output", options.output, "package file to write")->required();
  CLI11_PARSE(app, argc, argv);
  try {
    write_package(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zuv-sample-package: %s\n", error.what());
    return 1;
  }
  return 0;
}
