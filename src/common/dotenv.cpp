// The .env loader: finding the nearest file, deciding whether to trust it,
// parsing it, and adding its variables to the environment.
//
// The file is found by walking up with directory descriptors rather than
// paths, so a working directory deeper than PATH_MAX still finds its own
// nearest file. Every problem ends loading quietly (no file, an unreadable or
// untrusted one: nothing; a malformed line: the lines before it): a .env is a
// convenience, never a reason for a run to fail.
//
// A .env applies to every run below its directory, so one in a shared place
// (a world-writable temporary folder) could set the variables of other
// users' runs. Only a file of this user's or root's, that not everyone may
// write, is read; a group-writable one is, since common umasks make them.
#include "common/dotenv.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/file_descriptor.hpp"
#include "common/text.hpp"

extern char** environ;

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

[[noreturn]] void malformed() {
  throw ParseError("malformed .env line");
}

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
      case '"':
      case '\\':
      case '$':
      case '\'': value += rest[i]; break;
      default: malformed();
    }
  }
  malformed();  // no closing quote
}

}  // namespace

std::optional<DotenvEntry> parse_dotenv_line(std::string_view line) {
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

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<DotenvEntry> entries;
  try {
    while (!text.empty()) {
      const auto newline = text.find('\n');
      if (auto entry = parse_dotenv_line(text.substr(0, newline))) entries.push_back(std::move(*entry));
      if (newline == std::string_view::npos) break;
      text.remove_prefix(newline + 1);
    }
  } catch (const ParseError&) {
    // A malformed line ends the file; the lines before it still count.
  }
  return entries;
}

namespace {

bool trusted_owner(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the .env of the directory is, for a message: the directory's path
// as the system knows it, or failing that relative to the working directory
// `depth` levels down.
std::string dotenv_path(int directory, std::size_t depth) {
  std::string link(PATH_MAX, '\0');
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", directory).c_str(), link.data(), link.size());
  if (n > 0 && static_cast<std::size_t>(n) < link.size() && link.front() == '/') {
    link.resize(static_cast<std::size_t>(n));
    return link == "/" ? "/.env" : link + "/.env";
  }
  std::string relative;
  for (std::size_t i = 0; i < depth; ++i) relative += "../";
  return relative + ".env";
}

// Reads the .env of the directory, which is known to name a regular file, if
// the file may be trusted. One larger than kMaxDotenvBytes is refused with
// input_too_large. The checks are made on what was opened, so a file
// swapped in after the first look cannot slip through; it is opened
// non-blocking so that a FIFO swapped in cannot hold up the start.
std::optional<std::string> read_trusted(int directory, std::size_t depth) {
  struct stat link;
  if (::fstatat(directory, ".env", &link, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool symlink = S_ISLNK(link.st_mode);
  // Whoever owns the link chooses the file, so the link needs a trusted
  // owner as much as the file does.
  if (symlink && !trusted_owner(link.st_uid)) return std::nullopt;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (symlink ? 0 : O_NOFOLLOW);
  const FileDescriptor file(::openat(directory, ".env", flags));
  if (!file.valid()) return std::nullopt;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !trusted_owner(opened.st_uid) ||
      (opened.st_mode & S_IWOTH) != 0) {
    return std::nullopt;
  }
  if (symlink) {
    // The link that was checked must be the one that was followed.
    struct stat again;
    if (::fstatat(directory, ".env", &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, link)) {
      return std::nullopt;
    }
  }
  // A regular file, so it is read up to the size it has now.
  std::vector<std::uint8_t> bytes;
  try {
    read_rest(file, bytes, kMaxDotenvBytes);
  } catch (const OsError& error) {
    if (error.code() == EFBIG) throw input_too_large(".env file", dotenv_path(directory, depth), kMaxDotenvBytes);
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

// What environ points to once variables have been added. It is never freed:
// environ may still be read after main returns, by exit handlers and
// destructors of static objects.
struct AddedVariables {
  std::vector<std::string> assignments;  // "NAME=VALUE"
  std::vector<char*> environment;        // the old entries, the new ones, null
};

std::deque<AddedVariables>& added_variables() {
  static std::deque<AddedVariables>* const kept = std::make_unique<std::deque<AddedVariables>>().release();
  return *kept;
}

std::string_view variable_name(std::string_view assignment) {
  return assignment.substr(0, assignment.find('='));
}

}  // namespace

std::optional<std::string> read_nearest_dotenv(int directory) {
  FileDescriptor ancestor;
  std::size_t depth = 0;
  for (int current = directory;; current = ancestor.get(), ++depth) {
    struct stat target;
    // Only a regular file counts as found; anything else named .env (a
    // directory, a FIFO, a dangling link) is passed over as if it were not
    // there.
    if (::fstatat(current, ".env", &target, 0) == 0 && S_ISREG(target.st_mode)) return read_trusted(current, depth);
    FileDescriptor parent(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here, up;
    if (!parent.valid() || ::fstat(current, &here) != 0 || ::fstat(parent.get(), &up) != 0) return std::nullopt;
    if (same_file(here, up)) return std::nullopt;  // the root is its own parent
    ancestor = std::move(parent);
  }
}

void add_to_environment(std::vector<DotenvEntry> entries) {
  // Not setenv: it looks through the whole environment on every call, so a
  // file of n new variables would cost n squared. The names are sorted once
  // instead, and the new environ array is built in one go.
  std::vector<std::string_view> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    present.push_back(variable_name(*entry));
  }
  std::sort(present.begin(), present.end());

  // The first assignment of each name wins: sort their positions by name,
  // stable so that file order decides among equal names.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; });
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& name = entries[order[i]].first;
    if (i > 0 && entries[order[i - 1]].first == name) continue;
    if (std::binary_search(present.begin(), present.end(), std::string_view(name))) continue;
    chosen.push_back(order[i]);
  }
  if (chosen.empty()) return;
  std::sort(chosen.begin(), chosen.end());

  AddedVariables& added = added_variables().emplace_back();
  added.assignments.reserve(chosen.size());
  for (const std::size_t i : chosen) {
    added.assignments.push_back(std::move(entries[i].first) + "=" + entries[i].second);
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    added.environment.push_back(*entry);
  }
  for (std::string& assignment : added.assignments) added.environment.push_back(assignment.data());
  added.environment.push_back(nullptr);
  environ = added.environment.data();
}

std::optional<std::string> load_dotenv() noexcept {
  try {
    const FileDescriptor here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here.valid()) return std::nullopt;
    std::vector<DotenvEntry> entries;
    // The text is let go before the variables are built from it.
    if (const auto text = read_nearest_dotenv(here.get())) entries = parse_dotenv(*text);
    add_to_environment(std::move(entries));
  } catch (const Error& error) {
    try {
      return error.message();
    } catch (...) {
      return std::nullopt;
    }
  } catch (...) {
    // Out of memory at start-up: run without the file.
  }
  return std::nullopt;
}

}  // namespace zuv
