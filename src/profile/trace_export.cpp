// The trace viewers' documents of a profile, written as text straight to the
// sink: a tree of JSON values for millions of samples would cost far more
// than the samples themselves.
//
// What depends only on a step is worked out once per step of the model:
// its JSON description (the name, category and arguments of a trace event,
// or its frame), the stretches of its exchange activities, its exchange
// phase. A first walk over the samples counts each step's uses, finds the
// exchange phases' bounds and adds up how large the document can get, so a
// profile is refused before anything is written; the second walk writes
// each sample as its numbers and its step's description.
//
// Activities are placed as the viewer page places them: at the exchange
// phase's event start (the phase's last end less its scheduled event
// cycles) plus their own offsets, clamped to the sample's part of the
// phase's exchange window. Where sends, receives and a busy partner overlap
// they are cut into stretches of one kind each ("send and receive" where
// both run), so that they nest in their sample; stretches of no activity
// are left out.
#include "profile/trace_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <numeric>
#include <vector>

#include "common/dense_index.hpp"
#include "common/text.hpp"
#include "profile/profile_error.hpp"
#include "profile/timing.hpp"

namespace zuv::profile {
namespace {

using package::ExchangeActivityKind;
using package::ProfileStep;
using package::ProfileStepKind;

// Activity stretch kinds, in the order their frames follow the steps'.
enum Stretch : std::uint8_t { kSend, kReceive, kSendReceive, kPartnerBusy, kStretchKinds };
constexpr std::string_view kStretchNames[kStretchKinds] = {"send", "receive", "send and receive", "partner busy"};

// A stretch of one kind, in cycles from the phase's event start.
struct ActivityStretch {
  std::uint32_t from;
  std::uint32_t to;
  Stretch kind;
};

constexpr std::uint32_t kNoPhase = 0xFFFFFFFF;

// The bounds of one exchange phase on the axis.
struct PhaseBounds {
  std::uint64_t start = 0;  // the last sample start: every tile has arrived
  std::uint64_t end = 0;    // the last sample end
  std::uint32_t event_cycles = 0;
};

// A JSON string of any bytes: invalid UTF-8 becomes U+FFFD, control
// characters are escaped.
void append_text(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// `,"key":` and the number, where `member` is the first part.
void append_member(std::string& out, std::string_view member, std::uint64_t number) {
  out += member;
  append_number(out, number);
}

std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

std::string_view step_name(const ProfileStep& step) {
  return step.operation.empty() ? kind_name(step.kind) : step.operation.view();
}

// The stretches of a step's activities, in time order; none unless it is an
// exchange with activities.
std::vector<ActivityStretch> activity_stretches(const ProfileStep& step) {
  std::vector<ActivityStretch> out;
  if (step.kind != ProfileStepKind::Exchange || step.exchange_activities.empty()) return out;
  struct Edge {
    std::uint32_t at;
    std::uint8_t kind;
    std::int8_t delta;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * step.exchange_activities.size());
  for (const package::ProfileExchangeActivity& activity : step.exchange_activities) {
    const auto kind = static_cast<std::uint8_t>(activity.kind);
    if (kind > static_cast<std::uint8_t>(ExchangeActivityKind::PartnerBusy) || activity.start_cycle >= activity.end_cycle) {
      continue;
    }
    edges.push_back({activity.start_cycle, kind, +1});
    edges.push_back({activity.end_cycle, kind, -1});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  std::int64_t active[3] = {0, 0, 0};  // sends, receives, busy partners
  for (std::size_t i = 0; i < edges.size();) {
    const std::uint32_t at = edges[i].at;
    for (; i < edges.size() && edges[i].at == at; ++i) active[edges[i].kind] += edges[i].delta;
    if (i == edges.size()) break;
    Stretch kind = kStretchKinds;
    if (active[0] > 0 && active[1] > 0) {
      kind = kSendReceive;
    } else if (active[0] > 0) {
      kind = kSend;
    } else if (active[1] > 0) {
      kind = kReceive;
    } else if (active[2] > 0) {
      kind = kPartnerBusy;
    }
    if (kind == kStretchKinds) continue;
    if (!out.empty() && out.back().kind == kind && out.back().to == at) {
      out.back().to = edges[i].at;  // the same kind goes on past a boundary of another activity
    } else {
      out.push_back({at, edges[i].at, kind});
    }
  }
  return out;
}

// One step as the document describes it.
struct StepDescription {
  std::string text;  // chrome-trace: the event's name, category and arguments, closing the event
  std::uint32_t first_stretch = 0;
  std::uint32_t stretch_count = 0;
  std::uint32_t phase = kNoPhase;
};

std::string chrome_description(const ProfileStep& step) {
  std::string out = ",\"name\":";
  append_text(out, step_name(step));
  out += ",\"cat\":\"";
  out += kind_name(step.kind);
  out += "\",\"args\":{\"kernel\":";
  append_text(out, step.kernel);
  append_member(out, ",\"phase\":", step.phase);
  append_member(out, ",\"epoch\":", step.epoch);
  out += ",\"metadata\":[";
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"name\":";
    append_text(out, step.metadata[i].name);
    out += ",\"value\":";
    append_text(out, step.metadata[i].value);
    out += '}';
  }
  out += "]}}";
  return out;
}

// The document is written through one buffer of about this size.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

class Writer {
 public:
  explicit Writer(const std::function<void(std::string_view)>& sink) : sink_(sink) { buffer_.reserve(kPieceBytes + 4096); }
  std::string& out() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= kPieceBytes) flush();
  }
  void flush() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string buffer_;
};

// The samples of one tile as they are written, on the axis, in cycles.
struct Placed {
  std::uint64_t start;
  std::uint64_t end;
};

class Export {
 public:
  Export(const package::ProfileReport& report, const ExportOptions& options)
      : report_(report), options_(options), time_(report.clock_hz) {}

