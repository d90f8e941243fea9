// The error values shared by every library and the error report of main.
//
// Each library has one error type derived from zuv::Error. An error carries its
// display text and, optionally, the error that caused it. A handler adds
// context ("read {}") by rethrowing with std::throw_with_nested; the report
// walks both kinds of link, outermost first.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace zuv {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// An operating-system error, displayed as the platform text followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".
class OsError : public Error {
 public:
  explicit OsError(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

std::string os_error_text(int code);

// Throws OsError(errno) wrapped in the given context message.
[[noreturn]] void throw_os_error_with_context(int code, std::string context);

// Runs f; any exception it throws is rethrown nested inside Error(context).
template <class F>
auto with_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    std::throw_with_nested(Error(std::string(context)));
  }
}

// The messages of an error and of each of its causes, outermost first.
std::vector<std::string> error_chain(const std::exception& error);

// "Error: <message>" and, when there are causes, a blank line, "Caused by:"
// and the causes (one indented four spaces, several numbered). Ends with a
// newline.
std::string format_error_report(const std::exception& error);

}  // namespace zuv
