// Handlers of the commands that drive the device.
#include "cli/handlers.hpp"

namespace zuv::cli {

void run(const DeviceProbe&) { not_available("device-probe"); }
void run(const Load&) { not_available("load"); }
void run(const HostRun&) { not_available("host-run"); }

}  // namespace zuv::cli
