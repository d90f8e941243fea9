// The device handle and the small mechanisms on top of it. Every register
// access goes through check_offset, every request through one helper that
// turns an error number into DriverError Io with the operation's name.
#include "driver/device.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstring>

#include "common/little_endian.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "driver/driver_error.hpp"
#include "driver/host_faults.hpp"

namespace zuv::driver {
namespace {

constexpr std::string_view kTarget = "zuv_driver";
constexpr std::chrono::microseconds kPollInterval{100};
constexpr std::uint32_t kResetRequest = 0x4078020E;
// Doubles as the upper limit for a mark being written and as the mask for a mark being read, which
// works because it is all ones: a register holding 0x30007 reads as mark 7.
constexpr std::uint32_t kLargestMark = 0xFFFF;

// The length is spelled out because the magic ends in a NUL that counts; built from the bare
// literal, the view would stop at seven bytes.
constexpr std::string_view kImageMagic{"ZUVCFG1\0", 8};

bool is_hsp_register(std::uint32_t offset) {
  return offset == reg::kHspMark || offset == reg::kHspAcknowledge;
}

}  // namespace

// The two calls report failure differently: sigfillset sets errno, while pthread_sigmask returns
// the error number and that result is what must be passed on. SIGKILL and SIGSTOP cannot be
// blocked, and threads started afterwards inherit the mask.
void block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) throw DriverError::io("block device interrupt signals", errno);
  const int result = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (result != 0) throw DriverError::io("block device interrupt signals", result);
}

Device Device::open(const std::string& path, const NodeOpener& open_node) {
  log::info(kTarget, "opening ZUV device", {{"path", path}});
  if (path.find('\0') != std::string::npos) throw DriverError::invalid("NUL in path");
  // From here the device owns the node, so a throw from either request below destroys it during
  // unwinding and no explicit cleanup is needed.
  Device device(open_node(path));
  device.ioctl_value(request::kAttachZuv, 0, "attach ZUV");
  device.ioctl_value(request::kSetZuvId, 0, "set ZUV ID");
  log::info(kTarget, "ZUV device attached", {{"path", utf8_lossy(path)}});
  return device;
}

// The node must not be null, since it is asked for its clock at once. The clock is held by pointer
// and not owned, so it has to outlive the device and whatever the device is moved into.
Device::Device(std::unique_ptr<DriverNode> node, Clock& clock) : node_(std::move(node)), clock_(&clock) {
  if (Clock* own = node_->clock()) clock_ = own;
}

void Device::check_offset(std::uint32_t offset) {
  // The limit is lowered by 4 rather than the offset raised, because 0xFFFFFFFC + 4 wraps to 0 in
  // 32 bits and would pass.
  if (offset % 4 != 0 || offset > kWindowBytes - 4) {
    throw DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
  }
}

std::uint32_t Device::read_config(std::uint32_t offset) {
  check_offset(offset);
  return node_->load(offset);
}

void Device::write_config(std::uint32_t offset, std::uint32_t value) {
  check_offset(offset);
  node_->store(offset, value);
}

void Device::ioctl_value(unsigned long number, unsigned long value, const char* operation) {
  if (const int code = node_->request_value(number, value); code != 0) throw DriverError::io(operation, code);
}

void Device::ioctl_pointer(unsigned long number, void* pointer, const char* operation) {
  if (const int code = node_->request_pointer(number, pointer); code != 0) throw DriverError::io(operation, code);
}

// The request receives one argument holding the addresses of both messages, and the reply is
// filled in through its pointer. What the reply says is not judged here; that is left to the
// caller.
MailboxMessage Device::mailbox(const MailboxMessage& message) {
  MailboxMessage reply;
  MailboxArgument argument{&message, &reply};
  ioctl_pointer(request::kMailbox, &argument, "QCU mailbox transaction");
  return reply;
}

void Device::initialize() {
  log::info(kTarget, "initializing ZUV device");
  ioctl_value(request::kStopMonitoring, 0, "stop monitoring");
  MailboxMessage reset;
  reset.words[0] = kResetRequest;
  const MailboxMessage reply = mailbox(reset);
  // Only the upper halves are compared: a reply of 0x4078FFFF passes and 0x4079020E does not. A
  // throw here or at another step ends the sequence, so monitoring is not started after a rejected
  // reset.
  if (reply.words[0] >> 16 != kResetRequest >> 16) throw DriverError::invalid("unexpected QCU reset response");
  ioctl_value(request::kStartMonitoring, 0, "start monitoring");
  ioctl_value(request::kAccumulateErrors, 0, "accumulate errors");
  ioctl_value(request::kNotifyReset, 0, "notify reset");
  std::uint32_t secondary_id = 0;
  ioctl_pointer(request::kSetSecondaryZuvId, &secondary_id, "set secondary ZUV ID");
  log::info(kTarget, "ZUV device initialized");
}

std::optional<std::uint64_t> configuration_image_bytes(std::span<const std::uint8_t> image) {
  // The size is tested first so that neither the comparison nor the read of the count at bytes 8
  // to 11 runs past a short image.
  if (image.size() < kConfigurationHeaderBytes ||
      std::memcmp(image.data(), kImageMagic.data(), kImageMagic.size()) != 0) {
    return std::nullopt;
  }
  // Widened to 64 bits before multiplying: a count of 0xFFFFFFFF gives 12 + 8 * 4294967295 =
  // 34359738372, which 32 bits would wrap to a small length.
  return kConfigurationHeaderBytes + std::uint64_t{8} * load_le32(image.data() + 8);
}