  ExportSummary run(const std::function<void(std::string_view)>& sink, Progress* progress);

 private:
  void describe_steps();
  void first_walk();
  void check_size() const;
  // Calls emit(sample, placed) for each sample of the tiles [first, last) of
  // order_, which share one physical tile, in order.
  template <class Emit>
  void walk_thread(std::size_t first, std::size_t last, Emit&& emit);
  // Calls emit(kind, start, end) for each stretch of the sample's activities
  // inside its placed window.
  template <class Emit>
  void stretches(const package::CycleSample& sample, const Placed& placed, Emit&& emit) const;
  void write_chrome(Writer& writer, ProgressStage& stage);
  void write_speedscope(Writer& writer, ProgressStage& stage);
  void time(std::string& out, std::uint64_t cycles) const { time_.append(out, time_.units(cycles)); }

  const package::ProfileReport& report_;
  const ExportOptions& options_;
  MicrosecondText time_;
  std::uint32_t origin_ = 0;
  std::vector<StepDescription> steps_;
  std::vector<ActivityStretch> stretches_;
  std::vector<PhaseBounds> phases_;
  std::vector<std::uint64_t> uses_;
  std::vector<std::size_t> order_;  // tile indices by physical tile, stably
  std::uint64_t latest_end_ = 0;
  ExportSummary summary_;
};

void Export::describe_steps() {
  DenseIndex<2> phase_numbers;  // (phase, epoch), numbers from the file
  steps_.resize(report_.steps.size());
  for (std::size_t s = 0; s < report_.steps.size(); ++s) {
    const ProfileStep& step = report_.steps[s];
    StepDescription& description = steps_[s];
    if (options_.format == ExportFormat::ChromeTrace) description.text = chrome_description(step);
    const std::vector<ActivityStretch> own = activity_stretches(step);
    description.first_stretch = static_cast<std::uint32_t>(stretches_.size());
    description.stretch_count = static_cast<std::uint32_t>(own.size());
    stretches_.insert(stretches_.end(), own.begin(), own.end());
    if (step.kind == ProfileStepKind::Exchange && step.exchange_event_cycles != 0) {
      description.phase = phase_numbers.insert({step.phase, step.epoch}).first;
    }
  }
  phases_.assign(phase_numbers.size(), PhaseBounds{});
}

void Export::first_walk() {
  uses_.assign(report_.steps.size(), 0);
  std::vector<bool> phase_seen(phases_.size(), false);
  for (const package::TileProfile& tile : report_.tiles) {
    summary_.samples += tile.samples.size();
    for (const package::CycleSample& sample : tile.samples) {
      ++uses_[sample.step];
      const NormalisedSample at = normalise(sample, origin_, 0);
      latest_end_ = std::max(latest_end_, at.end);
      const std::uint32_t phase = steps_[sample.step].phase;
      if (phase == kNoPhase || at.length == 0) continue;
      PhaseBounds& bounds = phases_[phase];
      if (!phase_seen[phase]) {
        phase_seen[phase] = true;
        bounds.start = at.offset;
        bounds.end = at.end;
      }
      bounds.start = std::max(bounds.start, at.offset);
      bounds.end = std::max(bounds.end, at.end);
      bounds.event_cycles = std::max(bounds.event_cycles, report_.steps[sample.step].exchange_event_cycles);
    }
  }
  order_.resize(report_.tiles.size());
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    return report_.tiles[a].physical_tile < report_.tiles[b].physical_tile;
  });
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (i == 0 || report_.tiles[order_[i]].physical_tile != report_.tiles[order_[i - 1]].physical_tile) {
      ++summary_.threads;
    }
  }
}

