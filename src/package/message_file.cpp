// Getting a message file's words in front of the reader. This does not
// interpret the message beyond its segment table: a bad table or a short file
// is left for the Cap'n Proto reader to describe.
#include "package/message_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/error.hpp"
#include "package/package_error.hpp"
#include "package/page_block.hpp"

namespace zuv::package {
namespace {

constexpr std::size_t kWordBytes = sizeof(capnp::word);
// No honest writer needs more segments than this, and the reader keeps a
// table entry for each one, so a larger count is refused before the table is
// read.
constexpr std::uint64_t kMaxSegments = 512;
// The first block for a message that arrives through a stream.
constexpr std::uint64_t kFirstStreamBlockBytes = std::uint64_t{64} << 20;
// Linux moves at most about 2 GiB per read; a meter wants to hear sooner.
constexpr std::size_t kMostReadBytes = std::size_t{1} << 30;
constexpr std::size_t kMostReadBytesWithProgress = std::size_t{16} << 20;

[[noreturn]] void io_failure(const char* call, int code) {
  throw PackageError::capnp(fmt::format("{}: {}", call, os_error_text(code)));
}

// Reads into bytes[done, want) until it is full or the input ends; returns
// the new fill. `stage` hears of every read: the bytes are the message's
// from its start.
std::size_t read_up_to(int fd, unsigned char* bytes, std::size_t done, std::size_t want,
                       ProgressStage* stage = nullptr) {
  const std::size_t most = stage != nullptr ? kMostReadBytesWithProgress : kMostReadBytes;
  while (done < want) {
    const ssize_t n = ::read(fd, bytes + done, std::min(want - done, most));
    if (n < 0) {
      if (errno == EINTR) continue;
      io_failure("read", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (stage != nullptr) stage->update(done);
  }
  return done;
}

std::uint32_t load_u32(const unsigned char* bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

MessageFile MessageFile::read(FileDescriptor file, std::uint64_t stream_limit, Progress* progress) {
  const int fd = file.get();
  // What a regular file still holds from its current position: a bound on
  // what will arrive, whatever the segment table claims.
  std::uint64_t available = stream_limit;
  struct stat status;
  if (::fstat(fd, &status) != 0) io_failure("fstat", errno);
  const bool regular = S_ISREG(status.st_mode);
  if (regular) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && position <= status.st_size) {
      available = std::min<std::uint64_t>(available, static_cast<std::uint64_t>(status.st_size - position));
    }
  }

  // The segment table first: it says how long the message is.
  std::vector<unsigned char> head(kWordBytes);
  std::size_t head_size = read_up_to(fd, head.data(), 0, kWordBytes);
  std::uint64_t total = head_size;
  if (head_size == kWordBytes) {
    const std::uint64_t segment_count = std::uint64_t{load_u32(head.data(), 0)} + 1;
    if (segment_count > kMaxSegments) {
      throw PackageError::capnp(
          fmt::format("Message has {} segments, more than the limit of {}.", segment_count, kMaxSegments));
    }
    const std::size_t table_bytes = static_cast<std::size_t>((segment_count / 2 + 1) * kWordBytes);
    head.resize(table_bytes);
    head_size = read_up_to(fd, head.data(), head_size, table_bytes);
    total = head_size;
    if (head_size == table_bytes) {
      for (std::uint64_t i = 0; i < segment_count; ++i) {
        total += std::uint64_t{load_u32(head.data(), 4 + 4 * i)} * kWordBytes;
      }
    }
  }
  total = std::max<std::uint64_t>(head_size, std::min(total, available));

  // A regular file's block is as large as what it holds. A stream's grows as
  // its bytes arrive, so a table that claims terabytes costs nothing until
  // they come.
  std::size_t capacity = static_cast<std::size_t>(regular ? total : std::min(total, kFirstStreamBlockBytes));
  auto block = std::make_shared<PageBlock>(capacity);
  if (regular) block->populate(capacity);
  // Only now, so that the rate is the reading's, not the block's faulting
  // in. A stream's table is a claim; only a regular file's length is known.
  ProgressStage stage(progress, "reading", ProgressUnit::Bytes, regular ? total : 0);
  ProgressStage* const reported = progress != nullptr ? &stage : nullptr;
  std::memcpy(block->base, head.data(), head_size);
  std::size_t size = read_up_to(fd, block->base, head_size, capacity, reported);
  while (size == capacity && capacity < total) {
    const auto larger = static_cast<std::size_t>(std::min<std::uint64_t>(total, std::uint64_t{capacity} * 2));
    auto grown = std::make_shared<PageBlock>(larger);
    std::memcpy(grown->base, block->base, size);
    block = std::move(grown);
    capacity = larger;
    size = read_up_to(fd, block->base, size, capacity, reported);
  }

  MessageFile result;
  result.words_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(block->base), size / kWordBytes);
  result.owner_ = std::move(block);
  return result;
}

}  // namespace zuv::package
