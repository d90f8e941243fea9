// libFuzzer target: any bytes replayed as a configuration image into an
// initialised simulated device are applied or refused with DriverError,
// never more; the device model checks every write the replay makes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/log.hpp"
#include "driver/device.hpp"
#include "driver/driver_error.hpp"
#include "sim/simulated_device.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zuv::log::install(*zuv::log::Filter::parse("off"), zuv::log::Format::Human);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuv::driver::Device device =
      zuv::driver::Device::open("sim:", [](const std::string&) { return zuv::sim::open("time=virtual"); });
  device.initialize();
  try {
    device.replay_configuration(std::span(data, size));
  } catch (const zuv::driver::DriverError&) {
  }
  return 0;
}
