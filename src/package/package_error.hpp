// The one error type of the package library.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"

namespace zuv::package {

class PackageError : public Error {
 public:
  enum class Kind { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // Every kind but Invalid keeps its inner error as the cause; the display
  // text is a fixed prefix followed by the inner error's text.
  static PackageError capnp(std::string library_description);
  static PackageError io(const OsError& error);
  static PackageError utf8(const Utf8Error& error);
  static PackageError schema_enum(std::uint16_t raw_value);
  static PackageError invalid(std::string message);

  Kind kind() const noexcept { return kind_; }

 private:
  PackageError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

}  // namespace zuv::package
