/*
 * Runs the device layer against simulated devices whose settings string selects a fault, and
 * compares the resulting error text with the expected one. Each case pairs settings with a short
 * sequence of device calls, and "ok" stands for a sequence that finished without a driver error.
 */
#include "runtime/device_node.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/log.hpp"
#include "driver/device.hpp"
#include "driver/driver_error.hpp"

namespace zuv::runtime {
namespace {

using driver::Device;
using driver::DriverError;
using namespace std::chrono_literals;

// Catches DriverError alone; another exception type escapes and fails the test instead of being
// compared as text.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const DriverError& error) {
    return error.message();
  }
  return "ok";
}

// The device layer on the simulated device: each fault of the device shows
// as the message a host sees from real hardware failing that way. Virtual
// time makes the timeouts immediate.
TEST(SimulatedDeviceFaults, ReachTheHostAsItsMessages) {
  log::install(*log::Filter::parse("off"), log::Format::Human);
  struct Case {
    const char* settings;
    std::function<void(Device&)> step;
    const char* message;
  };
  const auto replay = [](Device& d) {
    d.replay_configuration(std::vector<std::uint8_t>{'Z', 'U', 'V', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0});
  };
  // After the replay, as the runtime does it: until then the device takes
  // writes as the configuration image's.
  const auto mark_taken = [&](Device& d) {
    // The mark is set to 5 and then awaited as 0, so the wait succeeds only if the device clears
    // it; with take-marks=0 it stays 5 and the wait times out.
    replay(d);
    d.set_mark(5);
    d.wait_mark(driver::reg::kHspMark, 0, 1ms);
  };
  const auto autoloader = [&](Device& d) {
    replay(d);
    // Raises the busy bit first, so that the wait has something to see cleared.
    d.write_config(driver::reg::kAutoloaderControl, driver::reg::kAutoloaderBusy);
    d.wait_autoloader(1ms);
  };
  // The buffer is a local, so it is detached before the lambda returns and its storage ends.
  const auto attach = [](Device& d) {
    const std::uint8_t byte = 0;
    d.attach_buffer(0, &byte, 1);
    d.detach_buffer(0);
  };
  const Case cases[] = {
      {"time=virtual", replay, "ok"},
      {"time=virtual,stuck-mark=3", replay, "invalid device data: HSP register 0x302c did not clear: observed 3"},
      {"time=virtual,stuck-ack=0x10004", replay, "invalid device data: HSP register 0x3030 did not clear: observed 4"},
      {"time=virtual", mark_taken, "ok"},
      {"time=virtual,take-marks=0", mark_taken, "device timeout: HSP register 0x302c: expected 0, observed 5"},
      {"time=virtual", autoloader, "ok"},
      {"time=virtual,fault=autoloader-busy", autoloader, "device timeout: hardware autoloader"},
      {"time=virtual", attach, "ok"},
      {"time=virtual,fail=attach-host-buffer:ENOMEM", attach,
       "attach host buffer: Cannot allocate memory (os error 12)"},
      {"time=virtual,fail=detach-all-host-buffers:EIO", [](Device& d) { d.detach_all_buffers(); },
       "detach all host buffers: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    // A new device for each case keeps one case's fault or leftover mark out of the next. Opening
    // and initializing stay outside outcome(), so a failure there is not mistaken for the step's
    // result.
    Device device = Device::open(std::string(kSimulatorPrefix) + c.settings, open_device_node);
    device.initialize();
    EXPECT_EQ(outcome([&] { c.step(device); }), c.message) << c.settings;
  }
}

TEST(SimulatedDeviceFaults, RefusesSettingsItDoesNotTake) {
  // The message shows the settings error after its conversion in open_device_node, which adds
  // "simulated device: " before the parser's text.
  EXPECT_EQ(outcome([] { (void)open_device_node("sim:delay=x"); }),
            "invalid device data: simulated device: \"delay=x\": invalid digit found in string");
}

}  // namespace
}  // namespace zuv::runtime
