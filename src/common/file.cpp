// Bounded reading into one vector. The vector grows by reserving exactly what
// the next step needs (the remaining size of a regular file, or the doubled
// capacity of a stream, never past the limit), because letting resize() pick
// the growth could reserve up to twice the limit.
#include "common/file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/error.hpp"

namespace zuv {
namespace {

// Linux moves at most about 2 GiB per read or write call.
constexpr std::size_t kMaxTransferBytes = std::size_t{1} << 30;
// A meter wants to hear sooner.
constexpr std::size_t kMaxReportedTransferBytes = std::size_t{16} << 20;
// The first step of a stream's growth; later steps double it.
constexpr std::size_t kFirstStreamStep = std::size_t{64} << 10;

// One read, retried when a signal interrupts it; 0 at the end of the input.
std::size_t read_some(int fd, std::uint8_t* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, std::min(size, kMaxTransferBytes));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw OsError(errno);
  }
}

// Grows `bytes` to `size` and fills the new part from the file; on return,
// or on a failed read, `bytes` holds exactly what arrived. Returns whether
// the input ended first. `stage`, if any, hears the fill after every read.
bool fill_to(int fd, std::vector<std::uint8_t>& bytes, std::size_t size, ProgressStage* stage = nullptr) {
  std::size_t filled = bytes.size();
  bytes.reserve(size);
  bytes.resize(size);
  struct KeepFilled {
    std::vector<std::uint8_t>& bytes;
    const std::size_t& filled;
    ~KeepFilled() { bytes.resize(filled); }
  } keep{bytes, filled};
  const std::size_t most = stage != nullptr ? kMaxReportedTransferBytes : kMaxTransferBytes;
  while (filled < size) {
    const std::size_t n = read_some(fd, bytes.data() + filled, std::min(size - filled, most));
    if (n == 0) return true;
    filled += n;
    if (stage != nullptr) stage->update(filled);
  }
  return false;
}

}  // namespace

void read_up_to(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::size_t size) {
  if (bytes.size() < size) fill_to(file.get(), bytes, size);
}

namespace {

// What a regular file holds from its position; nothing for other inputs.
std::optional<std::uint64_t> regular_file_left(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw OsError(errno);
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) throw OsError(errno);
  return static_cast<std::uint64_t>(std::max<off_t>(status.st_size - position, 0));
}

// Appends a stream's bytes until `bytes` holds `limit` of them, growing step
// by step; returns whether the stream ended first.
bool fill_from_stream(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t limit, ProgressStage* stage = nullptr) {
  while (bytes.size() < limit) {
    const std::uint64_t step = std::max(kFirstStreamStep, bytes.size());
    if (fill_to(fd, bytes, static_cast<std::size_t>(bytes.size() + std::min(step, limit - bytes.size())), stage)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void read_rest(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::size_t limit) {
  const int fd = file.get();
  if (const std::optional<std::uint64_t> left = regular_file_left(fd)) {
    if (*left > limit - std::min(limit, bytes.size())) throw OsError(EFBIG);
    fill_to(fd, bytes, bytes.size() + static_cast<std::size_t>(*left));
    return;
  }
  if (fill_from_stream(fd, bytes, limit)) return;
  // Full: one byte more proves the input goes past the limit.
  std::uint8_t probe;
  if (read_some(fd, &probe, 1) != 0) throw OsError(EFBIG);
}

Error input_too_large(std::string_view what, const std::filesystem::path& path, std::uint64_t limit) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string bound = limit % kMiB == 0 ? fmt::format("{} MiB", limit / kMiB) : fmt::format("{} bytes", limit);
  return Error(fmt::format("{} {} is larger than {}", what, path.string(), bound));
}

void read_rest_named(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::size_t limit,
                     std::string_view what, const std::filesystem::path& path) {
  try {
    read_rest(file, bytes, limit);
  } catch (const OsError& error) {
    if (error.code() != EFBIG) throw;
    throw input_too_large(what, path, limit);
  }
}

std::uint64_t read_prefix(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::uint64_t limit,
                          std::uint64_t stream_limit, Progress* progress) {
  const int fd = file.get();
  bytes.clear();
  const std::optional<std::uint64_t> left = regular_file_left(fd);
  ProgressStage stage(progress, "reading", ProgressUnit::Bytes, left ? std::min(limit, *left) : 0);
  ProgressStage* const reported = progress != nullptr ? &stage : nullptr;
  if (left) {
    fill_to(fd, bytes, static_cast<std::size_t>(std::min(limit, *left)), reported);
    return *left;
  }
  if (fill_from_stream(fd, bytes, std::min(limit, stream_limit), reported)) return bytes.size();
  std::uint64_t length = bytes.size();
  std::vector<std::uint8_t> rest(kFirstStreamStep);
  for (std::size_t n; (n = read_some(fd, rest.data(), rest.size())) != 0;) {
    length += n;
    if (length > stream_limit) throw OsError(EFBIG);
    stage.update(length);
  }
  return length;
}

void write_all(const FileDescriptor& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), std::min(bytes.size(), kMaxTransferBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  AtomicFile file = AtomicFile::create(path);
  write_all(file.descriptor(), bytes);
  file.commit();
}

}  // namespace zuv
