// The profile document of the HTML report and its place in the viewer page.
//
// Samples repeat a few steps on every tile and every iteration, so each
// distinct step object is described once: the first sample that carries it
// interns its texts, metadata list, step key and activity list, and every
// later sample of the same step costs a lookup by address and four numbers.
// The tables' hashes are keyed per render (common/keyed_hash.hpp), so texts
// and lists chosen to collide cost what any others cost.
//
// The document is written directly rather than built as a JSON tree, which
// for a million samples would be four million small objects. Only the texts
// go through the JSON library, once each.
#include "cli/profile_render.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "profile/timing.hpp"

namespace zuv::cli {

extern const std::string_view kViewerTemplate;

namespace {

constexpr std::string_view kPlaceholder = "__PROFILE_JSON__";

// A table of lists of numbers, each list once, in the order first met.
class ListTable {
 public:
  std::uint32_t intern(std::vector<std::uint32_t> list) {
    const auto [found, added] = index_.try_emplace(std::move(list), static_cast<std::uint32_t>(lists_.size()));
    if (added) lists_.push_back(&found->first);
    return found->second;
  }
  const std::vector<const std::vector<std::uint32_t>*>& lists() const { return lists_; }

 private:
  struct Hash {
    KeyedHash keyed;
    std::size_t operator()(const std::vector<std::uint32_t>& list) const noexcept { return keyed(std::span(list)); }
  };
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, Hash> index_;
  std::vector<const std::vector<std::uint32_t>*> lists_;  // into the index's keys, which never move
};

struct Ids {
  std::uint32_t step;
  std::uint32_t activities;
};

// The decimal digits of `value` at `at` (at most 10); returns their end.
char* put_decimal(char* at, std::uint32_t value) {
  char reversed[10];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = reversed[--count];
  return at;
}

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// The lists as a JSON array: each list an array of its numbers, or with
// `width`, an array of arrays of `width` numbers each.
void append_lists(std::string& out, const ListTable& table, std::size_t width) {
  out += '[';
  for (std::size_t l = 0; l < table.lists().size(); ++l) {
    const std::vector<std::uint32_t>& list = *table.lists()[l];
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
  const auto [found, added] = index.try_emplace(text, static_cast<std::uint32_t>(strings.size()));
  if (added) strings.push_back(text);
  return found->second;
}

namespace {

void append_profile_document(std::string& out, const package::ProfileReport& report) {
  StringTable strings;
  StringIndex string_index;
  ListTable metadata_sets;
  ListTable steps;
  ListTable activity_sets;
  // Per step object; addresses are the program's own, not the file's.
  std::unordered_map<const package::ProfileStep*, Ids> described;
  const std::uint32_t origin = profile::cycle_origin(report);

  std::size_t sample_count = 0;
  for (const package::TileProfile& tile : report.tiles) sample_count += tile.samples.size();
  std::string samples;
  samples.reserve(sample_count * 24 + report.tiles.size() * 32);

  samples += '[';
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const package::TileProfile& tile = report.tiles[t];
    if (t != 0) samples += ',';
    samples += "{\"physicalTile\":";
    append_number(samples, tile.physical_tile);
    samples += ",\"samples\":[";
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const package::CycleSample& sample = tile.samples[s];
      const package::ProfileStep& step = *sample.step;
      auto [known, added] = described.try_emplace(&step, Ids{});
      if (added) {
        std::vector<std::uint32_t> pairs;
        pairs.reserve(step.metadata.size() * 2);
        for (const package::ProfileMetadata& entry : step.metadata) {
          pairs.push_back(intern_string(strings, string_index, entry.name));
          pairs.push_back(intern_string(strings, string_index, entry.value));
        }
        const std::uint32_t metadata = metadata_sets.intern(std::move(pairs));
        const std::uint32_t operation = intern_string(strings, string_index, step.operation);
        const std::uint32_t kernel = intern_string(strings, string_index, step.kernel);
        known->second.step = steps.intern({step.phase, step.epoch, operation, kernel, metadata,
                                           static_cast<std::uint32_t>(step.kind), step.exchange_event_cycles});
        std::vector<std::uint32_t> activities;
        activities.reserve(step.exchange_activities.size() * 3);
        for (const package::ProfileExchangeActivity& activity : step.exchange_activities) {
          activities.insert(activities.end(),
                            {static_cast<std::uint32_t>(activity.kind), activity.start_cycle, activity.end_cycle});
        }
        known->second.activities = activity_sets.intern(std::move(activities));
      }
      // [step, offset, duration, activities], written in one go.
      char text[2 + 4 * 11];
      char* at = text;
      if (s != 0) *at++ = ',';
      *at++ = '[';
      at = put_decimal(at, known->second.step);
      *at++ = ',';
      at = put_decimal(at, sample.start_cycle - origin);
      *at++ = ',';
      at = put_decimal(at, sample.end_cycle - sample.start_cycle);
      *at++ = ',';
      at = put_decimal(at, known->second.activities);
      *at++ = ']';
      samples.append(text, at);
    }
    samples += "]}";
  }
  samples += ']';

  out.reserve(out.size() + samples.size() + 4096);
  out += "{\"activitySets\":";
  append_lists(out, activity_sets, 3);
  out += ",\"clockHz\":";
  append_number(out, report.clock_hz);
  // The metadata sets, flattened: each set is [start in the flat array, pairs].
  out += ",\"metadata\":[";
  std::string ranges = "[";
  std::size_t flat = 0;
  for (const std::vector<std::uint32_t>* set : metadata_sets.lists()) {
    if (ranges.size() > 1) ranges += ',';
    fmt::format_to(std::back_inserter(ranges), "[{},{}]", flat, set->size() / 2);
    for (const std::uint32_t id : *set) {
      if (flat++ != 0) out += ',';
      append_number(out, id);
    }
  }
  ranges += ']';
  out += "],\"metadataSets\":";
  out += ranges;
  out += ",\"sampleCount\":";
  append_number(out, sample_count);
  out += ",\"steps\":";
  append_lists(out, steps, 0);
  out += ",\"strings\":[";
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i != 0) out += ',';
    append_text(out, strings[i]);
  }
  out += "],\"tileCount\":";
  append_number(out, report.tiles.size());
  out += ",\"tiles\":";
  out += samples;
  out += '}';
}

}  // namespace

std::string profile_document(const package::ProfileReport& report) {
  std::string document;
  append_profile_document(document, report);
  return document;
}

std::string render_profile_html(const package::ProfileReport& report) {
  const std::size_t at = kViewerTemplate.find(kPlaceholder);
  if (at == std::string_view::npos) throw std::logic_error("the viewer page has no placeholder");
  std::string page(kViewerTemplate.substr(0, at));
  append_profile_document(page, report);
  page += kViewerTemplate.substr(at + kPlaceholder.size());
  return page;
}

}  // namespace zuv::cli
