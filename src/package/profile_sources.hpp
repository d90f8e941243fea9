// Where the profile reader (profile_read.cpp) gets a message's bytes: a
// window that streams a regular file front to back, or the whole message in
// memory. Positions are word numbers over the segments (profile_wire.hpp);
// a pointer returned stays valid until the next call, so callers copy out
// what they need before asking for more.
#pragma once

#include <endian.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/progress.hpp"
#include "package/profile_wire.hpp"

namespace zuv::package::profile_read {

using wire::kWordBytes;

// Thrown by the streaming reader where it meets what only the whole read
// can do.
struct NeedsWholeRead {};

inline std::uint64_t load64(const unsigned char* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return le64toh(value);
}
inline std::uint32_t load32(const unsigned char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return le32toh(value);
}
inline std::uint16_t load16(const unsigned char* at) {
  std::uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return le16toh(value);
}

// The message's segments read through a window that only moves forward.
// Asking for bytes before the window means the message is not laid out
// front to back. Since it only moves forward, where it has read to is how
// far the reading got: that goes to `stage` at every refill.
class Window {
 public:
  static constexpr bool kWhole = false;

  // `segments_at` is the file offset of the first segment's first byte;
  // the file holds all `segment_bytes` from there (checked by the caller).
  Window(int fd, std::uint64_t segments_at, std::uint64_t segment_bytes, std::size_t capacity,
         ProgressStage* stage = nullptr)
      : fd_(fd),
        segments_at_(segments_at),
        end_(segment_bytes),
        buffer_(std::max(capacity, std::size_t{64})),
        stage_(stage) {}

  const unsigned char* at(std::uint64_t position, std::uint64_t words) {
    const std::uint64_t first = position * kWordBytes;
    const std::uint64_t bytes = words * kWordBytes;
    if (first < base_) throw NeedsWholeRead{};
    if (first - base_ <= fill_ && bytes <= fill_ - (first - base_)) return buffer_.data() + (first - base_);
    refill(first, bytes);
    return buffer_.data();
  }

 private:
  // Moves the window to start at `first`, keeping what it already holds of
  // the new range, and fills it up, to at least `bytes`.
  void refill(std::uint64_t first, std::uint64_t bytes) {
    std::size_t kept = 0;
    if (first < base_ + fill_) {
      kept = static_cast<std::size_t>(base_ + fill_ - first);
      std::memmove(buffer_.data(), buffer_.data() + (first - base_), kept);
    }
    // An object larger than the window widens it; it never shrinks again,
    // and it is never larger than the file.
    if (bytes > buffer_.size()) buffer_.resize(static_cast<std::size_t>(bytes));
    base_ = first;
    fill_ = kept;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - first));
    while (fill_ < want) {
      const ssize_t n =
          ::pread(fd_, buffer_.data() + fill_, want - fill_, static_cast<off_t>(segments_at_ + first + fill_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      fill_ += static_cast<std::size_t>(n);
    }
    // A file that failed or ended early: the whole read says which.
    if (fill_ < bytes) throw NeedsWholeRead{};
    if (stage_ != nullptr) stage_->update(base_ + fill_);
  }

  int fd_;
  std::uint64_t segments_at_;
  std::uint64_t end_;
  std::vector<unsigned char> buffer_;
  std::uint64_t base_ = 0;  // segment byte at buffer_[0]
  std::size_t fill_ = 0;
  ProgressStage* stage_;
};

// The message's segments in memory, read whole.
class Memory {
 public:
  static constexpr bool kWhole = true;

  explicit Memory(const unsigned char* segments) : segments_(segments) {}
  const unsigned char* at(std::uint64_t position, std::uint64_t) const { return segments_ + position * kWordBytes; }

 private:
  const unsigned char* segments_;
};

}  // namespace zuv::package::profile_read
