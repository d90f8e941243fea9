// Profiling plans, the counter binding and a modelled device output for
// zuv-sample-package.
//
// Every tile runs the same compiled schedule, eight steps per layer:
//   sync, exchange in, main kernel, second kernel, sync, exchange out,
//   third kernel, idle
// with even layers attention-like (matmul_f32, softmax_f32, matmul_f32) and
// odd layers convolution-like (conv2d_f16, layernorm_f32, conv2d_f16). The
// two exchanges of a layer open two phases; sixteen layers make an epoch. So
// step i carries the same operation, kernel, metadata and (phase, epoch) on
// every tile, the way the compiler repeats them; only the exchange activity
// detail differs between tiles.
//
// Timing model of the device output (all in cycles of one shared clock):
//   - each tile enters profiling at its own moment, 0-383 cycles after the
//     run starts;
//   - a compute step costs what its metadata asks for (m*n*k, or the shape
//     and filter product, times "invocations"), plus a per-tile slowdown of
//     up to 3% and a per-step jitter of up to 6%; synchronization costs 24-39
//     and idle its "cycles" entry plus up to 31;
//   - an exchange step ends, on every tile, when the last tile has arrived
//     plus the step's scheduled event cycles plus up to 23 cycles of overrun;
//   - the counter reads counter_start at cycle 0 and wraps at 2^32, so a run
//     longer than 2^32 - counter_start cycles wraps it once.
// It is a sample for tests and benchmarks, not a model of the hardware.
#include "sample_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "pseudo_random.hpp"

