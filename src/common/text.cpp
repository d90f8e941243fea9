#include "common/text.hpp"

#include <fmt/format.h>

namespace zuv {

namespace {

// Appends the text with its control characters escaped: \n, \r, \t and \0
// by name, every other C0 control, DEL and the C1 controls U+0080..U+009F
// (which some terminals act on) as \u{hex}. With `quotes`, double quotes and
// backslashes are escaped too.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
    if (at + k >= text.size()) return {Utf8Character::Incomplete, k};
    const unsigned char next = bytes[at + k];
    const bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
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
    i += character.kind == Utf8Character::Incomplete ? text.size() - i : character.length;
  }
  return result;
}

std::optional<Utf8Error> find_utf8_error(std::string_view text) {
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
