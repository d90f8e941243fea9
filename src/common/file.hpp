// Reading files whose size is not to be trusted.
//
// A path given to the program may name a device (/dev/zero), a pipe that
// never ends or a file that grows while it is read, so every read here has a
// bound: a regular file is read up to the size it has when reading starts,
// anything else until it ends, and input past the caller's limit is an error
// (EFBIG) instead of memory. The bytes land in the caller's vector in place;
// nothing is copied through a second buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file_descriptor.hpp"
#include "common/progress.hpp"

namespace zuv {

// Appends what the file gives to `bytes` until `bytes` holds `size` bytes or
// the input ends. Throws OsError.
void read_up_to(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::size_t size);

// Appends the rest of the file to `bytes`: a regular file up to the size it
// has now, any other input until it ends. Throws OsError(EFBIG) rather than
// let `bytes` hold more than `limit` bytes, and OsError when a read fails.
// Memory stays within twice what arrives (three times while growing).
void read_rest(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::size_t limit);

// The error of an input past its bound, naming both: "WHAT PATH is larger
// than 256 MiB" (the limit in MiB when it is a whole number of them, else in
// bytes).
Error input_too_large(std::string_view what, const std::filesystem::path& path, std::uint64_t limit);

// read_rest, with an input past the limit refused by input_too_large.
void read_rest_named(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::size_t limit,
                     std::string_view what, const std::filesystem::path& path);

// Reads the input's first `limit` bytes into `bytes` (fewer when it ends
// first) and returns the length of the whole input from its position: a
// regular file's size, a stream's counted by reading on and dropping what
// follows the prefix, up to `stream_limit` bytes in all (past it, OsError
// EFBIG rather than reading on forever). Memory follows what arrives, never
// the limits. Reports the bytes read to `progress`, if any, as a stage
// "reading". Throws OsError.
std::uint64_t read_prefix(const FileDescriptor& file, std::vector<std::uint8_t>& bytes, std::uint64_t limit,
                          std::uint64_t stream_limit, Progress* progress = nullptr);

// Writes all the bytes, retrying short writes and interrupted calls. Throws
// OsError.
void write_all(const FileDescriptor& file, std::string_view bytes);

// Writes the bytes as the whole new content of the file, or leaves it as it
// was (AtomicFile). Throws OsError with no context.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zuv
