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
//
// Loading. The autoloader collects the secondary bootloader: control 0 to
// 0x2068; its words to the data register 0x2070 (a 32-word FIFO: the host
// reads the control register after every 32nd word); 0x2000000 | L to the
// descriptor 0x206C, L the bytes collected (1024 to 4096, whole KiB); the
// copy job e | 0x100100 to control, e = (L / 4 - 1) & 0x3F; (L / 1024) |
// 0x209C000 to the descriptor; the install job e | (n - 1) << 9 | 0x100 for
// n tiles, a multiple of 64 (installed_tiles). No autoloader register is
// written while a job runs; a job started before any control 0 installs
// nothing. The bootloader then takes a batch of 64 tiles per mark 1, with
// exchange buffers 8 to 15 at the loader control value and, in host buffer 0
// (the transport buffer), 64 descriptor entries (u32 offset, u32 frames) at
// 0, zeros up to 4096 and from there each tile's frames (driver/frames.hpp)
// without gaps. Frame k's image bytes land at tile address 0x4C010 + 992k;
// the device keeps a byte count and a digest per tile (tile_memory). After the
// last batch a mark 1 is the execute sentinel (the transport buffer all
// 0xFF) and the next mark the application's initial synchronization
// (initial_sync); then the application runs. Marks before any bootloader was
// begun are simply taken.
//
// Host session. While the application runs, a mark 1 asks for a session; the
// first acknowledgement after it is the startup acknowledgement, each later
// one a phase of a host call. An acknowledgement before the application runs
// or before that mark is a violation. Without a package every one is taken.
//
// The device program (package=PATH). At the startup acknowledgement every
// page of the attach order must be attached under its index with its size.
// A call begins with the acknowledgement after the previous call's last
// phase: the command word in the command page names it (the first call with
// that command and at least one phase), and it owns the next `phases`
// acknowledgements. Output byte k is (input byte k mod n) + 1 mod 256, n the
// input image's length, or k mod 256 when n is 0; output slices are filled
// from it. A call whose slices share no page bytes reads its inputs when
// phase 0 is taken and writes its outputs when the last phase is; a streamed
// call reads input batch b at phase 2b, writes output batch j at phase
// 2(input batches + j) + 1 and every output slice still unwritten at the last
// phase. Outputs are written as the acknowledgement is taken, so the host
// finds them once its wait succeeds.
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
#include "package/application.hpp"
#include "sim/device_interface.hpp"
#include "sim/host_program.hpp"
#include "sim/loader_model.hpp"
#include "sim/model_support.hpp"
#include "sim/settings.hpp"
#include "sim/transcript.hpp"

namespace zuv::sim {

struct RequestInfo;

class SimulatedDevice final : public driver::DriverNode {
 public:
  // What a package= setting gives the device: the program of its host
  // calls and what a load must leave in its tiles.
  struct Package {
    HostProgram program;
    std::shared_ptr<const ExpectedTiles> tiles;
  };

  // Throws SettingsError when the transcript cannot be created or the
  // package of settings.package cannot be read.
  explicit SimulatedDevice(Settings settings);
  // Runs the calls of `program`, with `counters` in their output images;
  // settings.package is not read.
  SimulatedDevice(Settings settings, package::HostExchange program, std::vector<CounterSlice> counters = {});
  ~SimulatedDevice() override;
  // Reports what the host left undone and throws when the transcript could
  // not be written.
  void close() override;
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

  // The tiles the bootloader was installed on; 0 before that.
  std::uint32_t installed_tiles() const { return loader_.installed_tiles(); }
  // What the current load wrote into a tile's memory; nullopt for a tile it
  // did not load.
  std::optional<TileMemory> tile_memory(std::uint32_t tile) const { return loader_.tile_memory(tile); }
  bool application_running() const { return loader_.application_running(); }
  // The application's initial synchronization mark, once taken.
  std::optional<std::uint32_t> initial_sync() const { return loader_.initial_sync(); }

 private:
  SimulatedDevice(Settings settings, Package package);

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
    // The host reads a register back once right after it writes a value;
    // the reads at 0 after that are its waits.
    bool readback_due = false;
    std::uint32_t zero_reads = 0;  // since the last value written
    std::uint32_t ignored = 0;     // values a stuck register did not take
  };

  struct AutoloaderJob {
    bool running = false;
    std::uint32_t steps_left = 0;
  };

  std::uint32_t& reg(std::uint32_t offset) { return registers_[offset / 4]; }
  bool ready() const;
  std::string next_bring_up_step() const;

  int request(unsigned long number, unsigned long value, void* pointer, bool by_pointer);
  int handle(const RequestInfo& info, unsigned long value, void* pointer);
  void bring_up_step(const RequestInfo& info);
  void mailbox(const device::MailboxRecord& argument);
  int attach(const device::AttachRecord& data);
  int detach(unsigned long index);

  void step();
  void advance(Handshake& handshake);
  HspAnswer answer(const Handshake& handshake, std::uint32_t value);
  void store_handshake(Handshake& handshake, std::uint32_t value);
  void store_exchange_buffer(std::uint32_t instance, std::uint32_t value);
  void store_configuration(std::uint32_t offset, std::uint32_t value);
  void end_configuration(std::uint32_t offset, std::uint32_t value);
  HostSetting host_setting();
  // " as the configuration image set it" when the register holds what the
  // image wrote there, else nothing.
  std::string as_image_set(std::uint32_t offset, std::uint32_t value) const;
  void close_report();

  void violation(std::string expected, std::string came);
  void warn_at_close(std::string_view message, std::string line, std::initializer_list<log::Field> fields);
  void record(std::string line);
  std::vector<std::string>* notes() { return transcript_.active() ? &findings_ : nullptr; }

  Settings settings_;
  Transcript transcript_;
  std::unique_ptr<driver::Clock> clock_;
  std::vector<std::string> findings_;  // transcript lines that follow the access being recorded
  std::vector<std::uint32_t> registers_;
  std::size_t bring_up_done_ = 0;
  bool silent_ = false;
  bool closed_ = false;
  Handshake mark_;
  Handshake acknowledge_;
  AutoloaderJob autoloader_;
  std::uint16_t loader_buffers_ = 0;              // exchange buffers at the loader's control value
  std::optional<std::uint32_t> ccsr_to_restore_;  // CCSR before they left their operational values
  HostMemory memory_;
  std::vector<std::uint32_t> request_counts_;  // per entry of settings_.failures
  LoaderModel loader_;
  HostProgram program_;
  std::optional<std::uint32_t> raise_mark_;  // the device writes the mark register at the next load
  // Between bring-up and the first write to an HSP register the host
  // replays the configuration image, whose writes are its own business.
  bool configuring_ = false;
  std::map<std::uint32_t, std::uint32_t> image_values_;  // what the image left where nothing wrote since
  std::vector<std::uint8_t> image_;                      // of settings_.image, when given
  std::size_t image_next_ = 12;                          // where its next write is
  bool detached_all_ = false;                            // since the host asked for a session
};

// The node of a "sim:" device path; `settings` is the text after the colon.
// Throws SettingsError.
std::unique_ptr<driver::DriverNode> open(std::string_view settings);

}  // namespace zuv::sim
