// Helpers for the simulated device's unit tests: the device's WARN events as
// JSON, and a host that drives a device the test keeps through
// driver::Device, as the loader and the host session do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/little_endian.hpp"
#include "common/log.hpp"
#include "driver/device.hpp"
#include "driver/driver_error.hpp"
#include "driver/frames.hpp"
#include "driver/host_buffer.hpp"
#include "driver/loader.hpp"
#include "driver/test_node.hpp"
#include "sim/simulated_device.hpp"

namespace zuv::sim::test {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspAcknowledge = 0x3030;
// Long enough for any answer at the default delay, short enough that a
// wait on a device that stays silent ends quickly.
inline constexpr std::chrono::milliseconds kWait = 10ms;

// The WARN events of target zuv_sim written while it lives, as the JSON objects of
// their fields (message first).
class Events {
 public:
  Events() {
    log::install(*log::Filter::parse("off,zuv_sim=warn"), log::Format::Json);
    testing::internal::CaptureStdout();
  }
  ~Events() {
    if (capturing_) stop();
  }

  std::vector<std::string> take() {
    std::istringstream lines(stop());
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) {
      // A failed expectation made while capturing lands here too.
      const auto event = nlohmann::ordered_json::parse(line, nullptr, false);
      if (event.is_discarded()) {
        ADD_FAILURE() << line;
        continue;
      }
      EXPECT_EQ(event["level"], "WARN") << line;
      events.push_back(event["fields"].dump());
    }
    return events;
  }

 private:
  std::string stop() {
    capturing_ = false;
    std::string out = testing::internal::GetCapturedStdout();
    log::install(*log::Filter::parse("info"), log::Format::Human);
    return out;
  }
  bool capturing_ = true;
};

inline std::string violation(std::string_view expected, std::string_view came) {
  nlohmann::ordered_json fields;
  fields["message"] = "simulated device protocol violation";
  fields["expected"] = expected;
  fields["came"] = came;
  return fields.dump();
}

// The message of the DriverError a host step throws; "ok" when it throws
// nothing.
inline std::string outcome(const std::function<void()>& step) {
  try {
    step();
  } catch (const driver::DriverError& error) {
    return error.message();
  }
  return "ok";
}

// A node that passes everything on to a device the test keeps.
class NodeRef final : public driver::DriverNode {
 public:
  explicit NodeRef(SimulatedDevice& device) : device_(device) {}
  std::uint32_t load(std::uint32_t offset) override { return device_.load(offset); }
  void store(std::uint32_t offset, std::uint32_t value) override { device_.store(offset, value); }
  int request_value(unsigned long number, unsigned long value) override { return device_.request_value(number, value); }
  int request_pointer(unsigned long number, void* pointer) override { return device_.request_pointer(number, pointer); }

 private:
  SimulatedDevice& device_;
};

// The host's handle on a device the test keeps, with time that passes only
// in its sleeps, so a wait on a silent device ends at once.
struct Host {
  explicit Host(SimulatedDevice& sim) : device(std::make_unique<NodeRef>(sim), clock) {}
  driver::test::FakeClock clock;
  driver::Device device;
};

// A device with its host, initialised.
struct Bench {
  explicit Bench(std::string_view settings = "") : sim(make(settings)), host(*sim) { bring_up(); }
  Bench(std::string_view settings, package::HostExchange program, std::vector<CounterSlice> counters = {})
      : sim(std::make_unique<SimulatedDevice>(parse_settings(settings), std::move(program), std::move(counters))),
        host(*sim) {
    bring_up();
  }
  static std::unique_ptr<SimulatedDevice> make(std::string_view settings) {
    return std::make_unique<SimulatedDevice>(parse_settings(settings));
  }
  driver::Device& device() { return host.device; }
  // What Device::open and Device::initialize ask of the driver, and the
  // replay of an image without writes, which ends with the HSP registers
  // cleared: a device then takes the host's accesses as its own.
  void bring_up() {
    host.device.ioctl_value(driver::request::kAttachZuv, 0, "attach ZUV");
    host.device.ioctl_value(driver::request::kSetZuvId, 0, "set ZUV ID");
    host.device.initialize();
    // As clear_host_sync_marks writes them, without its check, which a
    // stuck register fails.
    for (const std::uint32_t offset : {kHspMark, kHspAcknowledge}) {
      host.device.write_config(offset, 0);
      host.device.read_config(offset);
    }
  }

  std::unique_ptr<SimulatedDevice> sim;
  Host host;
};

