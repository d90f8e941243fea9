// model_counters: the timing model of profile_model.hpp, run as a small
// event simulation over the plans.
//
// Every tile runs on by itself until it waits at an exchange step; the
// waiting tiles sit in a map keyed by (epoch, phase), and the group with the
// smallest key is released next. Each release moves every tile in it at
// least one step on, so a run takes at most as many releases as there are
// exchange steps, whatever order the plans put their exchanges in. The
// map holds at most one entry per tile.
//
// Randomness is a hash of (seed, what is drawn, tile, step), never a
// generator's state, so a tile's timing does not depend on the order the
// simulation visits tiles in. The model reads only the plans: it does not
// check them (that is validation's job) and does not look at the exchange
// activities, which describe traffic inside a step, not its length.
#include "sim/profile_model.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace zuv::sim {
namespace {

using package::ProfileStep;
using package::ProfileStepKind;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
// The longest a step other than an exchange may take: its two 32-bit
// readings still differ by exactly its length.
constexpr std::uint64_t kLongestStep = 0xFFFFFFFF;

constexpr std::uint64_t kEntrySkews = 384;
constexpr std::uint64_t kSlowdownBasisPoints = 300;  // up to 3%
constexpr std::uint64_t kJitterBasisPoints = 600;    // up to 6%
constexpr std::uint64_t kSynchronizationCycles = 24;
constexpr std::uint64_t kSynchronizationJitter = 16;
constexpr std::uint64_t kIdleCycles = 64;
constexpr std::uint64_t kIdleJitter = 32;
constexpr std::uint64_t kExchangeOverrun = 24;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// splitmix64's finaliser: every input bit moves every output bit.
std::uint64_t mix(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

enum class Draw : std::uint64_t { EntrySkew = 1, Slowdown = 2, StepJitter = 3 };

// A value in [0, bound) that depends only on its arguments.
std::uint64_t draw(std::uint64_t seed, Draw what, std::uint32_t tile, std::uint64_t step, std::uint64_t bound) {
  const std::uint64_t hash = mix(mix(mix(mix(seed) ^ static_cast<std::uint64_t>(what)) ^ tile) ^ step);
  return hash % bound;
}

// A plain decimal number (digits only), saturating.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = add_saturating(multiply_saturating(value, 10), static_cast<std::uint64_t>(c - '0'));
  }
  return value;
}

// The element count of an extent such as "1x14x14x64", saturating.
std::optional<std::uint64_t> extent(std::string_view text) {
  std::uint64_t product = 1;
  for (;;) {
    const std::size_t cross = text.find('x');
    const std::optional<std::uint64_t> size = decimal(text.substr(0, cross));
    if (!size) return std::nullopt;
    product = multiply_saturating(product, *size);
    if (cross == std::string_view::npos) return product;
    text.remove_prefix(cross + 1);
  }
}

// The first entry called `name` whose value parses.
template <class Parse>
std::optional<std::uint64_t> metadata_value(const ProfileStep& step, std::string_view name, Parse parse) {
  for (const package::ProfileMetadata& entry : step.metadata) {
    if (entry.name.view() != name) continue;
    if (const std::optional<std::uint64_t> value = parse(entry.value.view())) return value;
  }
  return std::nullopt;
}

// What a compute step asks for before slowdown and jitter.
std::uint64_t nominal_compute_cycles(const ProfileStep& step) {
  const std::optional<std::uint64_t> m = metadata_value(step, "m", decimal);
  const std::optional<std::uint64_t> n = metadata_value(step, "n", decimal);
  const std::optional<std::uint64_t> k = metadata_value(step, "k", decimal);
  std::uint64_t work = 256;
  if (m || n || k) {
    work = multiply_saturating(multiply_saturating(m.value_or(1), n.value_or(1)), k.value_or(1));
  } else {
    const std::optional<std::uint64_t> shape = metadata_value(step, "shape", extent);
    const std::optional<std::uint64_t> filter = metadata_value(step, "filter", extent);
    if (shape || filter) work = multiply_saturating(shape.value_or(1), filter.value_or(1));
  }
  const std::uint64_t invocations = metadata_value(step, "invocations", decimal).value_or(1);
  return std::min(multiply_saturating(64 + work / 256, invocations), kLongestStep);
}

// nominal × (1 + slowdown) × (1 + jitter), rounded down; the factors are in
// basis points. nominal is at most 2^32 - 1 and the factors below 2^14 each,
// so the product fits.
std::uint64_t stretch(std::uint64_t nominal, std::uint64_t slowdown, std::uint64_t jitter) {
  const std::uint64_t stretched = nominal * (10'000 + slowdown) * (10'000 + jitter) / 100'000'000;
  return std::min(stretched, kLongestStep);
}

