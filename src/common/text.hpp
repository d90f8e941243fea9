// Small text helpers used across the program: quoting for line reports and
// integer reading with the standard messages.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zuv {

// A value that could not be read from text; the message is the bare reason
// (e.g. "invalid digit found in string").
class ParseError : public Error {
 public:
  using Error::Error;
};

// The text in double quotes with backslash escapes for quotes, backslashes and
// control characters (\n, \r, \t, \0, otherwise \u{hex}; DEL and the C1
// controls U+0080..U+009F count as control characters). Other bytes,
// non-ASCII included, are written as they are.
std::string quote(std::string_view text);

// The text with its control characters escaped as quote escapes them, and
// nothing else changed: for fields a report shows unquoted, so that one report
// line stays one line and cannot move the terminal's cursor.
std::string escape_controls(std::string_view text);

// Where a byte string stops being UTF-8: the length of the valid prefix and
// the length of the invalid sequence after it (the "maximal subpart" of
// Unicode), or no length when the text ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string message() const;
};

std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// The character that starts at `at` (< bytes.size()): Valid with its length;
// Invalid with the length of the maximal subpart to skip; Incomplete when the
// text ends inside it.
struct Utf8Character {
  enum Kind { Valid, Invalid, Incomplete } kind;
  std::size_t length;
};
Utf8Character utf8_character(std::string_view bytes, std::size_t at);

// The bytes as UTF-8, each maximal invalid subpart (and a sequence cut off
// at the end) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) {
  return !find_utf8_error(bytes);
}

// What a mistyped word most likely meant, as git and cargo suggest: the
// candidates nearest to it by edit distance (inserting, deleting or
// changing a character, or swapping two neighbours, is one edit), when that
// distance is small for the word's length (1 up to 3 characters, 2 up to 8,
// else 3); else the one candidate the word begins, if only one does. In
// the candidates' order; none for a word of more than 64 characters.
std::vector<std::string> closest_names(std::string_view word, const std::vector<std::string>& candidates);

// "a", "a or b", "a, b or c"; and with "and" for `conjunction`.
std::string either(const std::vector<std::string>& names, std::string_view conjunction = "or");

// Reads an unsigned integer the standard way: an optional leading "+", then
// digits of the radix (either case) and nothing else. Throws ParseError with
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
template <std::unsigned_integral T>
T parse_unsigned(std::string_view text, unsigned radix = 10) {
  if (text.empty()) throw ParseError("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    if (digits.size() == 1) throw ParseError("invalid digit found in string");
    digits.remove_prefix(1);
  }
  T value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      digit = radix;
    }
    if (digit >= radix) throw ParseError("invalid digit found in string");
    if (value > (std::numeric_limits<T>::max() - digit) / radix) {
      throw ParseError("number too large to fit in target type");
    }
    value = static_cast<T>(value * radix + digit);
  }
  return value;
}

}  // namespace zuv
