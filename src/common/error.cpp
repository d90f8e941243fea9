/*
 * Turns exceptions and their causes into text. An error links to its cause either by a stored
 * pointer or by standard exception nesting; error_chain follows both kinds outermost first, and
 * format_error_report lays out the result.
 */
#include "common/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zuv {
namespace {

// The next link of the chain: an explicit cause, or a nested exception added
// by with_context / std::throw_with_nested.
std::exception_ptr next_cause(const std::exception& error) {
  // An Error without a cause falls through, since one thrown by std::throw_with_nested is both an
  // Error and a nested_exception.
  if (const auto* own = dynamic_cast<const Error*>(&error); own && own->cause()) {
    return own->cause();
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

void append_indented(std::string& out, std::string_view text, std::string_view first,
                     std::string_view rest) {
  out += first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  out += '\n';
}

}  // namespace

OsError::OsError(int code) : Error(os_error_text(code)), code_(code) {}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

void throw_os_error_with_context(int code, std::string context) {
  try {
    throw OsError(code);
  } catch (...) {
    // Called inside the handler so that the OsError being handled becomes the nested cause.
    std::throw_with_nested(Error(std::move(context)));
  }
}

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> chain{error.what()};
  std::exception_ptr next = next_cause(error);
  while (next) {
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& cause) {
      chain.emplace_back(cause.what());
      // Overwriting next is fine here: the exception being handled lives until its handler ends.
      next = next_cause(cause);
    } catch (...) {
      chain.emplace_back("unknown error");
      next = nullptr;
    }
  }
  return chain;
}

std::string format_error_report(const std::exception& error) {
  const std::vector<std::string> chain = error_chain(error);
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_indented(out, chain[1], "    ", "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // A number padded to five plus ": " takes seven columns, matching the seven blanks before
    // continuation lines. Numbering starts at 0 for the first cause.
    append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), "       ");
  }
  return out;
}

}  // namespace zuv
