/*
 * Carries a device command from opening to host calls: open prepares the device, load puts an
 * application on it, and host_session then gives the handle for its exchange. The value from
 * host_run_final_mark is meant for load's final_mark.
 */
#include "runtime/runtime.hpp"

#include "driver/host_faults.hpp"
#include "driver/loader.hpp"
#include "runtime/device_node.hpp"

namespace zuv::runtime {

std::uint32_t host_run_final_mark(const package::Application& application) {
  // The batch count starts the application with a mark its session does not expect.
  if (driver::host_fault(driver::HostFault::BatchCountMark)) {
    // Integer division counts whole batches, so 128 tiles in batches of 64 give mark 2.
    return static_cast<std::uint32_t>(application.tiles.size() / driver::loader::kBatchTiles);
  }
  return application.host_exchange.startup_mark;
}

Runtime Runtime::open(const std::string& path, std::span<const std::uint8_t> configuration) {
  driver::block_device_interrupt_signals();
  Runtime runtime(driver::Device::open(path, open_device_node));
  // The local runtime already owns the device, so a throw from either step destroys it on
  // unwinding.
  runtime.device_.initialize();
  runtime.device_.replay_configuration(configuration);
  return runtime;
}

void Runtime::load(const package::Application& application, std::span<const std::uint8_t> bootloader_file,
                   std::uint32_t final_mark, Progress* progress) {
  {
    // The block destroys the loader before the configuration writes begin.
    driver::Loader loader(device_, bootloader_file);
    loader.load(application, final_mark, progress);
  }
  for (const package::DeviceConfigWrite& write : application.device_config_writes) {
    device_.write_config(write.offset, write.value);
  }
}

driver::HostSession Runtime::host_session(const package::Application& application) {
  return driver::HostSession(device_, application.host_exchange);
}

}  // namespace zuv::runtime
