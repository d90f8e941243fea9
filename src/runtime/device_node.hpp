// Which driver node a device path names: "sim:" and its settings name the
// simulated device, any other path the node of a real driver.
#pragma once

#include <memory>
#include <string>

#include "driver/node.hpp"

namespace zuv::runtime {

inline constexpr std::string_view kSimulatorPrefix = "sim:";

// Throws DriverError: Io from the real node's open and map, Invalid for
// settings the simulated device does not take.
std::unique_ptr<driver::DriverNode> open_device_node(const std::string& path);

}  // namespace zuv::runtime