// What the document can take at most: per thread its header, per sample and
// per stretch its event with two times of the most digits any time has, and
// each use of a step its description. Times only grow shorter when samples
// are trimmed, so this bounds what is written.
void Export::check_size() const {
  const std::size_t time_digits = decimal_digits(time_.units(latest_end_)) + 1 + time_.decimals();
  const bool chrome = options_.format == ExportFormat::ChromeTrace;
  const std::uint64_t event = (chrome ? 70 : 60) + 2 * time_digits + 10;  // 10: the tile or frame number
  const std::uint64_t stretch = (chrome ? 80 : 60) + 2 * time_digits + 20;
  unsigned __int128 total = 4096 + options_.name.size() * 6 + summary_.threads * std::uint64_t{256};
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    const std::uint64_t use = event + steps_[s].text.size() + steps_[s].stretch_count * stretch;
    total += static_cast<unsigned __int128>(use) * uses_[s];
    // The frame table holds each step once, its texts escaped at most six bytes a byte.
    if (!chrome) total += 32 + 6 * (report_.steps[s].operation.size() + report_.steps[s].kernel.size());
  }
  std::uint64_t model = summary_.samples * sizeof(package::CycleSample);
  for (const ProfileStep& step : report_.steps) {
    model += sizeof(ProfileStep) + step.operation.size() + step.kernel.size() +
             step.exchange_activities.size() * sizeof(package::ProfileExchangeActivity);
    for (const package::ProfileMetadata& entry : step.metadata) {
      model += sizeof(package::ProfileMetadata) + entry.name.size() + entry.value.size();
    }
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(model) * kExportBytesPerModelByte + kExportBaseBytes;
  if (total > limit) {
    const auto shown = static_cast<std::uint64_t>(std::min<unsigned __int128>(total, ~std::uint64_t{0}));
    throw ProfileError(fmt::format(
        "the export could take {} bytes, more than {} times the {} bytes of the profile's samples and steps and "
        "64 MiB more: its samples repeat steps whose metadata or exchange activities are too long to be written "
        "out for each sample",
        shown, kExportBytesPerModelByte, model));
  }
}

template <class Emit>
void Export::walk_thread(std::size_t first, std::size_t last, Emit&& emit) {
  std::uint64_t cursor = 0;
  for (std::size_t t = first; t < last; ++t) {
    for (const package::CycleSample& sample : report_.tiles[order_[t]].samples) {
      const NormalisedSample at = normalise(sample, origin_, 0);
      Placed placed{at.start, at.start + at.length};
      if (placed.start < cursor) {
        ++summary_.trimmed_samples;
        placed.start = cursor;
        placed.end = std::max(placed.end, cursor);
      }
      cursor = placed.end;
      emit(sample, placed);
    }
  }
}

