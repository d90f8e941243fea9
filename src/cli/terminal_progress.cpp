/*
 * Ties one command's meter to standard error and registers it with the standard output code for as
 * long as it lives.
 */
#include "cli/terminal_progress.hpp"

#include <unistd.h>

#include "common/output.hpp"

namespace zuv::cli {

TerminalProgress::TerminalProgress() : terminal_(STDERR_FILENO) {
  if (!terminal_.is_terminal()) return;
  progress_.emplace(terminal_, steady_progress_clock());
  if (::isatty(STDOUT_FILENO) == 1) erase_progress_before_stdout(&*progress_);
}

TerminalProgress::~TerminalProgress() {
  // Unregisters first, as progress_ is destroyed right after this body and the pointer would
  // dangle.
  if (progress_) erase_progress_before_stdout(nullptr);
}

Progress* TerminalProgress::about(const std::filesystem::path& path) {
  if (progress_) progress_->set_subject(path.string());
  return get();
}

}  // namespace zuv::cli
