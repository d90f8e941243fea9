#include "sim/transcript.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/log.hpp"
#include "sim/settings.hpp"

namespace zuv::sim {

Transcript Transcript::open(const std::string& path) {
  Transcript transcript;
  transcript.file_.reset(std::fopen(path.c_str(), "we"));
  if (!transcript.file_) {
    throw SettingsError(fmt::format("cannot create transcript {}: {}", path, os_error_text(errno)));
  }
  transcript.path_ = path;
  return transcript;
}

void Transcript::line(std::string_view text) {
  if (!file_) return;
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), file_.get()) == text.size() &&
                       std::fputc('\n', file_.get()) != EOF && std::fflush(file_.get()) == 0;
  if (written) return;
  const int code = errno != 0 ? errno : EIO;
  file_.reset();
  failure_ = code;
  log::event(log::Level::Warn, "zuv_sim", "simulated device transcript write failed",
             {{"path", path_}, {"error", os_error_text(code)}});
}

void Transcript::check() const {
  if (failure_ != 0) {
    with_context(fmt::format("write transcript {}", path_), [&] { throw OsError(failure_); });
  }
}

}  // namespace zuv::sim
