// The simulated device: a driver node with a model of the device behind it,
// chosen by a device path "sim:SETTINGS" (settings.hpp) when there is no
// hardware.
//
// The model has no clock. It moves one step on every register load, so the
// host's own polling is what lets it progress and a run goes the same way
// every time: a mark, an acknowledgement or an autoloader job is answered
// `delay` loads after the host wrote it.
//
// It checks the host's side as the hardware would notice it: the bring-up
// requests in their order, the control-unit request, HSP writes, autoloader
// writes, exchange-buffer control values and host-buffer attachment. The first
// breach is a WARN event "simulated device protocol violation" (target
// zuv_sim) with the fields `expected` and `came`; from then on the device no
// longer answers: mailbox replies are all zero, HSP registers keep what the
// host wrote, and an autoloader job stays busy. The driver itself still works,
// so requests keep returning 0. When the node ends it reports, as WARN events,
// host buffers still attached and exchange-buffer or CCSR registers not back
// at their operational values.
//
// With time=virtual the device also offers a clock for the host's waits on
// which time passes only when the host sleeps: a wait that times out ends at
// once, after exactly as many polls as it would make in real time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "driver/clock.hpp"
#include "driver/node.hpp"
#include "sim/settings.hpp"
#include "sim/transcript.hpp"

namespace zuv::sim {

struct RequestInfo;

class SimulatedDevice final : public driver::DriverNode {
 public:
  // Throws SettingsError when the transcript cannot be created.
  explicit SimulatedDevice(Settings settings);
  ~SimulatedDevice() override;
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  std::uint32_t load(std::uint32_t offset) override;
  void store(std::uint32_t offset, std::uint32_t value) override;
  int request_value(unsigned long number, unsigned long value) override;
  int request_pointer(unsigned long number, void* pointer) override;

  // Copies between an attached host buffer and the device, as its DMA does;
  // false, with nothing copied, when the index is not attached or the range
  // does not lie inside the buffer.
  bool dma_read(std::uint32_t index, std::uint64_t offset, std::span<std::uint8_t> into) const;
  bool dma_write(std::uint32_t index, std::uint64_t offset, std::span<const std::uint8_t> from);

  // The clock of time=virtual; null with time=real.
  driver::Clock* clock() override { return clock_.get(); }

  // Whether a protocol violation has ended the device's answers.
  bool silent() const { return silent_; }

 private:
  struct HostBuffer {
    std::uint64_t address;
    std::uint32_t size;
  };

  // An HSP register: a non-zero value the host writes is pending until the
  // device takes it and clears the register.
  struct Handshake {
    std::uint32_t offset;
    std::string_view what;
    std::optional<std::uint32_t> stuck;  // reads this, ignores writes
    std::optional<std::uint32_t> take_limit;
    std::uint32_t taken = 0;
    bool pending = false;
    std::uint32_t steps_left = 0;
  };

  struct AutoloaderJob {
    bool running = false;
    std::uint32_t steps_left = 0;
  };

  // Where bytes [offset, offset + size) of an attached buffer are in host
  // memory; null when they are not all inside one.
  std::uint8_t* host_bytes(std::uint32_t index, std::uint64_t offset, std::size_t size) const;
  std::uint32_t& reg(std::uint32_t offset) { return registers_[offset / 4]; }
  bool ready() const;
  std::string next_bring_up_step() const;

  int request(unsigned long number, unsigned long value, void* pointer, bool by_pointer);
  int handle(const RequestInfo& info, unsigned long value, void* pointer);
  void bring_up_step(const RequestInfo& info);
  void mailbox(const driver::MailboxArgument& argument);
  int attach(const driver::AttachBufferData& data);
  int detach(unsigned long index);

  void step();
  void advance(Handshake& handshake);
  void store_handshake(Handshake& handshake, std::uint32_t value);
  void store_exchange_buffer(std::uint32_t instance, std::uint32_t value);
  void close_report();

  void violation(std::string expected, std::string came);
  void warn_at_close(std::string_view message, std::string line, std::initializer_list<log::Field> fields);
  void record(std::string line);

  Settings settings_;
  Transcript transcript_;
  std::unique_ptr<driver::Clock> clock_;
  std::vector<std::string> findings_;  // transcript lines that follow the access being recorded
  std::vector<std::uint32_t> registers_;
  std::size_t bring_up_done_ = 0;
  bool silent_ = false;
  Handshake mark_;
  Handshake acknowledge_;
  AutoloaderJob autoloader_;
  std::uint16_t loader_buffers_ = 0;              // exchange buffers at the loader's control value
  std::optional<std::uint32_t> ccsr_to_restore_;  // CCSR before they left their operational values
  std::map<std::uint32_t, HostBuffer> buffers_;
  std::vector<std::uint32_t> request_counts_;  // per entry of settings_.failures
};

// The node of a "sim:" device path; `settings` is the text after the colon.
// Throws SettingsError.
std::unique_ptr<driver::DriverNode> open(std::string_view settings);

}  // namespace zuv::sim
