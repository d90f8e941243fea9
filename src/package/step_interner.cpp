/*
 * Turns the steps of a profile into numbers from the bottom up: texts first, then lists, then a
 * key that refers to both, so a part must be numbered before a key can use it. Each index tells
 * whether the content was new, and only new content is charged and stored. Numbers double as
 * positions in texts_ and steps_, so those vectors must grow in step with their index. The
 * overload that takes a whole ProfileStep splits it into parts and ends in the one that takes a
 * Key.
 */
#include "package/step_interner.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

// What a new text costs beyond its bytes: the shared string and its entry
// in the index.
constexpr std::uint64_t kTextOverheadBytes = 96;
// What a new list costs beyond its numbers: where it ends and its slots in
// the index.
constexpr std::uint64_t kListOverheadBytes = 32;

constexpr std::size_t kKeyWords = 9;

// Every field of Key has to appear here: two steps that differ only in a field left out would get
// the same number. The order matters too, since kMetadataWord names a position in it.
constexpr std::array<std::uint32_t, kKeyWords> words_of(const StepInterner::Key& key) {
  return {key.local_index, key.phase,  key.epoch,    key.kind,      key.exchange_event_cycles,
          key.operation,   key.kernel, key.metadata, key.activities};
}

}  // namespace

StepInterner::StepInterner(ModelBudget* budget) : budget_(budget) {
  static_assert(words_of(Key{.metadata = 1})[kMetadataWord] == 1);
  // Number 0 of each list table is the empty list, which most steps have.
  metadata(std::span<const MetadataEntry>());
  activities(std::span<const Activity>());
}

template <class Check>
std::uint32_t StepInterner::text(std::string_view text, Check&& check) {
  return text_index_
      .insert(text,
              [&](std::string_view added) {
                // Checked and charged before it is stored, so a throw from either leaves texts_
                // without the new text.
                check(added);
                charge(1, added.size() + kTextOverheadBytes);
                return texts_.emplace_back(added).view();
              })
      .first;
}

std::uint32_t StepInterner::text(std::string_view text) {
  return this->text(text, [](std::string_view) {});
}

std::uint32_t StepInterner::checked_text(std::string_view text) {
  return this->text(text, [](std::string_view added) {
    if (const auto error = find_utf8_error(added)) throw PackageError::utf8(*error);
  });
}

std::uint32_t StepInterner::list(ListIndex& index, std::span<const std::uint32_t> words) {
  const auto [id, added] = index.insert(words);
  // Two metadata entries, for example, are four words: 16 bytes plus 32 of overhead.
  if (added) charge(1, words.size() * sizeof(std::uint32_t) + kListOverheadBytes);
  return id;
}

std::uint32_t StepInterner::metadata(std::span<const MetadataEntry> entries) {
  // The entries are read as one flat run of words, name then value, which works only if the struct
  // has no padding.
  static_assert(sizeof(MetadataEntry) == 2 * sizeof(std::uint32_t));
  return list(metadata_, {reinterpret_cast<const std::uint32_t*>(entries.data()), entries.size() * 2});
}

std::uint32_t StepInterner::activities(std::span<const Activity> activities) {
  static_assert(sizeof(Activity) == 3 * sizeof(std::uint32_t));
  return list(activities_, {reinterpret_cast<const std::uint32_t*>(activities.data()), activities.size() * 3});
}

std::uint32_t StepInterner::step(const Key& key) {
  const auto words = words_of(key);
  const auto [id, added] = step_index_.insert(words);
  if (!added) return id;
  // Both lists come back as flat words, two to a metadata entry and three to an activity, hence
  // the divisions and strides below.
  const std::span<const std::uint32_t> metadata = metadata_.list(key.metadata);
  const std::span<const std::uint32_t> activities = activities_.list(key.activities);
  charge(1, sizeof(ProfileStep) + kListOverheadBytes + metadata.size() / 2 * sizeof(ProfileMetadata) +
                activities.size() / 3 * sizeof(ProfileExchangeActivity));
  ProfileStep step;
  step.local_index = key.local_index;
  step.phase = key.phase;
  step.epoch = key.epoch;
  // Text numbers are used as positions without a range check, so a key may only hold numbers this
  // interner gave out.
  step.operation = texts_[key.operation];
  step.kind = static_cast<ProfileStepKind>(key.kind);
  step.kernel = texts_[key.kernel];
  step.metadata.reserve(metadata.size() / 2);
  for (std::size_t i = 0; i < metadata.size(); i += 2) {
    step.metadata.push_back({texts_[metadata[i]], texts_[metadata[i + 1]]});
  }
  step.exchange_activities.reserve(activities.size() / 3);
  for (std::size_t i = 0; i < activities.size(); i += 3) {
    step.exchange_activities.push_back(
        {static_cast<ExchangeActivityKind>(activities[i]), activities[i + 1], activities[i + 2]});
  }
  step.exchange_event_cycles = key.exchange_event_cycles;
  // The new step has to land at position id, because step_at looks it up there.
  steps_.push_back(std::move(step));
  return id;
}

std::uint32_t StepInterner::step(const ProfileStep& step) {
  std::vector<MetadataEntry> entries;
  entries.reserve(step.metadata.size());
  for (const ProfileMetadata& entry : step.metadata) entries.push_back({text(entry.name), text(entry.value)});
  std::vector<Activity> activities;
  activities.reserve(step.exchange_activities.size());
  for (const ProfileExchangeActivity& activity : step.exchange_activities) {
    activities.push_back({static_cast<std::uint32_t>(activity.kind), activity.start_cycle, activity.end_cycle});
  }
  Key key;
  key.local_index = step.local_index;
  key.phase = step.phase;
  key.epoch = step.epoch;
  key.kind = static_cast<std::uint32_t>(step.kind);
  key.exchange_event_cycles = step.exchange_event_cycles;
  key.operation = text(step.operation);
  key.kernel = text(step.kernel);
  key.metadata = this->metadata(entries);
  // The local vector hides the method of the same name, hence this->.
  key.activities = this->activities(activities);
  return this->step(key);
}

}  // namespace zuv::package
