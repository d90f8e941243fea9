// The bytes of one Cap'n Proto message file, as the 8-byte words a flat
// message reader takes.
//
// A regular file is mapped read-only and never copied. Anything else (a pipe,
// a terminal, a descriptor not at the start of its file) is read into memory,
// but only as far as its segment table says the message goes, and never more
// than kStreamLimitBytes, so an endless source cannot make us read forever.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstddef>

#include "package/file_descriptor.hpp"

namespace zuv::package {

class MessageFile {
 public:
  // Larger than any package a 2048-tile device can use (1.25 GiB of tile
  // memory plus tables).
  static constexpr std::size_t kStreamLimitBytes = std::size_t{4} << 30;

  // Takes the descriptor and closes it before returning. Throws PackageError
  // Capnp when the file cannot be read.
  static MessageFile read(FileDescriptor file);

  MessageFile(MessageFile&& other) noexcept;
  MessageFile& operator=(MessageFile&&) = delete;
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;
  ~MessageFile();

  // The whole words of the file; a partial last word is left out, since no
  // message can end inside it.
  kj::ArrayPtr<const capnp::word> words() const { return words_; }

 private:
  MessageFile() = default;

  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  kj::Array<capnp::word> owned_;
  kj::ArrayPtr<const capnp::word> words_;
};

}  // namespace zuv::package