namespace zuv::tools {
namespace {

namespace schema = package::schema;

constexpr std::uint32_t kStepsPerLayer = 8;
constexpr std::uint32_t kLayersPerEpoch = 16;
constexpr std::uint64_t kEntrySkewCycles = 384;
constexpr std::uint64_t kExchangeOverrunCycles = 24;
// Domains of the random draws that are per tile rather than per step; no
// step index gets near them.
constexpr std::uint64_t kEntryDraw = ~std::uint64_t{0};
constexpr std::uint64_t kSpeedDraw = ~std::uint64_t{0} - 1;

struct StepTemplate {
  schema::StepKind kind = schema::StepKind::EXCHANGE;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::uint32_t exchange_event_cycles = 0;
  bool described = false;  // an exchange whose activities the compiler lists
  std::string operation;
  std::string kernel;
  std::vector<std::pair<std::string, std::string>> metadata;
};

struct MatmulShape {
  std::uint32_t m, n, k;
};
constexpr MatmulShape kMatmulShapes[] = {{64, 64, 64}, {128, 64, 128}, {64, 256, 64}, {128, 128, 256}};
constexpr std::uint32_t kConvSides[] = {28, 14, 14, 7};
constexpr std::uint32_t kConvChannels[] = {32, 64, 96, 128};

std::string decimal(std::uint64_t value) {
  return std::to_string(value);
}

StepTemplate sync_step(std::uint32_t layer, std::string_view name) {
  StepTemplate step;
  step.kind = schema::StepKind::SYNCHRONIZATION;
  step.operation = fmt::format("layer{}/{}", layer, name);
  step.metadata = {{"reason", "exchange barrier"}};
  return step;
}

StepTemplate exchange_step(std::uint32_t layer, std::string_view name, std::uint32_t bytes, bool described) {
  StepTemplate step;
  step.kind = schema::StepKind::EXCHANGE;
  step.operation = fmt::format("layer{}/{}", layer, name);
  step.exchange_event_cycles = 96 + bytes / 16;
  step.described = described;
  step.metadata = {{"bytes", decimal(bytes)}, {"reason", name == "exchange_in" ? "gather inputs" : "scatter outputs"}};
  return step;
}

StepTemplate compute_step(std::uint32_t layer, std::string_view name, std::string_view kernel) {
  StepTemplate step;
  step.kind = schema::StepKind::COMPUTE;
  step.operation = fmt::format("layer{}/{}", layer, name);
  step.kernel = kernel;
  return step;
}

StepTemplate matmul_step(std::uint32_t layer, std::string_view name, const MatmulShape& shape) {
  StepTemplate step = compute_step(layer, name, "matmul_f32");
  step.metadata = {{"invocations", "4"},
                   {"m", decimal(shape.m)},
                   {"n", decimal(shape.n)},
                   {"k", decimal(shape.k)},
                   {"reason", "tiled"}};
  return step;
}

StepTemplate conv_step(std::uint32_t layer, std::string_view name, std::uint32_t side, std::uint32_t channels,
                       std::string_view filter) {
  StepTemplate step = compute_step(layer, name, "conv2d_f16");
  step.metadata = {{"invocations", "2"},
                   {"shape", fmt::format("1x{}x{}x{}", side, side, channels)},
                   {"filter", std::string(filter)},
                   {"reason", "im2col"}};
  return step;
}

StepTemplate row_step(std::uint32_t layer, std::string_view name, std::string_view kernel, std::uint32_t rows,
                      std::uint32_t columns, std::string_view invocations) {
  StepTemplate step = compute_step(layer, name, kernel);
  step.metadata = {{"invocations", std::string(invocations)}, {"shape", fmt::format("{}x{}", rows, columns)}};
  if (kernel == "softmax_f32") step.metadata.emplace_back("reason", "fused scale");
  return step;
}

StepTemplate idle_step(std::uint32_t layer) {
  StepTemplate step;
  step.kind = schema::StepKind::IDLE;
  step.operation = fmt::format("layer{}/drain", layer);
  step.metadata = {{"cycles", decimal(96 + 32 * (layer % 4))}, {"reason", "pipeline bubble"}};
  return step;
}

StepTemplate layer_step(std::uint32_t layer, std::uint32_t slot) {
  const bool attention = layer % 2 == 0;
  const std::uint32_t variant = layer / 2;
  switch (slot) {
    case 0: return sync_step(layer, "sync_in");
    case 1: return exchange_step(layer, "exchange_in", 4096u << (layer % 3), true);
    case 2:
      return attention ? matmul_step(layer, "qk_matmul", kMatmulShapes[variant % 4])
                       : conv_step(layer, "conv3x3", kConvSides[variant % 4], kConvChannels[variant % 4], "3x3");
    case 3:
      return attention ? row_step(layer, "softmax", "softmax_f32", 64u << (variant % 2), 64, "4")
                       : row_step(layer, "layernorm", "layernorm_f32", 128, 32u << (variant % 3), "1");
    case 4: return sync_step(layer, "sync_out");
    case 5: return exchange_step(layer, "exchange_out", 2048u << (layer % 2), layer % 4 != 3);
    case 6:
      return attention ? matmul_step(layer, "out_proj", kMatmulShapes[(variant + 1) % 4])
                       : conv_step(layer, "conv1x1", kConvSides[variant % 4], kConvChannels[(variant + 1) % 4], "1x1");
    default: return idle_step(layer);
  }
}

std::vector<StepTemplate> compiled_schedule(std::uint32_t steps) {
  std::vector<StepTemplate> plan;
  plan.reserve(steps);
  for (std::uint32_t s = 0; s < steps; ++s) {
    const std::uint32_t layer = s / kStepsPerLayer;
    const std::uint32_t slot = s % kStepsPerLayer;
    StepTemplate step = layer_step(layer, slot);
    step.epoch = layer / kLayersPerEpoch;
    step.phase = 2 * (layer % kLayersPerEpoch) + (slot >= 4 ? 1 : 0);
    plan.push_back(std::move(step));
  }
  return plan;
}

// The compiler schedules sends and receives differently on different tiles;
// four classes of tile are enough to make the summaries non-trivial.
void write_activities(schema::Step::Builder step, std::uint32_t event_cycles, std::uint32_t tile) {
  struct Interval {
    schema::ExchangeActivityKind kind;
    std::uint32_t start, end;
  };
  const std::uint32_t s = event_cycles;
  const std::uint32_t send_start = tile % 4 == 1 ? s / 4 : 8;
  Interval intervals[3] = {{schema::ExchangeActivityKind::SEND, send_start, send_start + s * 45 / 100},
                           {schema::ExchangeActivityKind::RECEIVE, s * 3 / 10, s * 17 / 20},
                           {}};
  std::uint32_t count = 2;
  if (tile % 4 == 2) intervals[count++] = {schema::ExchangeActivityKind::SEND, s * 7 / 10, s * 9 / 10};
  if (tile % 4 == 3) intervals[count++] = {schema::ExchangeActivityKind::PARTNER_BUSY, s / 2, s * 5 / 8};
  auto activities = step.initExchangeActivities(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    activities[i].setKind(intervals[i].kind);
    activities[i].setStartCycle(intervals[i].start);
    activities[i].setEndCycle(intervals[i].end);
  }
}

capnp::Text::Reader text(const std::string& value) {
  return capnp::Text::Reader(value.data(), value.size());
}

void write_step(schema::Step::Builder step, const StepTemplate& plan, std::uint32_t index, std::uint32_t tile) {
  step.setLocalIndex(index);
  step.setPhase(plan.phase);
  step.setEpoch(plan.epoch);
  step.setKind(plan.kind);
  step.setExchangeEventCycles(plan.exchange_event_cycles);
  step.setOperation(text(plan.operation));
  if (!plan.kernel.empty()) step.setKernel(text(plan.kernel));
  auto metadata = step.initMetadata(static_cast<unsigned>(plan.metadata.size()));
  for (std::size_t i = 0; i < plan.metadata.size(); ++i) {
    metadata[i].setName(text(plan.metadata[i].first));
    metadata[i].setValue(text(plan.metadata[i].second));
  }
  if (plan.described) write_activities(step, plan.exchange_event_cycles, tile);
}

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error(fmt::format("metadata value {} is not a number", text));
  }
  return value;
}

