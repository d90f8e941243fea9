// Getting a message file's words in front of the reader. Regular files are
// mapped; other descriptors are read up to the length the segment table
// announces. This does not interpret the message: a bad segment table or a
// short file is left for the Cap'n Proto reader to describe.
#include "package/message_file.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/error.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

constexpr std::size_t kWordBytes = sizeof(capnp::word);
// The stream reader's own ceiling on segments; a larger count is refused by
// the library, so reading further would be wasted.
constexpr std::uint64_t kMaxSegments = 512;

[[noreturn]] void io_failure(const char* call, int code) {
  throw PackageError::capnp(fmt::format("{}: {}", call, os_error_text(code)));
}

// Reads until `bytes` holds `want` bytes or the input ends.
void read_up_to(int fd, std::vector<unsigned char>& bytes, std::size_t want) {
  while (bytes.size() < want) {
    // Grow with the data that actually arrives, not with the announced size.
    const std::size_t chunk = std::min<std::size_t>(want - bytes.size(), std::max<std::size_t>(bytes.size(), 1 << 16));
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + chunk);
    ssize_t n;
    do {
      n = ::read(fd, bytes.data() + old_size, chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) io_failure("read", errno);
    bytes.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) return;
  }
}

std::uint32_t load_u32(const std::vector<unsigned char>& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The message as far as its segment table announces it (capped), or less when
// the stream ends first.
std::vector<unsigned char> read_stream(int fd) {
  std::vector<unsigned char> bytes;
  read_up_to(fd, bytes, kWordBytes);
  if (bytes.size() < kWordBytes) return bytes;
  const std::uint64_t segment_count = std::uint64_t{load_u32(bytes, 0)} + 1;
  if (segment_count > kMaxSegments) return bytes;
  const std::size_t table_bytes = static_cast<std::size_t>((segment_count / 2 + 1) * kWordBytes);
  read_up_to(fd, bytes, table_bytes);
  if (bytes.size() < table_bytes) return bytes;
  std::uint64_t total = table_bytes;
  for (std::uint64_t i = 0; i < segment_count; ++i) {
    total += std::uint64_t{load_u32(bytes, 4 + 4 * i)} * kWordBytes;
  }
  read_up_to(fd, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(total, MessageFile::kStreamLimitBytes)));
  return bytes;
}

}  // namespace

MessageFile MessageFile::read(FileDescriptor file) {
  MessageFile result;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) io_failure("fstat", errno);
  const bool at_start = ::lseek(file.get(), 0, SEEK_CUR) == 0;
  if (S_ISREG(status.st_mode) && at_start) {
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size >= kWordBytes) {
      // Populating the mapping up front costs less than faulting it in page
      // by page, and every byte of an honest package is read anyway.
      void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
      if (mapping == MAP_FAILED) io_failure("mmap", errno);
      result.mapping_ = mapping;
      result.mapping_size_ = size;
      result.words_ = kj::arrayPtr(static_cast<const capnp::word*>(mapping), size / kWordBytes);
    }
    return result;
  }
  const std::vector<unsigned char> bytes = read_stream(file.get());
  result.owned_ = kj::heapArray<capnp::word>(bytes.size() / kWordBytes);
  std::memcpy(result.owned_.begin(), bytes.data(), result.owned_.size() * kWordBytes);
  result.words_ = result.owned_.asPtr();
  return result;
}

MessageFile::MessageFile(MessageFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      owned_(std::move(other.owned_)),
      words_(std::exchange(other.words_, nullptr)) {}

MessageFile::~MessageFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

}  // namespace zuv::package
