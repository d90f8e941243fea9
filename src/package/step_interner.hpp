// The distinct steps of a profile, found by content.
//
// A step is made of texts and two lists, and equal ones are common at every
// level: one kernel name in thousands of steps, one metadata list in every
// iteration of a layer. So texts, metadata lists and activity lists are each
// numbered once by content, and a step is known by a key of nine numbers
// (its scalar fields and the numbers of its parts). Telling a step from all
// those before it then costs one lookup of nine numbers, however long its
// texts and lists are; each part costs its length once, when it is first
// numbered. The model's ProfileStep is made once per distinct key.
//
// Every table is keyed by contents that come from a file, so every hash is
// keyed per interner (common/keyed_hash.hpp). Memory is charged to the
// reader's ModelBudget as new contents arrive, never for a repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/list_index.hpp"
#include "common/text_index.hpp"
#include "package/model_budget.hpp"
#include "package/profile_step.hpp"

namespace zuv::package {

class StepInterner {
 public:
  // A metadata entry as two text numbers, an activity as its kind's number
  // and its two cycles.
  struct MetadataEntry {
    std::uint32_t name;
    std::uint32_t value;
  };
  struct Activity {
    std::uint32_t kind;
    std::uint32_t start_cycle;
    std::uint32_t end_cycle;
  };
  // Fields a step's kind and activity kinds must already have been checked
  // against their enumerations.
  struct Key {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::uint32_t kind = 0;
    std::uint32_t exchange_event_cycles = 0;
    std::uint32_t operation = 0;   // text
    std::uint32_t kernel = 0;      // text
    std::uint32_t metadata = 0;    // metadata list
    std::uint32_t activities = 0;  // activity list
  };

  // Without a budget nothing is charged.
  explicit StepInterner(ModelBudget* budget = nullptr);

  // The number of the text, numbering it when it is new. checked_text
  // refuses a new text that is not UTF-8 (PackageError Utf8); a text equal
  // to one already numbered was checked then.
  std::uint32_t text(std::string_view text);
  std::uint32_t checked_text(std::string_view text);
  std::uint32_t metadata(std::span<const MetadataEntry> entries);
  std::uint32_t activities(std::span<const Activity> activities);
  std::uint32_t step(const Key& key);

  // A whole step, its parts numbered as above (texts unchecked).
  std::uint32_t step(const ProfileStep& step);

  std::size_t step_count() const { return steps_.size(); }
  const ProfileStep& step_at(std::uint32_t id) const { return steps_[id]; }

  // The distinct steps by number; the interner is spent afterwards.
  std::vector<ProfileStep> take_steps() { return std::move(steps_); }

 private:
  // Where a step's metadata list lies among the words of its key.
  static constexpr std::size_t kMetadataWord = 7;

  template <class Check>
  std::uint32_t text(std::string_view text, Check&& check);
  std::uint32_t list(ListIndex& index, std::span<const std::uint32_t> words);
  void charge(std::uint64_t count, std::uint64_t bytes) {
    if (budget_ != nullptr) budget_->charge(count, bytes);
  }

  ModelBudget* budget_;
  std::vector<SharedText> texts_;
  TextIndex text_index_;  // views of texts_
  ListIndex metadata_;
  ListIndex activities_;
  ListIndex step_index_{kMetadataWord};  // led by the metadata list
  std::vector<ProfileStep> steps_;
};

}  // namespace zuv::package
