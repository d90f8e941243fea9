// The device's own view of what crosses the driver: the requests and the
// records they point at, the registers of the configuration window, and the
// layout of what the host hands the bootloader. It is written from what the
// device must see, not taken from the host library, so that a wrong number
// or rule there shows as a breach here rather than being mirrored; a test
// holds the two against each other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv::sim::device {

inline constexpr std::uint32_t kWindowBytes = 0x80000;

// Driver requests, ioctl type 0xED.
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

// The records the pointer requests pass, as the driver reads them (native
// byte order).
struct AttachRecord {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};
static_assert(sizeof(AttachRecord) == 16);

inline constexpr std::size_t kMailboxWords = 5;
struct MailboxRecord {
  const std::uint32_t* sent;  // kMailboxWords words
  std::uint32_t* received;    // as many, zero-filled by the host
};
static_assert(sizeof(MailboxRecord) == 16);

// Registers.
namespace reg {
inline constexpr std::uint32_t kCcsr = 0x2000;
// The CCSR bits the loader's configuration clears.
inline constexpr std::uint32_t kCcsrLoaderBits = 0x402;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
inline constexpr std::uint32_t kHspValueMask = 0xFFFF;
// Host access: 0x800 here opens host memory to the device's DMA.
inline constexpr std::uint32_t kHostAccess = 0x3044;
inline constexpr std::uint32_t kHostAccessOpen = 0x800;
}  // namespace reg

// The sixteen exchange-buffer control registers: instances 0 to 7 in the
// primary block, 8 to 15 in the secondary one.
namespace exchange_buffer {
inline constexpr std::uint32_t kInstances = 16;
inline constexpr std::uint32_t kStride = 0x400;
inline constexpr std::uint32_t kPrimary = 0x5404;
inline constexpr std::uint32_t kSecondary = 0x1B804;

// A control value: bit 1, and the 6-bit request id at bits 3, 9, 15 and 21.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t id = request_id & 0x3F;
  return 2 | id << 3 | id << 9 | id << 15 | id << 21;
}
inline constexpr std::uint32_t kLoaderControl = control(63);

constexpr std::uint32_t address(std::uint32_t instance) {
  return instance < 8 ? kPrimary + kStride * instance : kSecondary + kStride * (instance - 8);
}
// Request id 0 for the primary block, 1 for the secondary one.
constexpr std::uint32_t operational(std::uint32_t instance) {
  return control(instance / 8);
}
}  // namespace exchange_buffer

// What the bootloader takes from the transport buffer, host buffer 0.
namespace transport {
inline constexpr std::uint32_t kBufferIndex = 0;
inline constexpr std::uint32_t kTilesPerBatch = 64;
inline constexpr std::uint32_t kTableBytes = kTilesPerBatch * 8;  // (offset, frames) per tile
inline constexpr std::uint32_t kFirstFrame = 4096;
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeader = 16;                             // number, tile, flags, 0
inline constexpr std::size_t kFramePayload = 992;                           // image bytes
inline constexpr std::size_t kFrameTrailer = kFrameHeader + kFramePayload;  // 0xFF to the end
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::uint32_t kMostFrames = 643;
// Where a tile's image lands, and the least a tile image must be.
inline constexpr std::uint32_t kTileImageAddress = 0x4C010;
inline constexpr std::size_t kSmallestImage = 16692;
inline constexpr std::uint32_t kFewestFrames = (kSmallestImage + kFramePayload - 1) / kFramePayload;
}  // namespace transport

}  // namespace zuv::sim::device
