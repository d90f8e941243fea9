// The one error type of the device-access library.
#pragma once

#include <string>

#include "common/error.hpp"

namespace zuv::driver {

class DriverError : public Error {
 public:
  enum class Kind { Io, Invalid, Timeout, Package, Elf };

  // "{operation}: {system error}", the system error as the cause.
  static DriverError io(std::string operation, const OsError& error);
  // io with the error number.
  static DriverError io(std::string operation, int code);
  static DriverError invalid(std::string text);
  static DriverError timeout(std::string text);
  // "package error: {}" / "ELF error: {}", the error as the cause.
  static DriverError package(const Error& error);
  static DriverError elf(const Error& error);

  Kind kind() const noexcept { return kind_; }

 private:
  DriverError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

}  // namespace zuv::driver
