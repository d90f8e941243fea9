// The progress meter of one command, on standard error.
#pragma once

#include <filesystem>
#include <optional>

#include "common/progress.hpp"

namespace zuv::cli {

// A meter when standard error is a terminal, none otherwise, so that the
// work of a run whose errors go to a pipe or a file does not even count
// for it. While it lives, writing to standard output erases its line first
// when standard output is a terminal too; it erases its line when it ends.
class TerminalProgress {
 public:
  TerminalProgress();
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // nullptr when there is no meter.
  Progress* get() { return progress_ ? &*progress_ : nullptr; }
  // The same, once the stages to come are said to be about this file.
  Progress* about(const std::filesystem::path& path);

 private:
  DescriptorTerminal terminal_;
  std::optional<Progress> progress_;
};

}  // namespace zuv::cli
