/*
 * Computes SHA-256 digests of memory and files through an OpenSSL context owned by each hasher.
 * Creating the context starts the digest, update feeds it bytes in order, and finish takes the
 * result, after which the hasher must not be fed again. The file functions read piece by piece
 * into the caller's buffer and pass each piece to update, so memory use does not grow with the
 * file.
 */
#include "common/sha256.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/error.hpp"
#include "common/file_descriptor.hpp"

namespace zuv {

// The only failures of the EVP calls on a digest that exists are allocation
// failures inside OpenSSL.
struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      // A constructor that throws gets no destructor call, so the context is freed here; freeing
      // null does nothing.
      EVP_MD_CTX_free(ctx);
      throw std::bad_alloc();
    }
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Context to
// delete it. A moved-from hasher has no context, so it must not be fed or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

void update_from_file(Sha256& hasher, const std::filesystem::path& path, std::span<std::uint8_t> buffer) {
  update_from_file(hasher, FileDescriptor::open_read(path), buffer);
}

void update_from_file(Sha256& hasher, const FileDescriptor& file, std::span<std::uint8_t> buffer,
                      ProgressStage* stage) {
  while (true) {
    const ssize_t count = read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      // A signal interrupted the call before any data was read, so repeating it loses nothing.
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (count == 0) return;
    // A read may fill only part of the buffer, so just that part is hashed.
    hasher.update(buffer.first(static_cast<std::size_t>(count)));
    if (stage != nullptr) stage->advance(static_cast<std::uint64_t>(count));
  }
}

std::string hex(const Sha256::Digest& digest) {
  std::string text;
  text.reserve(2 * digest.size());
  // The zero padding keeps two digits a byte: 10 gives 0a.
  for (std::uint8_t byte : digest) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

}  // namespace zuv