template <class Emit>
void Export::stretches(const package::CycleSample& sample, const Placed& placed, Emit&& emit) const {
  const StepDescription& step = steps_[sample.step];
  if (step.stretch_count == 0) return;
  // Without bounds (no scheduled event cycles, or no sample of the phase
  // that lasted) the sample is its own phase.
  std::int64_t window_start = static_cast<std::int64_t>(placed.start);
  std::int64_t window_end = static_cast<std::int64_t>(placed.end);
  std::int64_t event_start = window_start;
  if (step.phase != kNoPhase && phases_[step.phase].end != 0) {
    const PhaseBounds& bounds = phases_[step.phase];
    window_start = std::max(window_start, static_cast<std::int64_t>(bounds.start));
    window_end = std::min(window_end, static_cast<std::int64_t>(bounds.end));
    event_start = static_cast<std::int64_t>(bounds.end) - bounds.event_cycles;
  }
  if (window_end <= window_start) return;
  for (std::uint32_t i = 0; i < step.stretch_count; ++i) {
    const ActivityStretch& stretch = stretches_[step.first_stretch + i];
    const std::int64_t from = std::clamp<std::int64_t>(event_start + stretch.from, window_start, window_end);
    const std::int64_t to = std::clamp<std::int64_t>(event_start + stretch.to, window_start, window_end);
    if (to > from) emit(stretch.kind, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
  }
}

void Export::write_chrome(Writer& writer, ProgressStage& stage) {
  std::string& out = writer.out();
  out += "{\"traceEvents\":[\n";
  out += "{\"ph\":\"M\",\"pid\":1,\"tid\":0,\"ts\":0,\"name\":\"process_name\",\"args\":{\"name\":\"ZUV device\"}}";
  std::uint64_t done = 0;
  for (std::size_t first = 0; first < order_.size();) {
    const std::uint32_t tile = report_.tiles[order_[first]].physical_tile;
    std::size_t last = first + 1;
    while (last < order_.size() && report_.tiles[order_[last]].physical_tile == tile) ++last;
    std::string tid;
    append_number(tid, tile);
    fmt::format_to(std::back_inserter(out),
                   ",\n{{\"ph\":\"M\",\"pid\":1,\"tid\":{0},\"ts\":0,\"name\":\"thread_name\",\"args\":{{\"name\":"
                   "\"tile {0}\"}}}},\n{{\"ph\":\"M\",\"pid\":1,\"tid\":{0},\"ts\":0,\"name\":\"thread_sort_index\","
                   "\"args\":{{\"sort_index\":{0}}}}}",
                   tid);
    const auto event = [&](std::uint64_t start, std::uint64_t end) {
      const std::uint64_t from = time_.units(start);
      out += ",\n{\"ph\":\"X\",\"pid\":1,\"tid\":";
      out += tid;
      out += ",\"ts\":";
      time_.append(out, from);
      out += ",\"dur\":";
      time_.append(out, time_.units(end) - from);
      ++summary_.events;
    };
    walk_thread(first, last, [&](const package::CycleSample& sample, const Placed& placed) {
      event(placed.start, placed.end);
      out += steps_[sample.step].text;
      stretches(sample, placed, [&](Stretch kind, std::uint64_t start, std::uint64_t end) {
        event(start, end);
        out += ",\"name\":\"";
        out += kStretchNames[kind];
        out += "\",\"cat\":\"exchange activity\"}";
      });
      writer.maybe_flush();
      stage.update(++done);
    });
    first = last;
  }
  append_member(out, "\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"exporter\":\"zuv-cli\",\"clockHz\":",
                report_.clock_hz);
  append_member(out, ",\"cycleOrigin\":", origin_);
  append_member(out, ",\"tiles\":", summary_.threads);
  append_member(out, ",\"samples\":", summary_.samples);
  append_member(out, ",\"trimmedSamples\":", summary_.trimmed_samples);
  out += "}}\n";
}

void Export::write_speedscope(Writer& writer, ProgressStage& stage) {
  std::string& out = writer.out();
  out += "{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"exporter\":\"zuv-cli\",\"name\":";
  append_text(out, options_.name);
  out += ",\"activeProfileIndex\":0,\"shared\":{\"frames\":[";
  // Frame s is step s; the stretch kinds follow.
  for (std::size_t s = 0; s < report_.steps.size(); ++s) {
    const ProfileStep& step = report_.steps[s];
    out += s == 0 ? "\n{\"name\":" : ",\n{\"name\":";
    append_text(out, step_name(step));
    if (!step.kernel.empty()) {
      out += ",\"file\":";
      append_text(out, step.kernel);
    }
    out += '}';
    writer.maybe_flush();
  }
  for (std::size_t k = 0; k < kStretchKinds; ++k) {
    out += report_.steps.empty() && k == 0 ? "\n{\"name\":\"" : ",\n{\"name\":\"";
    out += kStretchNames[k];
    out += "\"}";
  }
  out += "]},\"profiles\":[";
  const std::uint64_t stretch_frames = report_.steps.size();
  std::uint64_t done = 0;
  bool first_profile = true;
  for (std::size_t first = 0; first < order_.size();) {
    const std::uint32_t tile = report_.tiles[order_[first]].physical_tile;
    std::size_t last = first + 1;
    while (last < order_.size() && report_.tiles[order_[last]].physical_tile == tile) ++last;
    out += first_profile ? "\n{\"type\":\"evented\",\"name\":\"tile " : ",\n{\"type\":\"evented\",\"name\":\"tile ";
    first_profile = false;
    append_number(out, tile);
    out += "\",\"unit\":\"microseconds\",\"startValue\":0,\"events\":[";
    bool first_event = true;
    std::uint64_t end_value = 0;
    const auto mark = [&](char type, std::uint64_t frame, std::uint64_t at) {
      out += first_event ? "\n{\"type\":\"" : ",\n{\"type\":\"";
      first_event = false;
      out += type;
      out += "\",\"frame\":";
      append_number(out, frame);
      out += ",\"at\":";
      time(out, at);
      out += '}';
    };
    walk_thread(first, last, [&](const package::CycleSample& sample, const Placed& placed) {
      mark('O', sample.step, placed.start);
      ++summary_.events;
      stretches(sample, placed, [&](Stretch kind, std::uint64_t start, std::uint64_t end) {
        mark('O', stretch_frames + kind, start);
        mark('C', stretch_frames + kind, end);
        ++summary_.events;
      });
      mark('C', sample.step, placed.end);
      end_value = placed.end;
      writer.maybe_flush();
      stage.update(++done);
    });
    out += "],\"endValue\":";
    time(out, end_value);
    out += '}';
    first = last;
  }
  out += "]}\n";
}

ExportSummary Export::run(const std::function<void(std::string_view)>& sink, Progress* progress) {
  if (report_.clock_hz == 0) {
    throw ProfileError(
        "the profile has no clock frequency (clock 0 Hz), so its cycles cannot be put on a trace's time axis");
  }
  origin_ = cycle_origin(report_);
  describe_steps();
  first_walk();
  check_size();
  Writer writer(sink);
  ProgressStage stage(progress, "exporting", ProgressUnit::Samples, summary_.samples);
  if (options_.format == ExportFormat::ChromeTrace) {
    write_chrome(writer, stage);
  } else {
    write_speedscope(writer, stage);
  }
  writer.flush();
  return summary_;
}

}  // namespace

