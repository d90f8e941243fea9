// libFuzzer target: any bytes given as a bootloader file either give a
// bootloader the autoloader can take (1 to 4 KiB, a whole number of KiB,
// holding the segment's bytes) or fail with DriverError, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/driver_error.hpp"
#include "driver/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const std::vector<std::uint8_t> bootloader = zuv::driver::read_bootloader(std::span(data, size));
    if (bootloader.empty() || bootloader.size() > zuv::driver::loader::kMaxBootloaderBytes ||
        bootloader.size() % zuv::driver::loader::kBootloaderUnit != 0) {
      std::abort();
    }
  } catch (const zuv::driver::DriverError&) {
  }
  return 0;
}
