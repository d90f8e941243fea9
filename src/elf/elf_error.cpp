/*
 * Each factory puts a fixed prefix before the given text. Io, Object and Json errors also carry an
 * inner error as their cause, while Tool and Link errors have none.
 */
#include "elf/elf_error.hpp"

#include <fmt/format.h>

namespace zuv::elf {

ElfError ElfError::io(const OsError& error) {
  // The cause is a copy of type OsError, so it does not depend on the caller's object.
  return ElfError(Kind::Io, fmt::format("I/O error: {}", error.message()), std::make_exception_ptr(error));
}

ElfError ElfError::object(std::string reader_message) {
  auto cause = std::make_exception_ptr(Error(reader_message));
  return ElfError(Kind::Object, fmt::format("object error: {}", reader_message), std::move(cause));
}

ElfError ElfError::json(std::string json_message) {
  auto cause = std::make_exception_ptr(Error(json_message));
  return ElfError(Kind::Json, fmt::format("JSON error: {}", json_message), std::move(cause));
}

ElfError ElfError::tool(std::string text) {
  return ElfError(Kind::Tool, fmt::format("tool failed: {}", text), nullptr);
}

ElfError ElfError::link(std::string text) {
  return ElfError(Kind::Link, fmt::format("link error: {}", text), nullptr);
}

}  // namespace zuv::elf