// "1x14x14x64" -> 12544.
std::uint64_t extent(std::string_view text) {
  std::uint64_t product = 1;
  for (std::size_t start = 0;;) {
    const std::size_t x = text.find('x', start);
    product *= number(text.substr(start, x == std::string_view::npos ? x : x - start));
    if (x == std::string_view::npos) return product;
    start = x + 1;
  }
}

std::string_view metadata_value(const StepTemplate& step, std::string_view name) {
  for (const auto& [key, value] : step.metadata) {
    if (key == name) return value;
  }
  throw std::runtime_error(fmt::format("step {} has no {} entry", step.operation, name));
}

// Cycles one tile needs for the step before jitter; exchanges are priced
// separately because they wait for the other tiles.
std::uint64_t nominal_cycles(const StepTemplate& step) {
  switch (step.kind) {
    case schema::StepKind::SYNCHRONIZATION: return 24;
    case schema::StepKind::IDLE: return number(metadata_value(step, "cycles"));
    case schema::StepKind::EXCHANGE: return step.exchange_event_cycles;
    case schema::StepKind::COMPUTE: break;
  }
  std::uint64_t per_invocation = 0;
  if (step.kernel == "matmul_f32") {
    const std::uint64_t macs =
        number(metadata_value(step, "m")) * number(metadata_value(step, "n")) * number(metadata_value(step, "k"));
    per_invocation = macs / 256 + 160;
  } else if (step.kernel == "conv2d_f16") {
    // Output channels equal input channels: the shape's last extent.
    const std::string_view shape = metadata_value(step, "shape");
    const std::uint64_t channels = number(shape.substr(shape.rfind('x') + 1));
    per_invocation = extent(shape) * channels * extent(metadata_value(step, "filter")) / 512 + 240;
  } else if (step.kernel == "softmax_f32") {
    per_invocation = extent(metadata_value(step, "shape")) * 3 / 16 + 96;
  } else {
    per_invocation = extent(metadata_value(step, "shape")) / 8 + 64;
  }
  return per_invocation * number(metadata_value(step, "invocations"));
}

// Counter readings of every tile, one row of steps + 1 values per tile.
std::vector<std::uint32_t> run_counters(const std::vector<StepTemplate>& plan, std::size_t tiles,
                                        const ProfileSettings& settings) {
  const std::size_t row = plan.size() + 1;
  std::vector<std::uint32_t> counters(tiles * row);
  std::vector<std::uint64_t> now(tiles);
  std::vector<std::uint64_t> slowdown(tiles);  // in 1/1024ths
  const auto reading = [&](std::uint64_t cycle) { return static_cast<std::uint32_t>(settings.counter_start + cycle); };
  for (std::size_t t = 0; t < tiles; ++t) {
    now[t] = draw(settings.seed, t, kEntryDraw) % kEntrySkewCycles;
    slowdown[t] = draw(settings.seed, t, kSpeedDraw) % 32;
    counters[t * row] = reading(now[t]);
  }
  for (std::size_t s = 0; s < plan.size(); ++s) {
    const StepTemplate& step = plan[s];
    const std::uint64_t nominal = nominal_cycles(step);
    if (step.kind == schema::StepKind::EXCHANGE) {
      const std::uint64_t last_arrival = *std::max_element(now.begin(), now.end());
      for (std::size_t t = 0; t < tiles; ++t) {
        now[t] = last_arrival + nominal + draw(settings.seed, t, s) % kExchangeOverrunCycles;
      }
    } else {
      for (std::size_t t = 0; t < tiles; ++t) {
        const std::uint64_t jitter = draw(settings.seed, t, s);
        if (step.kind == schema::StepKind::COMPUTE) {
          now[t] += nominal * (1024 + slowdown[t] + jitter % 64) / 1024;
        } else {
          now[t] += nominal + jitter % (step.kind == schema::StepKind::IDLE ? 32 : 16);
        }
      }
    }
    for (std::size_t t = 0; t < tiles; ++t) counters[t * row + s + 1] = reading(now[t]);
  }
  return counters;
}

