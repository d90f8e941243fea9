// The open handle on one processor: registers at checked offsets, driver
// requests, the control unit's mailbox, initialisation, configuration replay,
// the host-sync (HSP) registers and the waits, and host buffer attachment.
// Everything reaches the driver through one DriverNode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "driver/clock.hpp"
#include "driver/node.hpp"

namespace zuv::driver {

// Blocks every signal in the calling thread, for good, so that an interrupt
// cannot stop a device command between two steps. Throws DriverError Io
// "block device interrupt signals".
void block_device_interrupt_signals();

// Opens the node for a path (a NUL-free path); throws DriverError.
using NodeOpener = std::function<std::unique_ptr<DriverNode>(const std::string& path)>;

// A configuration image is "ZUVCFG1\0", a u32 count and count (offset,
// value) pairs, all little-endian. The length its header gives it, from the
// first kConfigurationHeaderBytes of `image`; nullopt when they are not such
// a header.
inline constexpr std::size_t kConfigurationHeaderBytes = 12;
std::optional<std::uint64_t> configuration_image_bytes(std::span<const std::uint8_t> image);

class Device {
 public:
  // Logs "opening ZUV device", refuses a path with a NUL ("NUL in path"),
  // opens the node, attaches ("attach ZUV", "set ZUV ID") and logs "ZUV
  // device attached". A failure leaves nothing open. Throws DriverError.
  static Device open(const std::string& path, const NodeOpener& open_node);

  // A device on a node already open (tests, and open itself). Its waits use
  // the node's own clock when it has one, else `clock`.
  explicit Device(std::unique_ptr<DriverNode> node, Clock& clock = system_clock());
  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;

  // A multiple of 4 at most 0x7FFFC; else Invalid "configuration offset 0x{}".
  static void check_offset(std::uint32_t offset);
  std::uint32_t read_config(std::uint32_t offset);
  // No read-back.
  void write_config(std::uint32_t offset, std::uint32_t value);

  // Throw DriverError Io with the operation when the request fails.
  void ioctl_value(unsigned long number, unsigned long value, const char* operation);
  void ioctl_pointer(unsigned long number, void* pointer, const char* operation);

  MailboxMessage mailbox(const MailboxMessage& message);
  // Stop monitoring, the control unit's reset, start monitoring, accumulate
  // errors, notify reset, set the secondary id.
  void initialize();

  // A configuration image (configuration_image_bytes). HSP writes in it are
  // skipped; both HSP registers are cleared after.
  void replay_configuration(std::span<const std::uint8_t> image);

  // A mark (at most 0xFFFF) to the HSP mark or acknowledge register, read
  // back once.
  void write_sync_mark(std::uint32_t reg, std::uint32_t value);
  void set_mark(std::uint32_t mark);
  // Zero to each HSP register, read back, Invalid unless it reads 0.
  void clear_host_sync_marks();

  // Until the register's low 16 bits equal `expected`, polling every 100 µs
  // and running `poll` between reads; Timeout after `timeout`. The register
  // is read at least once.
  void wait_mark_with(std::uint32_t reg, std::uint32_t expected, std::chrono::microseconds timeout,
                      const std::function<void()>& poll);
  void wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::microseconds timeout);
  // Until the autoloader is not busy; Timeout "hardware autoloader".
  void wait_autoloader(std::chrono::microseconds timeout);

  // "host buffer too large" above 0xFFFFFFFF bytes, "empty host buffer" for
  // none; then "attach host buffer".
  void attach_buffer(std::uint32_t index, const void* address, std::size_t size);
  // Result ignored: used while ending things.
  void detach_buffer(std::uint32_t index) noexcept;
  void detach_all_buffers();

  Clock& clock() { return *clock_; }

  // Closes the node now, rather than when the device ends, so that what it
  // reports at close (DriverNode::close) fails the run. Afterwards the
  // device is spent.
  void close();

 private:
  std::unique_ptr<DriverNode> node_;
  Clock* clock_;
};

}  // namespace zuv::driver
