// Handlers of the commands that drive the device.
#include "cli/handlers.hpp"
#include "common/output.hpp"
#include "driver/device.hpp"
#include "runtime/device_node.hpp"

namespace zuv::cli {

void run(const DeviceProbe& command) {
  driver::block_device_interrupt_signals();
  driver::Device device = driver::Device::open(command.device, runtime::open_device_node);
  device.initialize();
  write_stdout("deviceProbe=PASS\n");
}

void run(const Load&) {
  not_available("load");
}
void run(const HostRun&) {
  not_available("host-run");
}

}  // namespace zuv::cli
