// Whole-file reading and writing with OS errors, and read-only mappings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zuv {

// The whole file; throws OsError.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; throws OsError.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zuv
