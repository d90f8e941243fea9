// The facade of the device commands: one device, opened and prepared, onto
// which applications are loaded and whose host exchange sessions it hands
// out. Loaders and sessions borrow the device and end before the runtime.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "driver/device.hpp"
#include "driver/host_session.hpp"
#include "package/application.hpp"

namespace zuv::runtime {

// The final mark host-run loads an application with: its host exchange's
// startup mark, which the session's startup handshake then answers.
std::uint32_t host_run_final_mark(const package::Application& application);

class Runtime {
 public:
  // Blocks interrupt signals, opens the device at `path` (a "sim:" path
  // names the simulated device), initialises it and replays the
  // configuration image. A device opened before a failure is closed. Throws
  // DriverError.
  static Runtime open(const std::string& path, std::span<const std::uint8_t> configuration);

  // Loads the application with the bootloader in `bootloader_file` (an ELF
  // file), then applies its device configuration writes in order; a failing
  // write leaves the earlier ones applied. Reports the load to `progress`,
  // if any. Throws DriverError.
  void load(const package::Application& application, std::span<const std::uint8_t> bootloader_file,
            std::uint32_t final_mark, Progress* progress = nullptr);

  // A session on the application's host exchange, not started yet.
  driver::HostSession host_session(const package::Application& application);

  driver::Device& device() { return device_; }

  // Closes the device (Device::close); sessions and loaders must be done.
  void close() { device_.close(); }

 private:
  explicit Runtime(driver::Device device) : device_(std::move(device)) {}
  driver::Device device_;
};

}  // namespace zuv::runtime