// One step of the autoloader sequence as the host makes it.
struct AutoloaderStep {
  enum Kind { Write, Read, Wait } kind;
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

// The host's sequence for a bootloader of `bytes` bytes (whole KiB) on
// `tiles` tiles.
inline std::vector<AutoloaderStep> autoloader_sequence(std::uint32_t tiles, std::uint32_t bytes = 1024) {
  std::vector<AutoloaderStep> steps{{AutoloaderStep::Write, kAutoloaderControl, 0}};
  for (std::uint32_t i = 0; i < bytes / 4; ++i) {
    steps.push_back({AutoloaderStep::Write, kAutoloaderData, 0xB0070000 + i});
    if (i % 32 == 31) steps.push_back({AutoloaderStep::Read, kAutoloaderControl});
  }
  const std::uint32_t e = (bytes / 4 - 1) & 0x3F;
  steps.push_back({AutoloaderStep::Write, kAutoloaderDescriptor, 0x02000000 | bytes});
  steps.push_back({AutoloaderStep::Write, kAutoloaderControl, e | 0x100100});
  steps.push_back({AutoloaderStep::Wait});
  steps.push_back({AutoloaderStep::Write, kAutoloaderDescriptor, bytes / 1024 | 0x209C000});
  steps.push_back({AutoloaderStep::Write, kAutoloaderControl, e | (tiles - 1) << 9 | 0x100});
  steps.push_back({AutoloaderStep::Wait});
  return steps;
}

// Throws DriverError Timeout where the autoloader stays busy.
inline void run(driver::Device& device, const std::vector<AutoloaderStep>& steps) {
  for (const AutoloaderStep& step : steps) {
    switch (step.kind) {
      case AutoloaderStep::Write: device.write_config(step.offset, step.value); break;
      case AutoloaderStep::Read: device.read_config(step.offset); break;
      case AutoloaderStep::Wait: device.wait_autoloader(kWait); break;
    }
  }
}

struct TileLoad {
  std::uint32_t tile = 0;
  std::vector<std::uint8_t> image;
};

// `bytes` bytes that differ from tile to tile.
inline std::vector<std::uint8_t> image_of(std::uint32_t tile, std::size_t bytes) {
  std::vector<std::uint8_t> image(bytes);
  std::uint32_t state = tile * 2654435761u + 1;
  for (auto& byte : image) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

// 64 tiles from `first`, each with an image of `bytes` bytes.
inline std::vector<TileLoad> batch_of(std::uint32_t first, std::size_t bytes) {
  std::vector<TileLoad> tiles;
  for (std::uint32_t i = 0; i < 64; ++i) tiles.push_back({first + i, image_of(first + i, bytes)});
  return tiles;
}

// A tile image as the loader frames it: padded with zeros to the least the
// bootloader takes.
inline std::vector<std::uint8_t> padded(std::vector<std::uint8_t> image) {
  if (image.size() < driver::loader::kMinTileImageBytes) image.resize(driver::loader::kMinTileImageBytes, 0);
  return image;
}

// The frames a tile's image takes once padded.
inline std::size_t frames_of(std::size_t image_bytes) {
  return driver::frame_count(std::max(image_bytes, driver::loader::kMinTileImageBytes));
}

// The transport buffer of a batch as the host fills it: the descriptor
// table, zeros, each tile's padded image in frames one after another, zeros.
inline void write_batch(std::span<std::uint8_t> transport, const std::vector<TileLoad>& tiles) {
  std::fill(transport.begin(), transport.end(), 0);
  std::size_t next = 4096;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::vector<std::uint8_t> frames = driver::frame_tile(tiles[i].tile, padded(tiles[i].image));
    store_le(transport.data() + 8 * i, next, 4);
    store_le(transport.data() + 8 * i + 4, frames.size() / driver::kFrameBytes, 4);
    std::memcpy(transport.data() + next, frames.data(), frames.size());
    next += frames.size();
  }
}

// Host access open, host buffer 0 attached, exchange buffers 8 to 15 in the
// loader's setting, as during a load.
struct Transport {
  Transport(driver::Device& device, std::size_t size)
      : buffer(size), attachment(open_host_access(device), 0, buffer.bytes()), guard(device) {
    guard.restore_primary();
  }
  static driver::Device& open_host_access(driver::Device& device) {
    device.write_config(driver::loader::kHostAccessRegister, driver::loader::kHostAccessValue);
    return device;
  }
  std::span<std::uint8_t> bytes() { return buffer.bytes_mut(); }

  driver::HostBuffer buffer;
  driver::BufferAttachment attachment;
  driver::ExchangeBufferGuard guard;
};

// A mark the device must take; throws DriverError Timeout when it does not.
inline void submit(driver::Device& device, std::uint32_t mark) {
  device.set_mark(mark);
  device.wait_mark(kHspMark, 0, kWait);
}

// An acknowledgement the device must take, with the waits of a phase
// around it; throws DriverError Timeout.
inline void acknowledge(driver::Device& device) {
  device.wait_mark(kHspAcknowledge, 0, kWait);
  device.write_sync_mark(kHspAcknowledge, 1);
  device.wait_mark(kHspAcknowledge, 0, kWait);
}

// A whole load of 64 one-frame tiles from tile 0 up to the running
// application. The transport stays attached; the exchange buffers go back.
inline void load_application(driver::Device& device, Transport& transport, std::uint32_t final_mark = 1) {
  run(device, autoloader_sequence(64));
  write_batch(transport.bytes(), batch_of(0, 100));
  submit(device, 1);
  std::fill(transport.bytes().begin(), transport.bytes().end(), 0xFF);
  device.wait_mark(kHspMark, 0, kWait);
  submit(device, 1);
  submit(device, final_mark);
  transport.guard.restore_all();
}

// The transport buffer for batches of 64 tiles of `frames` frames each.
inline std::size_t transport_bytes(std::size_t frames) {
  return 4096 + 64 * frames * driver::kFrameBytes;
}

// ... and for tiles whose images have `image_bytes` bytes before padding.
inline std::size_t transport_for(std::size_t image_bytes) {
  return transport_bytes(frames_of(image_bytes));
}

}  // namespace zuv::sim::test
