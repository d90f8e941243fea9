// The profiled step shared by packages (profiling plans) and profile files
// (samples). Its texts are SharedText: a profile holds one step per sample,
// and the same few texts over and over.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "package/shared_text.hpp"

namespace zuv::package {

enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

// "exchange", "compute", "synchronization" or "sync", "idle" (exact match);
// anything else throws ParseError "expected exchange, compute, synchronization, or idle".
ProfileStepKind parse_profile_step_kind(std::string_view text);

enum class ExchangeActivityKind : std::uint16_t { Send = 0, Receive = 1, PartnerBusy = 2 };

struct ProfileMetadata {
  SharedText name;
  SharedText value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;  // position of the step in its tile's plan
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  SharedText operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  SharedText kernel;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// A step that many owners share and nobody changes. A profile repeats each
// step of a tile's plan once per run of it, on every tile; sharing the step
// makes a sample three words, and a copy of it a reference count.
class SharedStep {
 public:
  SharedStep() = default;       // the default step
  SharedStep(ProfileStep step)  // NOLINT: implicit, a step is a step
      : step_(std::make_shared<const ProfileStep>(std::move(step))) {}

  const ProfileStep& operator*() const noexcept { return step_ ? *step_ : kDefault; }
  const ProfileStep* operator->() const noexcept { return &**this; }

  // True when both are the very same step (not just equal ones).
  bool shares_with(const SharedStep& other) const noexcept { return step_ == other.step_; }

  friend bool operator==(const SharedStep& a, const SharedStep& b) noexcept { return a.step_ == b.step_ || *a == *b; }

 private:
  static inline const ProfileStep kDefault{};
  std::shared_ptr<const ProfileStep> step_;
};

std::ostream& operator<<(std::ostream& out, const SharedStep& step);

}  // namespace zuv::package
