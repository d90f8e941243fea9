/*
 * Opens a driver node according to its path's prefix, and turns a simulator settings failure into
 * the driver layer's own error type.
 */
#include "runtime/device_node.hpp"

#include <fmt/format.h>

#include "driver/driver_error.hpp"
#include "driver/linux_node.hpp"
#include "sim/settings.hpp"
#include "sim/simulated_device.hpp"

namespace zuv::runtime {

std::unique_ptr<driver::DriverNode> open_device_node(const std::string& path) {
  if (!path.starts_with(kSimulatorPrefix)) return driver::open_linux_node(path);
  try {
    // Only the text after the prefix is passed on: "sim:delay=x" arrives as "delay=x".
    return sim::open(std::string_view(path).substr(kSimulatorPrefix.size()));
  } catch (const sim::SettingsError& error) {
    throw driver::DriverError::invalid(fmt::format("simulated device: {}", error.message()));
  }
}

}  // namespace zuv::runtime
