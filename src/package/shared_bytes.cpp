// SharedBytes and the huge-page arena behind the segment data of a package.
// The arena only ever grows by copying and is never written after sealing;
// it does not free single strings (the block goes when its last share does).
#include "package/shared_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zuv::package {
namespace {

std::size_t page_size() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = std::span<const std::uint8_t>(*owned);
  owner_ = std::move(owned);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

struct ByteArena::Block {
  std::uint8_t* base = nullptr;
  std::size_t mapped = 0;

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  explicit Block(std::size_t capacity) : mapped(round_up(std::max<std::size_t>(capacity, 1), page_size())) {
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<std::uint8_t*>(mapping);
    // Advice only: without huge pages the arena still works, just slower.
    (void)::madvise(base, mapped, MADV_HUGEPAGE);
  }
  ~Block() {
    if (mapped != 0) ::munmap(base, mapped);
  }
};

ByteArena::ByteArena(std::size_t capacity) : block_(std::make_shared<Block>(capacity)) {}

SharedBytes ByteArena::copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Only bytes read more than once (pointers sharing a target) can outgrow a
  // capacity of the message's size; they get blocks of their own.
  if (bytes.size() > block_->mapped - used_) return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  std::uint8_t* target = block_->base + used_;
  std::memcpy(target, bytes.data(), bytes.size());
  used_ += bytes.size();
  return SharedBytes(block_, std::span<const std::uint8_t>(target, bytes.size()));
}

void ByteArena::seal() {
  const std::size_t keep = round_up(used_, page_size());
  if (keep < block_->mapped) {
    ::munmap(block_->base + keep, block_->mapped - keep);
    block_->mapped = keep;
  }
}

}  // namespace zuv::package