std::string_view to_string(ExportFormat format) {
  return format == ExportFormat::ChromeTrace ? "chrome-trace" : "speedscope";
}

ExportFormat parse_export_format(std::string_view text) {
  if (text == "chrome-trace") return ExportFormat::ChromeTrace;
  if (text == "speedscope") return ExportFormat::Speedscope;
  throw ParseError("expected chrome-trace or speedscope");
}

MicrosecondText::MicrosecondText(std::uint64_t clock_hz) : clock_hz_(clock_hz) {
  // The fewest decimals at which a cycle is at least one unit of the last.
  while (scale_ < clock_hz_) {
    scale_ *= 10;
    divisor_ *= 10;
    ++decimals_;
  }
}

std::uint64_t MicrosecondText::units(std::uint64_t cycles) const {
  // Under 10 units a cycle once there are decimals, and at most 10^6 without
  // them, so any count of cycles on the axis (< 2^33) fits. A division of
  // 128-bit numbers per time would cost more than the rest of an event, so
  // the quotient is estimated in floating point (off by one at most for
  // these magnitudes) and put right with exact products.
  const unsigned __int128 numerator = static_cast<unsigned __int128>(cycles) * scale_;
  auto quotient = static_cast<std::uint64_t>(static_cast<double>(numerator) / static_cast<double>(clock_hz_));
  while (quotient > 0 && static_cast<unsigned __int128>(quotient) * clock_hz_ > numerator) --quotient;
  while (static_cast<unsigned __int128>(quotient + 1) * clock_hz_ <= numerator) ++quotient;
  return quotient;
}

void MicrosecondText::append(std::string& out, std::uint64_t units) const {
  append_number(out, units / divisor_);
  std::uint64_t fraction = units % divisor_;
  if (fraction == 0) return;
  unsigned digits = decimals_;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  char text[20];
  char* end = std::to_chars(text, text + sizeof text, fraction).ptr;
  out += '.';
  out.append(digits - static_cast<unsigned>(end - text), '0');
  out.append(text, end);
}

ExportSummary export_profile(const package::ProfileReport& report, const ExportOptions& options,
                             const std::function<void(std::string_view)>& sink, Progress* progress) {
  return Export(report, options).run(sink, progress);
}

}  // namespace zuv::profile
