/*
 * Builds the package library's errors by putting a prefix before an inner text and wrapping that
 * text as the cause. The io path alone keeps the cause's own type, OsError; capnp, utf8 and
 * schema_enum reduce theirs to a plain Error.
 */
#include "package/package_error.hpp"

#include <fmt/format.h>

namespace zuv::package {

PackageError PackageError::capnp(std::string library_description) {
  // Formatted before library_description is moved into the cause below; moved first, its text
  // could be missing here.
  auto message = fmt::format("Cap'n Proto error: {}", library_description);
  return {Kind::Capnp, std::move(message), std::make_exception_ptr(Error(std::move(library_description)))};
}

PackageError PackageError::io(const OsError& error) {
  return {Kind::Io, fmt::format("I/O error: {}", error.message()), std::make_exception_ptr(error)};
}

PackageError PackageError::utf8(const Utf8Error& error) {
  std::string inner = error.message();
  auto message = fmt::format("invalid UTF-8 text: {}", inner);
  return {Kind::Utf8, std::move(message), std::make_exception_ptr(Error(std::move(inner)))};
}

PackageError PackageError::schema_enum(std::uint16_t raw_value) {
  auto inner = fmt::format("Enum value or union discriminant {} was not present in the schema.", raw_value);
  auto message = fmt::format("unknown schema enum value: {}", inner);
  return {Kind::SchemaEnum, std::move(message), std::make_exception_ptr(Error(std::move(inner)))};
}

PackageError PackageError::invalid(std::string message) {
  return {Kind::Invalid, fmt::format("invalid package: {}", message), nullptr};
}

}  // namespace zuv::package
