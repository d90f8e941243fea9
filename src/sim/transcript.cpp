/*
 * Buffers lines in a stdio stream and commits the file beneath it in finish(). The stream is also
 * the state flag: once it is null, line() and finish() return at once. Write errors go through
 * fail(), which keeps the code for check() to throw later.
 */
#include "sim/transcript.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/log.hpp"
#include "sim/settings.hpp"

namespace zuv::sim {

Transcript Transcript::open(const std::string& path) {
  Transcript transcript;
  try {
    transcript.file_ = std::make_unique<AtomicFile>(AtomicFile::create(path));
  } catch (const OsError& error) {
    throw SettingsError(fmt::format("cannot create transcript {}: {}", path, error.message()));
  }
  // The stream gets its own descriptor, so fclose in finish() leaves file_'s open for commit().
  const int copy = ::fcntl(transcript.file_->descriptor().get(), F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) transcript.stream_.reset(::fdopen(copy, "w"));
  if (!transcript.stream_) {
    // Saved first because close() may overwrite errno.
    const int code = errno;
    if (copy >= 0) ::close(copy);
    throw SettingsError(fmt::format("cannot create transcript {}: {}", path, os_error_text(code)));
  }
  transcript.path_ = path;
  return transcript;
}

void Transcript::fail(int code) {
  stream_.reset();
  file_.reset();  // the new file goes; an older one stays as it was
  failure_ = code != 0 ? code : EIO;
  log::event(log::Level::Warn, "zuv_sim", "simulated device transcript write failed",
             {{"path", path_}, {"error", os_error_text(failure_)}});
}

void Transcript::line(std::string_view text) {
  if (!stream_) return;
  // Clears any stale code; if the failing call sets none, fail() records EIO.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream_.get()) != text.size() ||
      std::fputc('\n', stream_.get()) == EOF) {
    fail(errno);
  }
}

void Transcript::finish() {
  if (!stream_) return;
  errno = 0;
  // Released first, since fclose ends the stream even on error and fail() would otherwise close it
  // again. Closing flushes the buffer, so it must precede commit().
  std::FILE* const stream = stream_.release();
  if (std::fclose(stream) != 0) return fail(errno);
  try {
    file_->commit();
  } catch (const OsError& error) {
    return fail(error.code());
  }
  file_.reset();
}

void Transcript::check() const {
  if (failure_ != 0) {
    with_context(fmt::format("write transcript {}", path_), [&] { throw OsError(failure_); });
  }
}

}  // namespace zuv::sim
