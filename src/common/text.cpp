/*
 * Escapes text for reports, suggests names for a mistyped word, joins names into a phrase and
 * checks or repairs UTF-8. quote and escape_controls share one escaping loop and differ only in
 * how they treat quotes and backslashes. utf8_character judges one character at a time; utf8_lossy
 * and find_utf8_error walk the text with it, so they agree on where a bad sequence starts and how
 * long it is.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zuv {

namespace {

// Appends the text with its control characters escaped: \n, \r, \t and \0
// by name, every other C0 control, DEL and the C1 controls U+0080..U+009F
// (which some terminals act on) as \u{hex}. With `quotes`, double quotes and
// backslashes are escaped too.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A plain char may be signed; bytes from 0x80 up would then be negative and pass the test for
    // values below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        if (quotes) out += '\\';
        out += c;
        break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F is C2 80..C2 9F in UTF-8.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

namespace {

// The optimal string alignment distance: Levenshtein's, with a swap of two
// neighbouring characters as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the distance table are enough: row i needs row i - 1 (previous) and, for a swap,
  // row i - 2 (before). Entry j of a row is the distance to the first j characters of b.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, change});
      // The last two characters of both prefixes are crossed, so one swap is added to the distance
      // two characters back: ab to ba costs 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The rows move back by one without copying; current gets the oldest row, which the next pass
    // overwrites. The finished row is therefore in previous, also after the loop.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

}  // namespace

std::vector<std::string> closest_names(std::string_view word, const std::vector<std::string>& candidates) {
  // With the length check below, this keeps each distance table within 64 by 67 characters.
  constexpr std::size_t kLongestWord = 64;
  if (word.empty() || word.size() > kLongestWord) return {};
  const std::size_t limit = word.size() <= 3 ? 1 : word.size() <= 8 ? 2 : 3;
  // One past the limit, so the first candidate within it counts as an improvement.
  std::size_t best = limit + 1;
  std::vector<std::string> nearest;
  for (const std::string& candidate : candidates) {
    // An exact match has distance 0 and would push out every real suggestion.
    if (candidate == word) continue;
    // Lengths further apart than the limit cannot be near.
    const std::size_t apart =
        candidate.size() > word.size() ? candidate.size() - word.size() : word.size() - candidate.size();
    if (apart > limit) continue;
    const std::size_t distance = edit_distance(word, candidate);
    if (distance > limit) continue;
    // A nearer candidate discards those collected so far; equally near ones are added in list
    // order.
    if (distance < best) {
      best = distance;
      nearest.clear();
    }
    if (distance == best) nearest.push_back(candidate);
  }
  if (!nearest.empty()) return nearest;
  // An abbreviation can be far from its full name: ver is 4 edits from version, with a limit of 1.
  // It is suggested only when a single candidate extends the word, since several would leave the
  // choice open.
  std::vector<std::string> extending;
  for (const std::string& candidate : candidates) {
    if (candidate.size() > word.size() && candidate.starts_with(word)) extending.push_back(candidate);
  }
  if (extending.size() == 1) return extending;
  return {};
}

std::string either(const std::vector<std::string>& names, std::string_view conjunction) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? fmt::format(" {} ", conjunction) : ", ";
    out += names[i];
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

Utf8Character utf8_character(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char first = bytes[at];
  if (first < 0x80) return {Utf8Character::Valid, 1};
  // Width 0 covers bytes that cannot start a character: continuations 80..BF, C0 and C1 (overlong
  // forms only), and F5 and up (above U+10FFFF).
  const std::size_t width = first >= 0xc2 && first <= 0xdf   ? 2
                            : first >= 0xe0 && first <= 0xef ? 3
                            : first >= 0xf0 && first <= 0xf4 ? 4
                                                             : 0;
  if (width == 0) return {Utf8Character::Invalid, 1};
  // The second byte's range depends on the first (no overlong forms, no
  // surrogates, nothing above U+10FFFF); later bytes are plain continuations.
  unsigned char low = 0x80, high = 0xbf;
  if (first == 0xe0) low = 0xa0;
  if (first == 0xed) high = 0x9f;
  if (first == 0xf0) low = 0x90;
  if (first == 0xf4) high = 0x8f;
  for (std::size_t k = 1; k < width; ++k) {
    // The bytes present were all acceptable, so more input could complete the character; k is how
    // many there are.
    if (at + k >= text.size()) return {Utf8Character::Incomplete, k};
    const unsigned char next = bytes[at + k];
    const bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
    // The offending byte is not counted, since it may start a character itself: for E2 41 the
    // length is 1 and the next call reads the 41 as A.
    if (!ok) return {Utf8Character::Invalid, k};
  }
  return {Utf8Character::Valid, width};
}

std::string utf8_lossy(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Character character = utf8_character(text, i);
    if (character.kind == Utf8Character::Valid) {
      result.append(text.substr(i, character.length));
    } else {
      result.append("\xEF\xBF\xBD");
    }
    // An incomplete sequence reaches the end of the text, so the rest is skipped and yields a
    // single replacement character.
    i += character.kind == Utf8Character::Incomplete ? text.size() - i : character.length;
  }
  return result;
}

std::optional<Utf8Error> find_utf8_error(std::string_view text) {
  // Only valid characters move i forward, so at an error it is the length of the valid prefix.
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Character character = utf8_character(text, i);
    if (character.kind == Utf8Character::Invalid) return Utf8Error{i, character.length};
    if (character.kind == Utf8Character::Incomplete) return Utf8Error{i, std::nullopt};
    i += character.length;
  }
  return std::nullopt;
}

}  // namespace zuv
