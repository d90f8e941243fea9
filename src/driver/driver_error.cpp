/*
 * Builds driver errors whose text starts with a prefix chosen by kind. The kinds that wrap another
 * error also store it as an exception pointer, so the chain can be walked from the driver's
 * message down to its cause.
 */
#include "driver/driver_error.hpp"

#include <fmt/format.h>

namespace zuv::driver {

DriverError DriverError::io(std::string operation, const OsError& error) {
  return DriverError(Kind::Io, fmt::format("{}: {}", operation, error.message()), std::make_exception_ptr(error));
}

DriverError DriverError::io(std::string operation, int code) {
  return io(std::move(operation), OsError(code));
}

DriverError DriverError::invalid(std::string text) {
  return DriverError(Kind::Invalid, fmt::format("invalid device data: {}", text), nullptr);
}

DriverError DriverError::timeout(std::string text) {
  return DriverError(Kind::Timeout, fmt::format("device timeout: {}", text), nullptr);
}

DriverError DriverError::package(const Error& error) {
  // The stored cause is a copy typed as Error, so it outlives the argument.
  return DriverError(Kind::Package, fmt::format("package error: {}", error.message()), std::make_exception_ptr(error));
}

DriverError DriverError::elf(const Error& error) {
  return DriverError(Kind::Elf, fmt::format("ELF error: {}", error.message()), std::make_exception_ptr(error));
}

}  // namespace zuv::driver
