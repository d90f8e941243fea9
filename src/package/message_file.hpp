// The bytes of one Cap'n Proto message file, as the 8-byte words a flat
// message reader takes.
//
// The message is read once into one block of memory that the kernel can back
// with huge pages; the reader then works on it in place, and the model's
// segment data are shares of the same block (see SharedBytes), so every byte
// is copied exactly once. Reading stops where the segment table says the
// message ends, and never goes past the caller's limit, so neither trailing
// bytes nor an endless source (a pipe, /dev/zero) are read. Memory follows
// what arrives, not what the table claims. The file is not
// mapped: a mapping of a file that someone truncates while we use it turns
// into SIGBUS, while a read just ends early and the reader reports it.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/file_descriptor.hpp"
#include "common/progress.hpp"

namespace zuv::package {

class MessageFile {
 public:
  // Larger than any package a 2048-tile device can use (1.25 GiB of tile
  // memory plus tables).
  static constexpr std::size_t kStreamLimitBytes = std::size_t{4} << 30;

  // Takes the descriptor and closes it before returning. Throws PackageError
  // Capnp when the file cannot be read. Reads at most stream_limit bytes,
  // reporting them to `progress`, if any, as a stage "reading".
  static MessageFile read(FileDescriptor file, std::uint64_t stream_limit = kStreamLimitBytes,
                          Progress* progress = nullptr);

  // The whole words read; a partial last word is left out, since no message
  // can end inside it.
  kj::ArrayPtr<const capnp::word> words() const { return words_; }

  // Keeps the words alive, for byte strings that share them.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  kj::ArrayPtr<const capnp::word> words_;
};

}  // namespace zuv::package
