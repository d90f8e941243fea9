#include "driver/host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "driver/driver_error.hpp"
#include "driver/host_faults.hpp"

namespace zuv::driver {

namespace xb {

std::uint32_t address(std::uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 0x2 | id << 3 | id << 9 | id << 15 | id << 21;
}

}  // namespace xb

HostBuffer::HostBuffer(std::size_t size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw DriverError::io("allocate pinned host buffer", errno);
  data_ = static_cast<std::uint8_t*>(data);
  size_ = size;
  // Huge pages where the system has them: the device and the host stream
  // through tens of megabytes per batch. Only advice; then every page is
  // faulted in now rather than on first use.
  (void)madvise(data_, size_, MADV_HUGEPAGE);
  int error = EINVAL;
#ifdef MADV_POPULATE_WRITE
  error = madvise(data_, size_, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
#endif
  if (error == EINVAL) {
    // A kernel without the advice (before 5.14): one write per page.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < size_; at += page) static_cast<volatile std::uint8_t*>(data_)[at] = 0;
    error = 0;
  }
  if (error != 0) {
    munmap(data_, size_);
    data_ = nullptr;
    throw DriverError::io("allocate pinned host buffer", error);
  }
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
}

BufferAttachment::BufferAttachment(Device& device, std::uint32_t index, std::span<const std::uint8_t> bytes)
    : device_(&device), index_(index) {
  device.attach_buffer(index, bytes.data(), bytes.size());
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) device_->detach_buffer(index_);
}

ExchangeBufferGuard::ExchangeBufferGuard(Device& device) : device_(&device) {
  saved_ccsr_ = device.read_config(reg::kCcsr);
  for (std::uint32_t i = 0; i < xb::kInstances; ++i) {
    operational_[i] = xb::control(i / 8);
    device.write_config(xb::address(i), xb::control(xb::kLoaderRequestId));
  }
  std::uint32_t loader_ccsr = saved_ccsr_ & ~std::uint32_t{0x402};
  // With bits 1 and 10 still set, CCSR is not in the loader setting.
  if (host_fault(HostFault::CcsrBitsKept)) loader_ccsr = saved_ccsr_;
  device.write_config(reg::kCcsr, loader_ccsr);
  (void)device.read_config(reg::kCcsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  try {
    restore_all();
  } catch (...) {
    // Ending the guard must not fail; restore_all reports when called.
  }
}

void ExchangeBufferGuard::restore_primary() {
  for (std::uint32_t i = 0; i < 8; ++i) device_->write_config(xb::address(i), operational_[i]);
}

void ExchangeBufferGuard::restore_all() {
  for (std::uint32_t i = 0; i < xb::kInstances; ++i) device_->write_config(xb::address(i), operational_[i]);
  device_->write_config(reg::kCcsr, saved_ccsr_);
  (void)device_->read_config(reg::kCcsr);
}

}  // namespace zuv::driver
