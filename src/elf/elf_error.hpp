// The one error type of the ELF library.
#pragma once

#include <string>

#include "common/error.hpp"

namespace zuv::elf {

class ElfError : public Error {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  // The inner error becomes the cause; the display text repeats its message.
  static ElfError io(const OsError& error);
  static ElfError object(std::string reader_message);
  static ElfError json(std::string json_message);
  static ElfError tool(std::string text);
  static ElfError link(std::string text);

  Kind kind() const noexcept { return kind_; }

 private:
  ElfError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

}  // namespace zuv::elf
