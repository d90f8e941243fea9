// Loading of a .env file of NAME=VALUE lines into the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zuv {

// One line of a .env file: nullopt for a blank or comment line; throws
// ParseError for a malformed one. Accepted: optional "export ", a name of
// letters, digits, "_" and "." not starting with a digit, "=", then a value
// that is unquoted (trimmed, " #" starts a comment), 'single-quoted' (taken
// as is) or "double-quoted" (with \n \t \r \" \\ \$ escapes).
std::optional<std::pair<std::string, std::string>> parse_dotenv_line(std::string_view line);

// The first ".env" in the directory or its nearest ancestor, if any.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Finds and loads .env from the current directory upwards. Variables already
// set win; loading stops at the first malformed line. Any problem is ignored.
void load_dotenv() noexcept;

}  // namespace zuv
