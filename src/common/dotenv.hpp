// Loading of a .env file of NAME=VALUE lines into the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv {

using DotenvEntry = std::pair<std::string, std::string>;

// One line of a .env file: nullopt for a blank or comment line; throws
// ParseError for a malformed one. Accepted: optional "export ", a name of
// letters, digits, "_" and "." not starting with a digit, "=", then a value
// that is unquoted (trimmed, " #" starts a comment), 'single-quoted' (taken
// as is) or "double-quoted" (with \n \t \r \" \\ \$ escapes).
std::optional<DotenvEntry> parse_dotenv_line(std::string_view line);

// The assignments of a whole file, in file order, up to its first malformed
// line. A leading UTF-8 byte-order mark is skipped.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The largest .env read; a real one is a few kilobytes.
inline constexpr std::size_t kMaxDotenvBytes = std::size_t{1} << 20;

// The text of the nearest ".env" that is a regular file, looked for in the
// directory open as `directory` (any descriptor of it, O_PATH will do) and
// then in each ancestor. nullopt when there is none, or when the nearest one
// cannot be read or is not to be trusted: owned by someone other than this
// user or root, writable by anyone, or a symbolic link owned by someone else.
// Throws Error ".env file PATH is larger than 1 MiB" for one past
// kMaxDotenvBytes.
std::optional<std::string> read_nearest_dotenv(int directory);

// Adds the assignments to the process environment in one step. A name that
// is already set, or that an earlier assignment in the list has, is skipped.
void add_to_environment(std::vector<DotenvEntry> entries);

// Finds and loads .env from the current directory upwards. Variables already
// set win; loading stops at the first malformed line. Problems are ignored,
// except that a file too large to be a real one is not read and the message
// saying so is returned, for the caller to report once logging is set up.
std::optional<std::string> load_dotenv() noexcept;

}  // namespace zuv
