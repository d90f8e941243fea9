// The strong host_fault of zuv-cli-host-faults, the program with its
// deliberate host faults live (driver/host_faults.hpp). ZUV_HOST_FAULT names
// the one fault to switch on; unset or empty, there is none and the program
// behaves as zuv-cli does. It is read once, as the program starts: an
// unknown name ends the program there, so that a misspelt fault never passes
// for a run without one. When the program ends it tells on standard error
// how often the fault acted, so that a run shows the fault was reached.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "driver/host_faults.hpp"

namespace zuv::driver {
namespace {

constexpr std::pair<HostFault, std::string_view> kNames[] = {
    {HostFault::NoHostAccess, "no-host-access"},
    {HostFault::PrimaryLeftInLoader, "primary-left-in-loader"},
    {HostFault::CcsrBitsKept, "ccsr-bits-kept"},
    {HostFault::UnpaddedImages, "unpadded-images"},
    {HostFault::FirstByteFlipped, "first-byte-flipped"},
    {HostFault::StaleFrames, "stale-frames"},
    {HostFault::BatchCountMark, "batch-count-mark"},
    {HostFault::AcknowledgeTwo, "acknowledge-two"},
    {HostFault::NoDetachAll, "no-detach-all"},
    {HostFault::PhaseSkipsWait, "phase-skips-wait"},
    {HostFault::SentinelSkipsWait, "sentinel-skips-wait"},
    {HostFault::FramesAfterMark, "frames-after-mark"},
    {HostFault::ShortSentinel, "short-sentinel"},
    {HostFault::NoAutoloaderReadback, "no-autoloader-readback"},
    {HostFault::ReplaysHspWrite, "replays-hsp-write"},
};

constexpr char kVariable[] = "ZUV_HOST_FAULT";

struct Chosen {
  std::optional<HostFault> fault;
  std::string_view name;
  unsigned long acted = 0;

  Chosen() {
    const char* value = std::getenv(kVariable);
    if (value == nullptr || *value == '\0') return;
    name = value;
    for (const auto& [candidate, candidate_name] : kNames) {
      if (candidate_name == name) fault = candidate;
    }
    if (fault) return;
    std::fprintf(stderr, "zuv-cli-host-faults: unknown %s \"%s\"; the faults are", kVariable, value);
    for (const auto& [candidate, candidate_name] : kNames) {
      std::fprintf(stderr, " %.*s", static_cast<int>(candidate_name.size()), candidate_name.data());
    }
    std::fputc('\n', stderr);
    std::exit(2);
  }

  ~Chosen() {
    if (!fault) return;
    std::fprintf(stderr, "zuv-cli-host-faults: host fault %.*s acted %lu times\n", static_cast<int>(name.size()),
                 name.data(), acted);
  }
};

// Made before main runs, and so before .env is read: the fault is the
// environment's, never a file's.
Chosen chosen;

}  // namespace

bool host_fault(HostFault fault) {
  if (chosen.fault != fault) return false;
  ++chosen.acted;
  return true;
}

}  // namespace zuv::driver
