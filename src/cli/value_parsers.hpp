// The text parsers of the argument table. Each throws ParseError whose message
// is the bare reason; the command-line parser adds the value and argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace zuv::cli {

// "0x" + hexadecimal (either case of digit), otherwise decimal.
std::uint32_t parse_u32(std::string_view text);

// NAME=ADDRESS split at the first "="; the address is read by parse_u32.
std::pair<std::string, std::uint32_t> parse_symbol(std::string_view text);

// NAME=PATH split at the first "="; both parts non-empty.
std::pair<std::string, std::filesystem::path> parse_named_path(std::string_view text);

}  // namespace zuv::cli
