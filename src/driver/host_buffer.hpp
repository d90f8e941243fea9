// Host memory the device reads and writes directly, its attachment to the
// driver under an index, and the guard that switches the sixteen
// exchange-buffer control registers to the loader's setting and back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/device.hpp"

namespace zuv::driver {

namespace xb {
// The control register of exchange buffer `instance` (0 to 15).
std::uint32_t address(std::uint32_t instance);
// A control value: bit 1 and four copies of the 6-bit request id at bits 3,
// 9, 15 and 21.
std::uint32_t control(std::uint32_t request_id);
inline constexpr std::uint32_t kInstances = 16;
inline constexpr std::uint32_t kLoaderRequestId = 63;
}  // namespace xb

// An anonymous private mapping, pre-faulted and zero-filled, at a fixed
// address for its whole life.
class HostBuffer {
 public:
  // Throws DriverError Io "allocate pinned host buffer" (size 0 included).
  explicit HostBuffer(std::size_t size);
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A buffer attached under an index, detached when this ends. The bytes must
// outlive it.
class BufferAttachment {
 public:
  BufferAttachment(Device& device, std::uint32_t index, std::span<const std::uint8_t> bytes);
  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  std::uint32_t index() const { return index_; }

 private:
  Device* device_;
  std::uint32_t index_;
};

// The exchange buffers in the loader's setting while it lives; every path
// out restores the operational setting and CCSR.
class ExchangeBufferGuard {
 public:
  // Saves CCSR, writes the loader value to the sixteen control registers in
  // order, clears CCSR bits 1 and 10 and reads it back. Throws DriverError;
  // what was written stays written.
  explicit ExchangeBufferGuard(Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // restore_all, its failure ignored.
  ~ExchangeBufferGuard();

  // Buffers 0 to 7 back to operational.
  void restore_primary();
  // All sixteen back, then CCSR, read back once.
  void restore_all();

 private:
  Device* device_;
  std::array<std::uint32_t, xb::kInstances> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

}  // namespace zuv::driver
