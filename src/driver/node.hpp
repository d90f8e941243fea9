// What the device layer needs of the kernel driver, and nothing more: 32-bit
// loads and stores in the 512 KiB configuration window, and driver requests.
// The Linux node (linux_node.hpp) does them on the real driver; the simulated
// device (sim/) is a node with a device model behind it.
#pragma once

#include <array>
#include <cstdint>

#include "driver/clock.hpp"

namespace zuv::driver {

inline constexpr std::uint32_t kWindowBytes = 0x80000;

// Requests of the driver, ioctl type 0xED.
namespace request {
inline constexpr unsigned long kAttachZuv = 0xC008ED0A;
inline constexpr unsigned long kSetZuvId = 0xC008ED0E;
inline constexpr unsigned long kAttachHostBuffer = 0xC008ED0B;
inline constexpr unsigned long kDetachHostBuffer = 0xC008ED0C;
inline constexpr unsigned long kDetachAllHostBuffers = 0x0000ED12;
inline constexpr unsigned long kMailbox = 0xC008ED1F;
inline constexpr unsigned long kStopMonitoring = 0x0000ED22;
inline constexpr unsigned long kStartMonitoring = 0x0000ED23;
inline constexpr unsigned long kAccumulateErrors = 0x0000ED24;
inline constexpr unsigned long kNotifyReset = 0x4004ED2D;
inline constexpr unsigned long kSetSecondaryZuvId = 0x4008ED2F;
}  // namespace request

// The records some requests point at, in native byte order.
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;     // bytes
  std::uint64_t address = 0;  // of the buffer's first byte
};
static_assert(sizeof(AttachBufferData) == 16);

struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};
static_assert(sizeof(MailboxMessage) == 20);

struct MailboxArgument {
  const MailboxMessage* sent = nullptr;
  MailboxMessage* received = nullptr;  // zero-filled; the driver writes the reply
};
static_assert(sizeof(MailboxArgument) == 16);

// Registers the device layer itself uses.
namespace reg {
inline constexpr std::uint32_t kCcsr = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
}  // namespace reg

class DriverNode {
 public:
  virtual ~DriverNode() = default;

  // One 32-bit access at a checked offset (a multiple of 4, at most 0x7FFFC).
  virtual std::uint32_t load(std::uint32_t offset) = 0;
  virtual void store(std::uint32_t offset, std::uint32_t value) = 0;

  // A request with an integer or a pointer argument: 0, or the error number.
  virtual int request_value(unsigned long number, unsigned long value) = 0;
  virtual int request_pointer(unsigned long number, void* pointer) = 0;

  // A clock of the node's own for the waits on it (a simulated device's
  // virtual time), living as long as the node; null for real time.
  virtual Clock* clock() { return nullptr; }

  // Called once the device is done with, everything put back. Throws when
  // the node could not keep what it was asked to (a simulated device whose
  // transcript could not be written), so that the run fails once the
  // device is closed.
  virtual void close() {}
};

}  // namespace zuv::driver
