// The build identity of a kernel source tree: one SHA-256 over the relative
// path and the contents of every regular file below a directory, in a fixed
// order, so that it depends on names and contents only, not on timestamps,
// permissions, directory order or where the tree lies.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/progress.hpp"

namespace zuv::elf {

// 64 lower-case hexadecimal digits. Throws ElfError Io; nothing is returned
// unless every file was read. Reports the bytes hashed to `progress`, if
// any, as a stage "hashing" of unknown length: the tree is walked once.
std::string source_tree_digest(const std::filesystem::path& root, Progress* progress = nullptr);

// Appends the path relative to `root` of every regular file below
// `directory` (itself `root` or a directory below it), following symbolic
// links; dangling links, sockets, devices and the like are passed over.
// Throws OsError: when a directory or one of its entries cannot be read, and
// ELOOP ("Too many levels of symbolic links") when a symbolic link leads
// into a directory that is already being visited, which would never end.
void visit(const std::filesystem::path& root, const std::filesystem::path& directory,
           std::vector<std::filesystem::path>& files);

}  // namespace zuv::elf