class Run {
 public:
  Run(const std::vector<package::TileProfilePlan>& plans, const CounterModel& model) : model_(model) {
    tiles_.reserve(plans.size());
    readings_.resize(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const std::uint32_t physical = plans[i].physical_tile;
      tiles_.push_back({&plans[i].steps, physical,
                        draw(model.seed, Draw::Slowdown, physical, 0, kSlowdownBasisPoints + 1),
                        draw(model.seed, Draw::EntrySkew, physical, 0, kEntrySkews), 0});
      readings_[i].reserve(plans[i].steps.size() + 1);
      readings_[i].push_back(reading(tiles_[i].clock));
    }
  }

  std::vector<std::vector<std::uint32_t>> finish() && {
    for (std::size_t i = 0; i < tiles_.size(); ++i) advance(i);
    while (!waiting_.empty()) {
      const auto group = waiting_.extract(waiting_.begin());
      release(group.mapped());
    }
    return std::move(readings_);
  }

 private:
  struct Tile {
    const std::vector<package::SharedStep>* steps;
    std::uint32_t physical;
    std::uint64_t slowdown;  // basis points
    std::uint64_t clock;     // cycles since the run started
    std::size_t next;        // the step it is at
  };
  using GroupKey = std::pair<std::uint32_t, std::uint32_t>;  // (epoch, phase)

  std::uint32_t reading(std::uint64_t clock) const { return static_cast<std::uint32_t>(model_.counter_start + clock); }

  std::uint64_t jitter(const Tile& tile, std::uint64_t bound) const {
    return draw(model_.seed, Draw::StepJitter, tile.physical, tile.next, bound);
  }

  std::uint64_t cycles(const Tile& tile, const ProfileStep& step) const {
    switch (step.kind) {
      case ProfileStepKind::Compute:
        return stretch(nominal_compute_cycles(step), tile.slowdown, jitter(tile, kJitterBasisPoints + 1));
      case ProfileStepKind::Idle: {
        const std::uint64_t idle = metadata_value(step, "cycles", decimal).value_or(kIdleCycles);
        return std::min(add_saturating(idle, jitter(tile, kIdleJitter)), kLongestStep);
      }
      case ProfileStepKind::Synchronization:
      case ProfileStepKind::Exchange:  // never here: exchanges wait in release
        break;
    }
    // A kind this model does not know costs what a synchronization does.
    return kSynchronizationCycles + jitter(tile, kSynchronizationJitter);
  }

  void take_step(std::size_t index, std::uint64_t clock) {
    Tile& tile = tiles_[index];
    tile.clock = clock;
    readings_[index].push_back(reading(clock));
    ++tile.next;
  }

  // Runs the tile up to its next exchange, where it waits, or its end.
  void advance(std::size_t index) {
    const Tile& tile = tiles_[index];
    while (tile.next < tile.steps->size()) {
      const ProfileStep& step = *(*tile.steps)[tile.next];
      if (step.kind == ProfileStepKind::Exchange) {
        waiting_[GroupKey{step.epoch, step.phase}].push_back(index);
        return;
      }
      take_step(index, add_saturating(tile.clock, cycles(tile, step)));
    }
  }

  void release(const std::vector<std::size_t>& group) {
    std::uint64_t last_arrival = 0;
    std::uint64_t event_cycles = 0;
    for (const std::size_t index : group) {
      const Tile& tile = tiles_[index];
      last_arrival = std::max(last_arrival, tile.clock);
      event_cycles = std::max<std::uint64_t>(event_cycles, (*tile.steps)[tile.next]->exchange_event_cycles);
    }
    const std::uint64_t end = add_saturating(last_arrival, event_cycles);
    for (const std::size_t index : group) {
      take_step(index, add_saturating(end, jitter(tiles_[index], kExchangeOverrun)));
      advance(index);
    }
  }

  CounterModel model_;
  std::vector<Tile> tiles_;
  std::vector<std::vector<std::uint32_t>> readings_;
  std::map<GroupKey, std::vector<std::size_t>> waiting_;
};

}  // namespace

std::vector<std::vector<std::uint32_t>> model_counters(const std::vector<package::TileProfilePlan>& plans,
                                                       const CounterModel& model) {
  return Run(plans, model).finish();
}

}  // namespace zuv::sim
