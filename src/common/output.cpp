#include "common/output.hpp"

#include <cerrno>
#include <cstdio>

#include "common/error.hpp"
#include "common/progress.hpp"

namespace zuv {
namespace {

// The OS error of the first failed write, 0 while none has failed.
int first_failure = 0;
// The meter whose line must be off the terminal before standard output is
// written, if any.
Progress* meter = nullptr;

void remember(int code) {
  if (first_failure == 0) first_failure = code != 0 ? code : EIO;
}

[[noreturn]] void fail(int code) {
  try {
    throw OsError(code);
  } catch (...) {
    std::throw_with_nested(OutputError("write standard output"));
  }
}

}  // namespace

bool stdout_reader_gone() noexcept {
  return first_failure == EPIPE;
}

void write_stdout(std::string_view text) {
  if (first_failure != 0) fail(first_failure);
  if (meter != nullptr) meter->clear();
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    remember(errno);
    fail(first_failure);
  }
}

void write_stdout_quietly(std::string_view text) noexcept {
  if (meter != nullptr) meter->clear();
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) remember(errno);
}

void finish_stdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) remember(errno);
  if (first_failure != 0) fail(first_failure);
}

void erase_progress_before_stdout(Progress* progress) noexcept {
  meter = progress;
}

}  // namespace zuv
