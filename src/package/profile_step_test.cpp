/*
 * Checks that the step kind parser accepts five words for four kinds and refuses near misses with
 * one exact message.
 */
#include "package/profile_step.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace zuv::package {
namespace {

TEST(ProfileStepKind, ParsesTheFiveWordsExactly) {
  const std::pair<const char*, ProfileStepKind> words[] = {
      {"exchange", ProfileStepKind::Exchange},
      {"compute", ProfileStepKind::Compute},
      {"synchronization", ProfileStepKind::Synchronization},
      {"sync", ProfileStepKind::Synchronization},
      {"idle", ProfileStepKind::Idle},
  };
  for (const auto& [word, kind] : words) EXPECT_EQ(parse_profile_step_kind(word), kind) << word;

  // Wrong case, empty text, a trailing space and a longer word: folding case, trimming or matching
  // prefixes would each fail here.
  for (const char* word : {"Sync", "Synchronization", "IDLE", "", "idle ", "synch"}) {
    try {
      parse_profile_step_kind(word);
      // Without this, a word wrongly accepted would pass unnoticed.
      ADD_FAILURE() << "parsed " << word;
    } catch (const ParseError& error) {
      EXPECT_STREQ(error.what(), "expected exchange, compute, synchronization, or idle");
    }
  }
}

}  // namespace
}  // namespace zuv::package
