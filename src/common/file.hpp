// Whole-file reading with OS errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zuv {

// The whole file; throws OsError.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace zuv
