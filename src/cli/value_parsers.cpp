/*
 * Turns argument texts into numbers and pairs, with parse_symbol handing the part after its "=" to
 * parse_u32.
 */
#include "cli/value_parsers.hpp"

#include "common/text.hpp"

namespace zuv::cli {

std::uint32_t parse_u32(std::string_view text) {
  // Only a lower-case "0x" selects base 16: "0x10" gives 16 and "10" gives 10.
  if (text.starts_with("0x")) return parse_unsigned<std::uint32_t>(text.substr(2), 16);
  return parse_unsigned<std::uint32_t>(text, 10);
}

std::pair<std::string, std::uint32_t> parse_symbol(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) throw ParseError("expected NAME=ADDRESS");
  return {std::string(text.substr(0, equals)), parse_u32(text.substr(equals + 1))};
}

std::pair<std::string, std::filesystem::path> parse_named_path(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) throw ParseError("expected NAME=PATH");
  if (equals == 0 || equals + 1 == text.size()) throw ParseError("expected non-empty NAME=PATH");
  // Later "=" signs stay in the path: "a=b=c" gives "a" and "b=c".
  return {std::string(text.substr(0, equals)), std::filesystem::path(text.substr(equals + 1))};
}

}  // namespace zuv::cli
