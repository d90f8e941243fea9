#include "common/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/text.hpp"

namespace zuv {
namespace {

bool is_name_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '.');
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

[[noreturn]] void malformed() { throw ParseError("malformed .env line"); }

// Whatever follows a closing quote may only be blanks or a comment.
void expect_line_end(std::string_view rest) {
  rest = trim_left(trim_right(rest));
  if (!rest.empty() && rest.front() != '#') malformed();
}

std::string parse_double_quoted(std::string_view rest) {
  std::string value;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      expect_line_end(rest.substr(i + 1));
      return value;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i == rest.size()) malformed();
    switch (rest[i]) {
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '"': case '\\': case '$': case '\'': value += rest[i]; break;
      default: malformed();
    }
  }
  malformed();  // no closing quote
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_dotenv_line(std::string_view line) {
  line = trim_right(trim_left(line));
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("export ")) line = trim_left(line.substr(7));

  std::size_t end = 0;
  while (end < line.size() && is_name_char(line[end], end == 0)) ++end;
  if (end == 0) malformed();
  std::string name(line.substr(0, end));
  std::string_view rest = trim_left(line.substr(end));
  if (rest.empty() || rest.front() != '=') malformed();
  rest = trim_left(rest.substr(1));

  if (!rest.empty() && rest.front() == '\'') {
    const auto close = rest.find('\'', 1);
    if (close == std::string_view::npos) malformed();
    expect_line_end(rest.substr(close + 1));
    return std::pair{std::move(name), std::string(rest.substr(1, close - 1))};
  }
  if (!rest.empty() && rest.front() == '"') {
    return std::pair{std::move(name), parse_double_quoted(rest.substr(1))};
  }
  if (const auto comment = rest.find(" #"); comment != std::string_view::npos) {
    rest = rest.substr(0, comment);
  }
  rest = trim_right(rest);
  return std::pair{std::move(name), std::string(rest)};
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

void load_dotenv() noexcept {
  try {
    std::error_code ec;
    const auto start = std::filesystem::current_path(ec);
    if (ec) return;
    const auto path = find_dotenv(start);
    if (!path) return;
    std::ifstream in(*path);
    std::string line;
    while (std::getline(in, line)) {
      const auto entry = parse_dotenv_line(line);
      if (entry) {
        setenv(entry->first.c_str(), entry->second.c_str(), /*overwrite=*/0);
      }
    }
  } catch (...) {
    // A malformed line ends loading; everything before it stays set.
  }
}

}  // namespace zuv
