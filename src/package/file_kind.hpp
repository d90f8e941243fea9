// What kind of file an input is, for the commands that read a profile, an
// application package or an ELF object and are given something else.
//
// Each reader keeps its own checks and messages for a broken file of its
// kind. This only names the file that is plainly another kind: an ELF object
// given as a profile, which the reader would take for a message of a billion
// segments, or a package given as a profile, whose root reads field for field
// as a version-5 profile of garbage. So it answers only when the bytes leave
// no doubt, and never with another kind for a file its own reader reads:
// Cap'n Proto lets writers grow their structs, split a message into segments
// and reach objects through far pointers, so a profile or a package from
// another writer may share nothing with ours but the fields the format
// fixes, and those are all that is looked at.
//
// Whatever the input claims, a bounded number of bytes is looked at: its
// first kKindPrefixBytes, its segment table, and a few words where the root
// and its first two pointers lead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file_descriptor.hpp"

namespace zuv::package {

enum class FileKind { Empty, Text, ElfObject, ApplicationPackage, Profile };

// As an error names it: "empty", "text", "an ELF object", "an application
// package", "a profile".
std::string_view file_kind_name(FileKind kind);

// How much of an input's start is judged as text, and the most of a stream
// that recognise_after_reading reads.
inline constexpr std::size_t kKindPrefixBytes = 4096;

// Copies into `out` what the input holds from `offset`, and returns how many
// bytes that was: fewer than asked only where the input ends.
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The kind the input's bytes show beyond doubt, or nothing:
// - Empty: no bytes at all.
// - ElfObject: the ELF magic, whatever follows.
// - ApplicationPackage: a message whose root carries the whole package
//   header (version 5, the tile-memory window, target "zuv21") and a text or
//   nothing as its first pointer, where a profile has its tiles.
// - Profile: a message whose root has a profile version (1 to 5) where a
//   package has its version, zero where a package has its tile-memory base,
//   and a list of structs as its first pointer, where a package has a text.
// - Text: printable UTF-8 and the usual white space in the first
//   kKindPrefixBytes, which no message or object starts with.
std::optional<FileKind> recognise_file_kind(const ReadAt& read);

// The same over bytes in memory: the input's first bytes, all of them when it
// has fewer than kKindPrefixBytes. What lies past them is unknown, not absent.
std::optional<FileKind> recognise_file_kind(std::span<const std::uint8_t> head);

// A regular file, looked at through pread from the input's first byte,
// `already_read` bytes before the file's position, which stays where it is.
// Nothing for any other input: a stream cannot be read twice. A failure to
// read is no answer either; the reader that follows reports it.
std::optional<FileKind> recognise_regular_file(const FileDescriptor& file, std::uint64_t already_read = 0);

// For a caller that has read the input's first bytes into `head` and will
// read no more of it unless it is of the expected kind: a regular file is
// looked at through pread, any other input is read on into `head`, up to
// kKindPrefixBytes, and judged from that. Throws OsError when reading on
// fails.
std::optional<FileKind> recognise_after_reading(const FileDescriptor& file, std::vector<std::uint8_t>& head);

// "PATH is FOUND, not EXPECTED", such as "run.o is an ELF object, not a
// profile".
Error wrong_file_kind(const std::filesystem::path& path, FileKind found, FileKind expected);

// Throws wrong_file_kind when the input was recognised as another kind.
void refuse_other_kind(std::optional<FileKind> found, FileKind expected, const std::filesystem::path& path);

// Opens the file for the reader of `expected`, refusing it first when it is a
// regular file of another kind. Throws OsError with no context when the file
// cannot be opened, as FileDescriptor::open_read does.
FileDescriptor open_expecting(const std::filesystem::path& path, FileKind expected);

}  // namespace zuv::package
