// One anonymous, zero-filled block of memory for a whole message, read or
// written. Only the pages touched are ever backed, so the reservation may be
// as large as a message announces; the block asks for huge pages, since with
// small pages one fault per 4 KiB dominates moving a large message.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace zuv::package {

struct PageBlock {
  unsigned char* base = nullptr;
  std::size_t size = 0;

  explicit PageBlock(std::size_t bytes) : size(std::max<std::size_t>(bytes, 1)) {
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<unsigned char*>(mapping);
    // Advice: everything works without it.
    (void)::madvise(base, size, MADV_HUGEPAGE);
  }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  ~PageBlock() { ::munmap(base, size); }

  // Backs the first `bytes` up front, which costs far less than faulting them
  // in one by one.
  void populate(std::size_t bytes) const {
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(base, std::min(bytes, size), MADV_POPULATE_WRITE);
#else
    (void)bytes;
#endif
  }
};

}  // namespace zuv::package