std::uint64_t binding_size(schema::Binding::Reader binding) {
  std::uint64_t size = 0;
  for (auto slice : binding.getSlices()) {
    if (slice.getFileOffset() > ~std::uint64_t{0} - slice.getSize()) {
      throw std::runtime_error(fmt::format("binding {} is too large", binding.getName().cStr()));
    }
    size = std::max(size, slice.getFileOffset() + slice.getSize());
  }
  return size;
}

void put_counters(std::uint8_t* out, const std::uint32_t* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    for (int byte = 0; byte < 4; ++byte) out[4 * i + byte] = static_cast<std::uint8_t>(values[i] >> (8 * byte));
  }
}

}  // namespace

std::uint64_t cycle_slice_bytes(std::uint32_t steps) {
  return 4 * (std::uint64_t{steps} + 1);
}

void write_profiled_plans(package::schema::Application::Builder root, const ProfileSettings& settings) {
  const std::vector<StepTemplate> plan = compiled_schedule(settings.steps);
  auto tiles = root.getTiles();
  auto plans = root.initProfileTiles(tiles.size());
  for (unsigned p = 0; p < tiles.size(); ++p) {
    const std::uint32_t tile = tiles[p].getPhysicalTile();
    plans[p].setPhysicalTile(tile);
    auto steps = plans[p].initSteps(settings.steps);
    for (std::uint32_t s = 0; s < settings.steps; ++s) write_step(steps[s], plan[s], s, tile);
  }
}

void write_cycle_binding(package::schema::Binding::Builder binding, package::schema::Application::Reader root,
                         std::uint32_t steps, std::uint32_t tile_address) {
  const auto plans = root.getProfileTiles();
  const std::uint64_t slice_bytes = cycle_slice_bytes(steps);
  binding.setName(kCycleBindingName);
  binding.setDtype("u32");
  auto shape = binding.initShape(2);
  shape.set(0, plans.size());
  shape.set(1, steps + 1);
  auto slices = binding.initSlices(plans.size());
  for (unsigned p = 0; p < plans.size(); ++p) {
    slices[p].setTile(plans[p].getPhysicalTile());
    slices[p].setTileAddress(tile_address);
    slices[p].setFileOffset(p * slice_bytes);
    slices[p].setSize(slice_bytes);
  }
}

std::vector<std::uint8_t> device_output(package::schema::Application::Reader root, const ProfileSettings& settings) {
  const auto plans = root.getProfileTiles();
  const std::vector<StepTemplate> plan = compiled_schedule(settings.steps);
  const std::vector<std::uint32_t> counters = run_counters(plan, plans.size(), settings);
  // Plan position by physical tile, for looking up slices.
  std::vector<std::pair<std::uint32_t, std::size_t>> positions;
  for (unsigned p = 0; p < plans.size(); ++p) {
    if (plans[p].getSteps().size() != settings.steps) throw std::runtime_error("plan is not the compiled schedule");
    positions.emplace_back(plans[p].getPhysicalTile(), p);
  }
  std::sort(positions.begin(), positions.end());

  std::uint64_t total = 0;
  for (auto binding : root.getOutputs()) total += binding_size(binding);
  std::vector<std::uint8_t> output(total);
  std::uint64_t state = settings.seed * 0xD6E8FEB86659FD93ULL + 2;
  std::uint64_t base = 0;
  for (auto binding : root.getOutputs()) {
    const std::uint64_t size = binding_size(binding);
    if (binding.getName() != kCycleBindingName) {
      fill_pseudo_random(output.data() + base, size, state);
      base += size;
      continue;
    }
    for (auto slice : binding.getSlices()) {
      const auto found = std::lower_bound(positions.begin(), positions.end(),
                                          std::pair<std::uint32_t, std::size_t>{slice.getTile(), 0});
      if (found == positions.end() || found->first != slice.getTile()) continue;  // an unprofiled tile
      if (slice.getSize() != cycle_slice_bytes(settings.steps)) {
        throw std::runtime_error(fmt::format("counter slice of tile {} does not match its plan", slice.getTile()));
      }
      put_counters(output.data() + base + slice.getFileOffset(), counters.data() + found->second * (plan.size() + 1),
                   plan.size() + 1);
    }
    base += size;
  }
  return output;
}

}  // namespace zuv::tools
