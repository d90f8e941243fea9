// SHA-256 through OpenSSL's EVP interface, fed piece by piece.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/file_descriptor.hpp"
#include "common/progress.hpp"

namespace zuv {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is finished after it.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Streams the file's contents into the hasher through the buffer (of any
// size), reading until the file ends. Throws OsError.
void update_from_file(Sha256& hasher, const std::filesystem::path& path, std::span<std::uint8_t> buffer);
// The same from the position of an open file; `stage`, if any, is
// advanced by every piece hashed.
void update_from_file(Sha256& hasher, const FileDescriptor& file, std::span<std::uint8_t> buffer,
                      ProgressStage* stage = nullptr);

// 64 lower-case hexadecimal digits.
std::string hex(const Sha256::Digest& digest);

}  // namespace zuv