void Device::replay_configuration(std::span<const std::uint8_t> image) {
  const std::optional<std::uint64_t> length = configuration_image_bytes(image);
  if (!length) throw DriverError::invalid("bad configuration image");
  log::info(kTarget, "replaying device configuration", {{"register_writes", load_le32(image.data() + 8)}});
  // Demanding the exact length before the first write lets the loop step 8 bytes at a time without
  // bounds checks. One pair means 20 bytes, so 19 or 21 are refused with no register touched.
  if (image.size() != *length) throw DriverError::invalid("bad configuration image size");
  std::uint64_t skipped = 0;
  for (std::size_t at = kConfigurationHeaderBytes; at < image.size(); at += 8) {
    const std::uint32_t offset = load_le32(image.data() + at);
    // Applied, a captured mark or acknowledgement reaches the device as if the host wrote it now.
    if (is_hsp_register(offset) && !host_fault(HostFault::ReplaysHspWrite)) {
      ++skipped;
      continue;
    }
    // Offsets are checked one by one as they are applied, so a bad one throws with the earlier
    // writes already made and the clearing below not reached.
    write_config(offset, load_le32(image.data() + at + 4));
  }
  clear_host_sync_marks();
  log::debug(kTarget, "discarded captured HSP protocol writes", {{"skipped_host_sync_writes", skipped}});
}

// Both checks come before the store, so a refused call leaves the registers alone. The value read
// back is discarded, whereas clear_host_sync_marks compares what it reads.
void Device::write_sync_mark(std::uint32_t reg, std::uint32_t value) {
  if (value > kLargestMark) throw DriverError::invalid("HSP mark out of range");
  if (!is_hsp_register(reg)) {
    throw DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg));
  }
  write_config(reg, value);
  (void)read_config(reg);
}

void Device::set_mark(std::uint32_t mark) {
  write_sync_mark(reg::kHspMark, mark);
}

void Device::clear_host_sync_marks() {
  for (const std::uint32_t offset : {reg::kHspMark, reg::kHspAcknowledge}) {
    write_config(offset, 0);
    // Bits above the low 16 are ignored: 0x10000 counts as cleared, 0x10005 is reported as 5.
    const std::uint32_t observed = read_config(offset) & kLargestMark;
    if (observed != 0) {
      throw DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}", offset, observed));
    }
  }
}

// The expected value is not masked, so one above 0xFFFF can never match and the wait runs to its
// timeout.
void Device::wait_mark_with(std::uint32_t reg, std::uint32_t expected, std::chrono::microseconds timeout,
                            const std::function<void()>& poll) {
  const std::string register_text = fmt::format("0x{:x}", reg);
  log::trace(kTarget, "waiting for HSP mark",
             {{"register", register_text},
              {"expected", expected},
              {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()}});
  const Clock::TimePoint deadline = clock_->now() + timeout;
  while (true) {
    const std::uint32_t observed = read_config(reg) & kLargestMark;
    if (observed == expected) {
      log::trace(kTarget, "observed HSP mark", {{"register", register_text}, {"observed", observed}});
      return;
    }
    // Runs before the deadline test, so on the last pass an error thrown by poll wins over the
    // timeout. An empty function is skipped, which is how wait_mark uses this loop.
    if (poll) poll();
    // Tested after the read, so a zero timeout still reads once and a sleep is followed by another
    // read before giving up. A 1 ms timeout on a clock that advances exactly by its sleeps makes
    // 11 reads and 10 sleeps.
    if (clock_->now() >= deadline) {
      throw DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed));
    }
    clock_->sleep(kPollInterval);
  }
}

void Device::wait_mark(std::uint32_t reg, std::uint32_t expected, std::chrono::microseconds timeout) {
  wait_mark_with(reg, expected, timeout, {});
}

void Device::wait_autoloader(std::chrono::microseconds timeout) {
  const Clock::TimePoint deadline = clock_->now() + timeout;
  while (true) {
    if ((read_config(reg::kAutoloaderControl) & reg::kAutoloaderBusy) == 0) return;
    if (clock_->now() >= deadline) throw DriverError::timeout("hardware autoloader");
    clock_->sleep(kPollInterval);
  }
}

void Device::attach_buffer(std::uint32_t index, const void* address, std::size_t size) {
  // Must precede the narrowing cast below, which would turn 0x100000000 into a size of 0.
  if (size > 0xFFFFFFFF) throw DriverError::invalid("host buffer too large");
  if (size == 0) throw DriverError::invalid("empty host buffer");
  AttachBufferData data{index, static_cast<std::uint32_t>(size), reinterpret_cast<std::uintptr_t>(address)};
  ioctl_pointer(request::kAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) noexcept {
  (void)node_->request_value(request::kDetachHostBuffer, index);
}

void Device::detach_all_buffers() {
  ioctl_value(request::kDetachAllHostBuffers, 0, "detach all host buffers");
}

void Device::close() {
  // Moved out first, so the device is already without a node if close throws, and the node is
  // destroyed on either way out. A second close then does nothing, but the register and request
  // methods dereference node_ and must not follow.
  const std::unique_ptr<DriverNode> node = std::move(node_);
  if (node) node->close();
}

}  // namespace zuv::driver
