// The profile document of the HTML report and its place in the viewer page.
//
// Samples repeat a few steps on every tile and every iteration, and the
// model holds each of them once, so each step of the model is described
// once: the first sample that names it interns its texts, metadata list,
// step key and activity list, and every later sample of the same step costs
// an index and four numbers.
// The tables' hashes are keyed per render (common/keyed_hash.hpp), so texts
// and lists chosen to collide cost what any others cost.
//
// The document is written directly rather than built as a JSON tree, which
// for a million samples would be four million small objects. Only the texts
// go through the JSON library, once each. Its samples come last, so the
// tables are built in a first walk over the samples and the second walk
// writes the samples out piece by piece: a page of any size passes through
// one megabyte of memory.
#include "cli/profile_render.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "common/list_index.hpp"
#include "profile/timing.hpp"

namespace zuv::cli {

extern const std::string_view kViewerTemplate;

namespace {

constexpr std::string_view kPlaceholder = "__PROFILE_JSON__";

// The decimal digits of `value` at `at` (at most 10); returns their end.
char* put_decimal(char* at, std::uint32_t value) {
  return std::to_chars(at, at + 10, value).ptr;
}

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// The lists as a JSON array: each list an array of its numbers, or with
// `width`, an array of arrays of `width` numbers each.
void append_lists(std::string& out, const ListIndex& table, std::size_t width) {
  out += '[';
  for (std::uint32_t l = 0; l < table.size(); ++l) {
    const std::span<const std::uint32_t> list = table.list(l);
    if (l != 0) out += ',';
    const bool grouped = width != 0 && !list.empty();
    out += grouped ? "[[" : "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += (width != 0 && i % width == 0) ? "],[" : ",";
      append_number(out, list[i]);
    }
    out += grouped ? "]]" : "]";
  }
  out += ']';
}

// A JSON string whose "<", ">" and "&" are escaped, so that no text can end
// or disturb the script element the document stands in.
void append_text(std::string& out, std::string_view text) {
  const std::string json = nlohmann::json(text).dump();
  for (const char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::uint32_t intern_string(StringTable& strings, StringIndex& index, std::string_view text) {
  return index
      .insert(text,
              [&](std::string_view added) {
                strings.push_back(added);
                return added;
              })
      .first;
}

namespace {

// What the document says of one step of the model: its step id and the id
// of its activity list.
struct Ids {
  std::uint32_t step;
  std::uint32_t activities;
};

constexpr std::uint32_t kUndescribed = 0xFFFFFFFF;

// The four tables of one profile, built by walking every sample once: the
// first sample of each step of the model describes it, so the ids follow
// the order in which the samples first meet them.
class Tables {
 public:
  explicit Tables(const package::ProfileReport& report)
      : ids_(report.steps.size(), Ids{kUndescribed, kUndescribed}), places_(kPlaceSlots) {
    // At most one set and one step key per step of the model.
    metadata_sets_.reserve(report.steps.size());
    steps_.reserve(report.steps.size());
    for (const package::TileProfile& tile : report.tiles) {
      sample_count_ += tile.samples.size();
      for (const package::CycleSample& sample : tile.samples) {
        if (ids_[sample.step].step == kUndescribed) describe(sample.step, report.step(sample));
      }
    }
  }

  const Ids& ids(const package::CycleSample& sample) const { return ids_[sample.step]; }
  std::size_t sample_count() const { return sample_count_; }

  // Everything of the document before the tiles' samples: the tables, the
  // counts and the "tiles" key.
  void append_head(std::string& out, const package::ProfileReport& report) const {
    out += "{\"activitySets\":";
    append_lists(out, activity_sets_, 3);
    out += ",\"clockHz\":";
    append_number(out, report.clock_hz);
    // The metadata sets, flattened: each set is [start in the flat array, pairs].
    out += ",\"metadata\":[";
    std::string ranges = "[";
    std::size_t flat = 0;
    for (std::uint32_t m = 0; m < metadata_sets_.size(); ++m) {
      const std::span<const std::uint32_t> set = metadata_sets_.list(m);
      if (ranges.size() > 1) ranges += ',';
      fmt::format_to(std::back_inserter(ranges), "[{},{}]", flat, set.size() / 2);
      for (const std::uint32_t id : set) {
        if (flat++ != 0) out += ',';
        append_number(out, id);
      }
    }
    ranges += ']';
    out += "],\"metadataSets\":";
    out += ranges;
    out += ",\"sampleCount\":";
    append_number(out, sample_count_);
    out += ",\"steps\":";
    append_lists(out, steps_, 0);
    out += ",\"strings\":[";
    for (std::size_t i = 0; i < strings_.size(); ++i) {
      if (i != 0) out += ',';
      append_text(out, strings_[i]);
    }
    out += "],\"tileCount\":";
    append_number(out, report.tiles.size());
    out += ",\"tiles\":";
  }

 private:
  void describe(std::uint32_t id, const package::ProfileStep& step) {
    std::vector<std::uint32_t>& pairs = scratch_;
    pairs.clear();
    for (const package::ProfileMetadata& entry : step.metadata) {
      pairs.push_back(text(entry.name));
      pairs.push_back(text(entry.value));
    }
    const std::uint32_t metadata = metadata_sets_.insert(pairs).first;
    const std::uint32_t operation = text(step.operation);
    const std::uint32_t kernel = text(step.kernel);
    Ids& ids = ids_[id];
    const std::uint32_t key[] = {step.phase, step.epoch, operation, kernel, metadata,
                                 static_cast<std::uint32_t>(step.kind), step.exchange_event_cycles};
    ids.step = steps_.insert(key).first;
    std::vector<std::uint32_t>& activities = scratch_;
    activities.clear();
    for (const package::ProfileExchangeActivity& activity : step.exchange_activities) {
      activities.insert(activities.end(),
                        {static_cast<std::uint32_t>(activity.kind), activity.start_cycle, activity.end_cycle});
    }
    ids.activities = activity_sets_.insert(activities).first;
  }

  // The id of a text of the model. Steps share the bytes of equal texts, so
  // a text is first looked for by where its bytes lie, in a small cache
  // that forgets freely; only a text not found there is hashed.
  std::uint32_t text(std::string_view text) {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    Place& place = places_[(at * 0x9E3779B97F4A7C15u) >> (64 - kPlaceBits)];
    if (place.id != kUndescribed && place.data == text.data() && place.size == text.size()) return place.id;
    place = {text.data(), text.size(), intern_string(strings_, string_index_, text)};
    return place.id;
  }

  struct Place {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t id = kUndescribed;
  };
  // Where a step key holds its metadata set.
  static constexpr std::size_t kMetadataWord = 4;
  static constexpr unsigned kPlaceBits = 12;
  static constexpr std::size_t kPlaceSlots = std::size_t{1} << kPlaceBits;

  StringTable strings_;
  StringIndex string_index_;
  ListIndex metadata_sets_;
  ListIndex steps_{kMetadataWord};  // led by the metadata set
  ListIndex activity_sets_;
  std::vector<Ids> ids_;  // by step of the model
  std::vector<std::uint32_t> scratch_;  // the lists of the step being described
  std::vector<Place> places_;
  std::size_t sample_count_ = 0;
};

// Text handed to the sink in pieces of about this size, so that the samples
// of a large profile never sit in memory as one text.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The document: the tables first, then the samples of every tile, written
// into `out` and handed to `sink` whenever `out` has grown to a piece.
void write_document(const package::ProfileReport& report, const Tables& tables, std::string& out, const Sink& sink,
                    Progress* progress) {
  const std::uint32_t origin = profile::cycle_origin(report);
  ProgressStage stage(progress, "writing", ProgressUnit::Samples, tables.sample_count());
  std::uint64_t written = 0;  // samples of the tiles before this one
  tables.append_head(out, report);
  out += '[';
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const package::TileProfile& tile = report.tiles[t];
    if (t != 0) out += ',';
    out += "{\"physicalTile\":";
    append_number(out, tile.physical_tile);
    out += ",\"samples\":[";
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const package::CycleSample& sample = tile.samples[s];
      const Ids& ids = tables.ids(sample);
      // [step, offset, duration, activities], written in one go.
      char text[2 + 4 * 11];
      char* at = text;
      if (s != 0) *at++ = ',';
      *at++ = '[';
      at = put_decimal(at, ids.step);
      *at++ = ',';
      at = put_decimal(at, sample.start_cycle - origin);
      *at++ = ',';
      at = put_decimal(at, sample.end_cycle - sample.start_cycle);
      *at++ = ',';
      at = put_decimal(at, ids.activities);
      *at++ = ']';
      out.append(text, static_cast<std::size_t>(at - text));
      if (out.size() >= kPieceBytes) {
        sink(out);
        out.clear();
        stage.update(written + s + 1);
      }
    }
    written += tile.samples.size();
    out += "]}";
  }
  out += "]}";
}

std::string collect(const std::function<void(const Sink&)>& write) {
  std::string text;
  write([&](std::string_view piece) { text += piece; });
  return text;
}

}  // namespace

void write_profile_document(const package::ProfileReport& report, const Sink& sink, Progress* progress) {
  Tables tables(report);
  std::string out;
  write_document(report, tables, out, sink, progress);
  sink(out);
}

void write_profile_html(const package::ProfileReport& report, const Sink& sink, Progress* progress) {
  const std::size_t at = kViewerTemplate.find(kPlaceholder);
  if (at == std::string_view::npos) throw std::logic_error("the viewer page has no placeholder");
  Tables tables(report);
  std::string out(kViewerTemplate.substr(0, at));
  out.reserve(kPieceBytes + 64);
  write_document(report, tables, out, sink, progress);
  out += kViewerTemplate.substr(at + kPlaceholder.size());
  sink(out);
}

std::string profile_document(const package::ProfileReport& report) {
  return collect([&](const Sink& sink) { write_profile_document(report, sink); });
}

std::string render_profile_html(const package::ProfileReport& report) {
  return collect([&](const Sink& sink) { write_profile_html(report, sink); });
}

}  // namespace zuv::cli
