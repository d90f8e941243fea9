// The driver node of a real device: the character device opened read-write,
// its configuration window mapped, requests as ioctl calls.
#pragma once

#include <memory>
#include <string>

#include "driver/node.hpp"

namespace zuv::driver {

// Opens the node (close-on-exec) and maps 0x80000 bytes of it, shared, at
// offset 0. Throws DriverError Io "open ZUV device" or "map configuration
// BAR" (the descriptor closed first). `path` holds no NUL.
std::unique_ptr<DriverNode> open_linux_node(const std::string& path);

}  // namespace zuv::driver
