// The device model behind the "sim:" driver node: the register window with
// the side effects the host relies on, the bring-up requests, the control
// unit's reset answer and host-buffer attachment, with the checks of the
// host's side that the hardware would make.
//
// It deliberately knows nothing of the host library above the node: it is
// written from what the device sees (register accesses and requests), so a
// host that takes a wrong turn meets the same silence it would on hardware.
// The bootloader and the running application are models of their own
// (loader_model.hpp, host_program.hpp); this file routes the autoloader
// registers and the HSP values to them when the device would act.
#include "sim/simulated_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "common/file.hpp"
#include "common/file_descriptor.hpp"
#include "common/little_endian.hpp"
#include "sim/expected_tiles.hpp"
#include "sim/names.hpp"

namespace zuv::sim {
namespace {

namespace request = device::request;
namespace reg = device::reg;
namespace xb = device::exchange_buffer;

// Serves both as the largest value the host may write to an HSP register and as the mask that
// decides whether a written value is pending.
constexpr std::uint32_t kHspMarkLimit = reg::kHspValueMask;
// CCSR after reset; bits 1 and 10 are the ones the loader configuration clears.
constexpr std::uint32_t kCcsrAtReset = 0x402;

// The host's side of bring-up, in the order the device expects it.
constexpr unsigned long kBringUp[] = {
    request::kAttachZuv,       request::kSetZuvId,         request::kStopMonitoring, request::kMailbox,
    request::kStartMonitoring, request::kAccumulateErrors, request::kNotifyReset,    request::kSetSecondaryZuvId,
};
// bring_up_done_ counts the steps done, so the device is ready exactly when it equals this.
constexpr std::size_t kBringUpSteps = std::size(kBringUp);
// Stop monitoring on a ready device starts the initialisation again.
constexpr std::size_t kInitialisationStart = 2;

using MailboxWords = std::array<std::uint32_t, device::kMailboxWords>;
// Compared with the host's request word for word. Its command half gives the reply 0x40780000, or
// 0xC0780000 under fault=reset-reply, where kRefused is added.
constexpr MailboxWords kResetRequest{0x4078020E, 0, 0, 0, 0};
// The control unit echoes the command in the upper half and reports success
// (0) in the lower half; a refusal sets bit 31.
constexpr std::uint32_t kCommandMask = 0xFFFF0000;
constexpr std::uint32_t kRefused = 0x80000000;

constexpr std::uint32_t kExchangeBuffers = xb::kInstances;
constexpr std::uint32_t kLoaderControl = xb::kLoaderControl;
constexpr std::uint32_t exchange_buffer_address(std::uint32_t instance) {
  return xb::address(instance);
}
constexpr std::uint32_t operational_control(std::uint32_t instance) {
  return xb::operational(instance);
}

// The inverse of the instance-to-address mapping: the primary block gives instances 0 to 7 and the
// secondary block 8 to 15, so kSecondary + 2 * kStride is instance 10. Any offset between the
// strides or past the eighth buffer gives nullopt, and the store is then treated as one to an
// ordinary register.
std::optional<std::uint32_t> exchange_buffer_at(std::uint32_t offset) {
  for (const std::uint32_t block : {xb::kPrimary, xb::kSecondary}) {
    if (offset >= block && (offset - block) % xb::kStride == 0 && (offset - block) / xb::kStride < 8) {
      return (block == xb::kPrimary ? 0 : 8) + (offset - block) / xb::kStride;
    }
  }
  return std::nullopt;
}

// registers_ has one entry for each 4-byte word of the window, so an offset must pass this test
// before it is used as an index.
bool valid_offset(std::uint32_t offset) {
  return offset % 4 == 0 && offset < device::kWindowBytes;
}

// Reads kMailboxWords words from the pointer, so callers check for null first.
std::string words(const std::uint32_t* message) {
  return fmt::format("{:#x}", fmt::join(message, message + device::kMailboxWords, " "));
}

// Time that passes only in sleeps.
class VirtualClock final : public driver::Clock {
 public:
  // Polling without sleeping never moves this clock: a host that waits for a timeout must sleep to
  // reach it.
  TimePoint now() override { return now_; }
  void sleep(std::chrono::microseconds duration) override { now_ += duration; }

 private:
  TimePoint now_{};
};

// Builds what the device runs and what it expects in the tiles. Without a package both are empty:
// a default HostProgram and a null tile image. Errors from reading the file leave as SettingsError
// with the path added, so a caller handles a bad path like any other bad setting.
SimulatedDevice::Package package_of(const Settings& settings) {
  if (settings.package.empty()) return {HostProgram(), nullptr};
  try {
    // The device's read of the package is its own, not the program's.
    package::Application application = package::Application::read(FileDescriptor::open_read(settings.package), nullptr,
                                                                  package::Application::Events::Quiet);
    log::info("zuv_sim", "simulated device read application package",
              {{"path", settings.package}, {"tiles", application.tiles.size()}});
    // The tile image and the counter slices are both derived from the whole application, so they
    // must be computed before host_exchange is moved out of it below.
    auto tiles = std::make_shared<const ExpectedTiles>(expected_tile_memory(application));
    std::vector<CounterSlice> counters = profile_counter_slices(application, CounterModel{.seed = settings.seed});
    return {HostProgram(std::move(application.host_exchange), std::move(counters)), std::move(tiles)};
  } catch (const Error& error) {
    throw SettingsError(fmt::format("cannot read package {}: {}", settings.package, error.message()));
  }
}

// The configuration image of an image= setting, checked as the host checks
// it before it replays one.
std::vector<std::uint8_t> image_of(const Settings& settings) {
  // An empty vector stands for "no image to compare with". No valid image is empty, since each has
  // at least its 12-byte header, so the later empty() tests cannot confuse the two.
  if (settings.image.empty()) return {};
  constexpr std::size_t kLargestImage = std::size_t{256} << 20;
  std::vector<std::uint8_t> image;
  try {
    read_rest(FileDescriptor::open_read(settings.image), image, kLargestImage);
  } catch (const Error& error) {
    throw SettingsError(fmt::format("cannot read configuration image {}: {}", settings.image, error.message()));
  }
  // The header is 8 bytes of magic and a little-endian 32-bit count, followed by 8 bytes for each
  // write: offset, then value. An image of 3 writes is thus exactly 36 bytes. The length is tested
  // first so that the header reads stay inside the buffer, and the 64-bit product cannot overflow.
  // The replay check steps through the entries by 8 and relies on landing exactly on the end.
  if (image.size() < 12 || std::memcmp(image.data(), "ZUVCFG1\0", 8) != 0 ||
      image.size() != 12 + std::uint64_t{8} * load_le32(image.data() + 8)) {
    throw SettingsError(fmt::format("configuration image {} is not one", settings.image));
  }
  return image;
}

}  // namespace

// The settings are copied, not moved, into the next constructor: package_of reads them in the same
// argument list, and the order in which arguments are evaluated is not fixed.
SimulatedDevice::SimulatedDevice(Settings settings) : SimulatedDevice(settings, package_of(settings)) {}

// The caller supplies the host calls directly, so there is no tile image to compare a load with,
// and settings.package is not read.
SimulatedDevice::SimulatedDevice(Settings settings, package::HostExchange program, std::vector<CounterSlice> counters)
    : SimulatedDevice(std::move(settings), Package{HostProgram(std::move(program), std::move(counters)), nullptr}) {}

// The constructor the other two end in. Several initializers read settings_, the parameter having
// been moved from, so settings_ must stay declared ahead of those members in the class. It throws
// SettingsError when the configuration image cannot be read or is malformed.
SimulatedDevice::SimulatedDevice(Settings settings, Package package)
    : settings_(std::move(settings)),
      registers_(device::kWindowBytes / 4),
      mark_{reg::kHspMark, "mark", settings_.stuck_mark, settings_.marks_taken},
      acknowledge_{reg::kHspAcknowledge, "acknowledgement", settings_.stuck_acknowledge,
                   settings_.acknowledgements_taken},
      request_counts_(settings_.failures.size()),
      loader_({settings_.sentinel_reply, settings_.loader_mark}, std::move(package.tiles)),
      program_(std::move(package.program)),
      image_(image_of(settings_)) {
  if (!settings_.transcript.empty()) transcript_ = Transcript::open(settings_.transcript);
  if (settings_.virtual_time) clock_ = std::make_unique<VirtualClock>();
  reg(reg::kCcsr) = kCcsrAtReset;
  // The buffers start in operational state, so a run that never touches them has nothing to report
  // at close.
  for (std::uint32_t i = 0; i < kExchangeBuffers; ++i) reg(exchange_buffer_address(i)) = operational_control(i);
  // A stuck value is written once, here. store_handshake returns before it changes a stuck
  // register, so the host keeps reading this value.
  for (const Handshake* handshake : {&mark_, &acknowledge_}) {
    if (handshake->stuck) reg(handshake->offset) = *handshake->stuck;
  }
}

SimulatedDevice::~SimulatedDevice() {
  if (closed_) return;
  // A run that failed: its transcript is kept all the same, a failure to
  // write it only reported.
  close_report();
  transcript_.finish();
}

// closed_ is set first: should anything after it throw, the destructor does not write the report a
// second time.
void SimulatedDevice::close() {
  closed_ = true;
  close_report();
  transcript_.finish();
  transcript_.check();
}

// A valid load is what makes the device's time pass: step() runs before the register is read. With
// delay=1, the first load after a mark only uses up the delay and still sees the mark; the second
// lets the device answer and sees the result. Loads of any register count, not just of the one
// waited for. A bad offset reads as 0 and advances nothing.
std::uint32_t SimulatedDevice::load(std::uint32_t offset) {
  if (!valid_offset(offset)) {
    violation("a 4-byte aligned register offset below 0x80000", fmt::format("load {:#x}", offset));
    if (transcript_.active()) record(fmt::format("load {:#x} -> 0x0", offset));
    return 0;
  }
  step();
  // Told after step(), so that a job ending at this very load has already ended for the loader.
  if (offset == reg::kAutoloaderControl) loader_.control_read();
  const std::uint32_t value = reg(offset);
  for (Handshake* handshake : {&mark_, &acknowledge_}) {
    if (offset != handshake->offset) continue;
    // The first read after a nonzero write is the host's read-back. It does not count as a wait
    // for 0, even when delay=0 has already made the register read 0.
    if (handshake->readback_due) {
      handshake->readback_due = false;
    } else if ((value & reg::kHspValueMask) == 0) {
      ++handshake->zero_reads;
    }
  }
  if (transcript_.active()) record(fmt::format("load {:#x} -> {:#x}", offset, value));
  return value;
}

// Checks a write and carries it out, even when it breaks a rule: a violation silences the device
// but does not stop the register from changing. Only a bad offset and a stuck HSP register leave
// the window as it was. The transcript line comes last because record() also writes the findings
// made on the way.
void SimulatedDevice::store(std::uint32_t offset, std::uint32_t value) {
  if (!valid_offset(offset)) {
    violation("a 4-byte aligned register offset below 0x80000", store_text(offset, value));
  } else {
    if (!ready()) violation(next_bring_up_step(), store_text(offset, value));
    const bool hsp = offset == reg::kHspMark || offset == reg::kHspAcknowledge;
    // The first HSP write ends the configuration phase. end_configuration clears configuring_, so
    // the same write then goes on to store_handshake below as an ordinary one.
    if (configuring_ && hsp) end_configuration(offset, value);
    if (configuring_) {
      store_configuration(offset, value);
    } else if (offset == reg::kHspMark) {
      store_handshake(mark_, value);
    } else if (offset == reg::kHspAcknowledge) {
      store_handshake(acknowledge_, value);
    } else {
      // Once the host writes a register itself, its value is no longer the image's doing, and
      // close_report must not say that it is.
      image_values_.erase(offset);
      const bool autoloader_register =
          offset == reg::kAutoloaderControl || offset == reg::kAutoloaderDescriptor || offset == reg::kAutoloaderData;
      if (autoloader_register && autoloader_.running) {
        violation("the autoloader to finish its job before its registers are written", store_text(offset, value));
      }
      reg(offset) = value;
      if (autoloader_register) {
        if (auto breach = loader_.store(offset, value)) violation(std::move(breach->expected), std::move(breach->came));
      }
      if (offset == reg::kAutoloaderControl && (value & reg::kAutoloaderBusy) != 0) {
        // Setting the busy bit starts a job. step() counts the delay down on later loads, then
        // clears the bit and tells the loader.
        autoloader_ = {true, settings_.delay};
      } else if (const auto instance = exchange_buffer_at(offset)) {
        store_exchange_buffer(*instance, value);
      } else if (offset == reg::kCcsr && loader_buffers_ == 0 && ccsr_to_restore_ == value) {
        // The saved CCSR is dropped only when no exchange buffer is under loader control any more
        // and the saved value comes back. If the host restores CCSR earlier, the saved value
        // stays, but close_report compares the register itself and has nothing to warn of.
        ccsr_to_restore_.reset();
      }
    }
  }
  if (transcript_.active()) record(store_text(offset, value));
}

int SimulatedDevice::request_value(unsigned long number, unsigned long value) {
  return request(number, value, nullptr, false);
}

// The pointer also travels as a number, so a request that takes a plain argument but is sent a
// non-null pointer shows up in handle() as a nonzero argument.
int SimulatedDevice::request_pointer(unsigned long number, void* pointer) {
  return request(number, reinterpret_cast<std::uintptr_t>(pointer), pointer, true);
}

// Returns false and leaves the target untouched when memory_ gives no bytes for the range. The
// empty case skips memcpy because an empty span may hold a null pointer, which memcpy does not
// allow even for 0 bytes.
bool SimulatedDevice::dma_read(std::uint32_t index, std::uint64_t offset, std::span<std::uint8_t> into) const {
  const std::uint8_t* bytes = memory_.bytes(index, offset, into.size());
  if (bytes == nullptr) return false;
  if (!into.empty()) std::memcpy(into.data(), bytes, into.size());
  return true;
}

bool SimulatedDevice::dma_write(std::uint32_t index, std::uint64_t offset, std::span<const std::uint8_t> from) {
  std::uint8_t* bytes = memory_.bytes(index, offset, from.size());
  if (bytes == nullptr) return false;
  if (!from.empty()) std::memcpy(bytes, from.data(), from.size());
  return true;
}

bool SimulatedDevice::ready() const {
  return bring_up_done_ == kBringUpSteps;
}

// Names what the device is waiting for, as the "expected" half of a violation. The result of
// find_request is dereferenced unchecked, so each entry of kBringUp needs an entry in the request
// table.
std::string SimulatedDevice::next_bring_up_step() const {
  if (ready()) return "host buffer requests, register accesses or stop monitoring to initialise again";
  return std::string(find_request(kBringUp[bring_up_done_])->operation);
}

// Plays the driver first and the device second, returning 0 or an errno value. Injected failures
// win, then an unknown number gives ENOTTY, then a missing pointer gives EFAULT; only what passes
// all three reaches handle(), which can therefore dereference its pointer without checking.
int SimulatedDevice::request(unsigned long number, unsigned long value, void* pointer, bool by_pointer) {
  const RequestInfo* info = find_request(number);
  // What the host passed, read before the device answers: the reply record
  // of a mailbox transaction is added afterwards.
  std::string line;
  if (transcript_.active()) {
    line = info ? fmt::format("request {}", info->name) : fmt::format("request {:#x}", number);
    if (info && info->takes_pointer && by_pointer && pointer != nullptr) {
      if (number == request::kAttachHostBuffer) {
        const auto& data = *static_cast<const device::AttachRecord*>(pointer);
        line += fmt::format(" index={} size={}", data.index, data.size);
      } else if (number == request::kMailbox) {
        const auto* sent = static_cast<const device::MailboxRecord*>(pointer)->sent;
        line += sent != nullptr ? fmt::format(" [{}]", words(sent)) : " sent=null";
      } else {
        // A pointer request other than the two above is read as one 32-bit word. A new request
        // with a larger record needs a branch of its own.
        line += fmt::format(" {}", *static_cast<const std::uint32_t*>(pointer));
      }
    } else if (by_pointer) {
      line += pointer != nullptr ? " <pointer>" : " null";
    } else {
      line += fmt::format(" {}", value);
    }
  }

  int result = 0;
  // Each entry counts its own matches, and the loop does not stop at the first hit, so the counts
  // stay right and the last matching entry wins. With fail=mailbox:EIO,fail=mailbox:ENOMEM@2 the
  // first mailbox request gives EIO and the second ENOMEM.
  for (std::size_t i = 0; i < settings_.failures.size(); ++i) {
    const RequestFailure& failure = settings_.failures[i];
    if (failure.request != number) continue;
    ++request_counts_[i];
    if (failure.only_occurrence == 0 || failure.only_occurrence == request_counts_[i]) result = failure.error;
  }
  if (result != 0) {
    // An injected failure: the driver refused, the device saw nothing.
  } else if (info == nullptr) {
    result = ENOTTY;
  } else if (info->takes_pointer && (!by_pointer || pointer == nullptr)) {
    result = EFAULT;
  } else if (number == request::kMailbox && (static_cast<const device::MailboxRecord*>(pointer)->sent == nullptr ||
                                             static_cast<const device::MailboxRecord*>(pointer)->received == nullptr)) {
    result = EFAULT;
  } else {
    result = handle(*info, value, pointer);
  }

  if (transcript_.active()) {
    line += fmt::format(" -> {}", result == 0 ? "0" : error_name(result));
    // The reply is printed only on success: after a failure its pointer may be null or its words
    // never written.
    if (result == 0 && number == request::kMailbox) {
      line += fmt::format(" [{}]", words(static_cast<const device::MailboxRecord*>(pointer)->received));
    }
    record(std::move(line));
  }
  return result;
}

// Cases that break go on to the check that the argument is 0; the others return before it. A
// broken rule does not make the request fail: the driver still reports success, and the host
// notices only that the device has gone silent.
int SimulatedDevice::handle(const RequestInfo& info, unsigned long value, void* pointer) {
  switch (info.number) {
    case request::kAttachHostBuffer: return attach(*static_cast<const device::AttachRecord*>(pointer));
    case request::kDetachHostBuffer: return detach(value);
    case request::kDetachAllHostBuffers:
      if (!ready()) violation(next_bring_up_step(), std::string(info.operation));
      memory_.clear();
      // Remembered for attach(), which asks for it before a session's pages, and cleared again by
      // the mark that starts a session.
      detached_all_ = true;
      break;
    case request::kMailbox:
      bring_up_step(info);
      mailbox(*static_cast<const device::MailboxRecord*>(pointer));
      // For a pointer request, value holds the address, so it must not reach the zero check below.
      return 0;
    case request::kSetSecondaryZuvId: {
      bring_up_step(info);
      const std::uint32_t id = *static_cast<const std::uint32_t*>(pointer);
      if (id != 0) violation("secondary ZUV ID 0", fmt::format("secondary ZUV ID {}", id));
      return 0;
    }
    default: bring_up_step(info); break;
  }
  if (value != 0) {
    violation(fmt::format("{} with argument 0", info.operation),
              fmt::format("{} with argument {}", info.operation, value));
  }
  return 0;
}

// Moves bring-up forward by one when the request is the next in kBringUp. A request out of turn is
// a violation and leaves the count where it was.
void SimulatedDevice::bring_up_step(const RequestInfo& info) {
  const auto* found = std::find(std::begin(kBringUp), std::end(kBringUp), info.number);
  const auto position = static_cast<std::size_t>(found - std::begin(kBringUp));
  if (position == bring_up_done_) {
    ++bring_up_done_;
  } else if (ready() && position == kInitialisationStart) {
    // Stop monitoring is itself step 2, so 3 steps now count as done: attaching and setting the ID
    // are kept, and the host goes on with the mailbox request.
    bring_up_done_ = kInitialisationStart + 1;
    configuring_ = false;
  } else {
    violation(next_bring_up_step(), std::string(info.operation));
  }
  // A device just brought up is configured next, by the host's replay of
  // its configuration image.
  if (ready()) {
    configuring_ = true;
    // 12 is the size of the image's header, so the replay check starts at the first write.
    image_next_ = 12;
  }
}

void SimulatedDevice::mailbox(const device::MailboxRecord& argument) {
  MailboxWords sent;
  std::memcpy(sent.data(), argument.sent, sizeof sent);
  if (sent != kResetRequest) {
    violation(fmt::format("the QCU reset request {}", words(kResetRequest.data())),
              fmt::format("the QCU request {}", words(sent.data())));
  }
  // The reply stays all zero when the device is silent, including when the request just checked
  // silenced it, so the host finds no echo of its command.
  MailboxWords reply{};
  if (!silent_) {
    reply[0] = sent[0] & kCommandMask;
    if (settings_.wrong_reset_reply) reply[0] |= kRefused;
  }
  std::memcpy(argument.received, reply.data(), sizeof reply);
}

// Covers the driver's part and the device's. A null address, or a range whose end would not fit in
// 64 bits, is refused by the driver with EFAULT, and that is no violation. The checks after it are
// the device's: they report and silence it, while the request itself returns 0.
int SimulatedDevice::attach(const device::AttachRecord& data) {
  // The driver pins the pages before the device hears of them.
  if (data.address == 0 || data.address > std::numeric_limits<std::uint64_t>::max() - data.size) return EFAULT;
  const std::string came = fmt::format("attach host buffer index={} size={}", data.index, data.size);
  if (!ready()) violation(next_bring_up_step(), came);
  if (data.size == 0) {
    // Returns before memory_.attach, so memory_ never holds an empty buffer from here.
    violation("a host buffer of at least 1 byte", came);
    return 0;
  }
  // A session's pages go onto a driver told to drop whatever was attached.
  if (loader_.application_running() && program_.session_starting() && !detached_all_) {
    violation("detach all host buffers before the session attaches its pages", came);
  }
  if (!memory_.attach(data.index, {data.address, data.size})) {
    violation(fmt::format("host buffer {} detached before it is attached again", data.index), came);
  }
  return 0;
}

// The range test comes before the cast, which would otherwise cut index 0x100000001 down to 1 and
// detach somebody else's buffer.
int SimulatedDevice::detach(unsigned long index) {
  if (!ready()) violation(next_bring_up_step(), fmt::format("detach host buffer {}", index));
  // Not attached: the driver refuses, the device never hears of it.
  if (index > std::numeric_limits<std::uint32_t>::max()) return EINVAL;
  return memory_.detach(static_cast<std::uint32_t>(index)) ? 0 : EINVAL;
}

// One tick of the device, run by each valid load. The raised mark goes first, so a mark set by an
// answer in this tick shows only at the next load. It is written without setting pending, so the
// device does not take its own value as one from the host.
void SimulatedDevice::step() {
  if (raise_mark_ && !silent_) {
    reg(reg::kHspMark) = *raise_mark_;
    raise_mark_.reset();
  }
  advance(mark_);
  advance(acknowledge_);
  if (!autoloader_.running) return;
  if (autoloader_.steps_left > 0) {
    // With delay=1 the first load uses up the step and still reads busy; the second ends the job.
    --autoloader_.steps_left;
  } else if (!silent_ && !settings_.autoloader_stuck) {
    // A silent device, or fault=autoloader-busy, never gets here, so the busy bit stands for good.
    autoloader_.running = false;
    reg(reg::kAutoloaderControl) &= ~reg::kAutoloaderBusy;
    loader_.job_finished(notes());
  }
}

// Lets the device take a written HSP value once its delay has run out. Until then, pending stays
// set and the register keeps the host's value.
void SimulatedDevice::advance(Handshake& handshake) {
  if (!handshake.pending) return;
  if (handshake.steps_left > 0) {
    --handshake.steps_left;
    return;
  }
  // A silent device, or one past its take limit, leaves the value standing.
  if (silent_ || (handshake.take_limit && handshake.taken >= *handshake.take_limit)) return;
  HspAnswer answer = this->answer(handshake, reg(handshake.offset));
  if (answer.violation) violation(std::move(answer.violation->expected), std::move(answer.violation->came));
  // A value not taken stays pending, so it is offered again at each later load. After a violation
  // the device is silent and the test above ends any further tries.
  if (!answer.taken || answer.violation) return;
  handshake.pending = false;
  ++handshake.taken;
  reg(handshake.offset) = answer.register_value;
  if (answer.raise_at_next_load) raise_mark_ = answer.raise_at_next_load;
}

// Picks the model that answers: acknowledgements go to the host program, marks to the program once
// the application runs and to the bootloader before that.
HspAnswer SimulatedDevice::answer(const Handshake& handshake, std::uint32_t value) {
  if (&handshake == &acknowledge_) {
    // The session's pages are the device's to use from its startup
    // acknowledgement on.
    if (program_.session_starting() && reg(reg::kHostAccess) != reg::kHostAccessOpen) {
      HspAnswer refused;
      refused.taken = false;
      refused.violation = Violation{
          fmt::format("host access {:#x} in register {:#x} before the session's pages are used", reg::kHostAccessOpen,
                      reg::kHostAccess),
          fmt::format("startup acknowledgement with register {:#x} at {:#x}", reg::kHostAccess, reg(reg::kHostAccess))};
      return refused;
    }
    return program_.take_acknowledgement(memory_, notes());
  }
  if (loader_.application_running()) return program_.take_mark(value, notes());
  return loader_.take_mark(value, memory_, notes());
}

// Checks a host write to an HSP register against the protocol, then stores it and starts the
// device's delay. The checks come before the store because their messages quote the old register
// value and the zero reads counted since the last write. Writing 0 clears the register without
// needing a turn, though not while an earlier value is pending.
void SimulatedDevice::store_handshake(Handshake& handshake, std::uint32_t value) {
  const bool mark = &handshake == &mark_;
  const bool running = loader_.application_running();
  if (value > kHspMarkLimit) {
    violation(fmt::format("an HSP {} of at most {:#x}", handshake.what, kHspMarkLimit),
              store_text(handshake.offset, value));
  }
  if (handshake.stuck) {
    // The write never reaches the device; the close report tells of it.
    if (value != 0) ++handshake.ignored;
    return;
  }
  if (value > kHspMarkLimit) {
    // Reported above.
  } else if (handshake.pending) {
    violation(fmt::format("HSP {} at {:#x} taken before the next write", handshake.what, handshake.offset),
              fmt::format("{} while {:#x} is pending", store_text(handshake.offset, value), reg(handshake.offset)));
  } else if (value != 0) {
    // The host waits for the register to read 0 before it writes again: at
    // least once since its last value, twice where its protocol waits twice.
    const std::uint32_t needed = mark ? (running ? 1 : loader_.zero_reads_before_next_mark())
                                      : program_.zero_reads_before_next_acknowledgement();
    // The read-back is not among zero_reads. Where 2 are needed, a write, its read-back and one
    // read of 0 give a count of 1, so the next write is a violation.
    if (handshake.zero_reads < needed) {
      violation(fmt::format("{} read{} of the HSP {} register at 0 since its last value, before the next", needed,
                            needed == 1 ? "" : "s", handshake.what),
                fmt::format("{} after {}", store_text(handshake.offset, value), handshake.zero_reads));
    }
  }
  if (value != 0 && !mark && value != 1) {
    violation("an HSP acknowledgement of 1", store_text(handshake.offset, value));
  }
  if (value != 0 && !mark) {
    if (auto breach = program_.acknowledgement_written(running, value)) {
      violation(std::move(breach->expected), std::move(breach->came));
    }
  }
  if (value != 0 && mark && running) {
    // The session's start mark: the application must have come up at the
    // mark its package starts its host session with.
    const std::optional<std::uint32_t> startup = program_.startup_mark();
    // A program without a startup mark has nothing to compare, so the check is skipped for it.
    if (startup && loader_.initial_sync() != startup) {
      violation(fmt::format("the application's initial synchronization at its startup mark {} before its host "
                            "session starts",
                            *startup),
                fmt::format("{} after initial synchronization {}", store_text(handshake.offset, value),
                            loader_.initial_sync().value_or(0)));
    }
    program_.mark_written();
    // The earlier detach covers this session only; the next one needs its own before its pages are
    // attached.
    detached_all_ = false;
  }
  if (value != 0 && mark && !running) {
    if (auto breach = loader_.mark_written(value, memory_, host_setting())) {
      violation(std::move(breach->expected), std::move(breach->came));
    }
  }
  reg(handshake.offset) = value;
  // A 0 leaves nothing to answer, so advance() passes over the register until the next nonzero
  // write.
  handshake.pending = (value & kHspMarkLimit) != 0;
  handshake.steps_left = settings_.delay;
  if (value != 0) {
    handshake.readback_due = true;
    handshake.zero_reads = 0;
  }
}

HostSetting SimulatedDevice::host_setting() {
  return {loader_buffers_, reg(reg::kCcsr), reg(reg::kHostAccess)};
}

// Stores a replayed write and, when an image is given, compares it with the next entry of that
// image. image_next_ is a byte position, so an entry's number is (image_next_ - 12) / 8: position
// 28 is write 2, counted from 0 with the HSP entries included.
void SimulatedDevice::store_configuration(std::uint32_t offset, std::uint32_t value) {
  // The image's writes take effect as register values; what they say is the
  // image's business, so nothing is checked of them or started by them.
  reg(offset) = value;
  // Kept even when there is no image to compare with, so that close_report can tell which values
  // the configuration left behind.
  image_values_[offset] = value;
  if (image_.empty()) return;
  // The next write of the image that the host replays (it skips the HSP ones).
  while (image_next_ < image_.size()) {
    const std::uint32_t at = load_le32(image_.data() + image_next_);
    if (at != reg::kHspMark && at != reg::kHspAcknowledge) break;
    image_next_ += 8;
  }
  const std::size_t number = (image_next_ - 12) / 8;
  // The image is used up but writes still come. number now equals the count of all entries, which
  // is what the message gives.
  if (image_next_ == image_.size()) {
    violation(
        fmt::format("the HSP registers cleared after the {} writes of configuration image {}", number, settings_.image),
        store_text(offset, value));
    return;
  }
  const std::uint32_t at = load_le32(image_.data() + image_next_);
  const std::uint32_t expected = load_le32(image_.data() + image_next_ + 4);
  image_next_ += 8;
  if (at != offset || expected != value) {
    violation(fmt::format("write {} of configuration image {}: {}", number, settings_.image, store_text(at, expected)),
              store_text(offset, value));
  }
}

// Runs on the first HSP write after bring-up. The write must be a clearing 0, and the image, if
// one was given, must have been replayed to its end.
void SimulatedDevice::end_configuration(std::uint32_t offset, std::uint32_t value) {
  configuring_ = false;
  if (value != 0) {
    // A host clears both HSP registers after the replay; a value here is an
    // image's HSP write replayed, which the host must skip.
    violation("the configuration image's HSP writes skipped, then both HSP registers cleared to 0",
              store_text(offset, value));
    return;
  }
  if (image_.empty()) return;
  // HSP entries still ahead are not missed writes, since the host skips them. An image may
  // therefore end in such entries and still count as fully replayed.
  std::size_t left = 0;
  for (std::size_t at = image_next_; at < image_.size(); at += 8) {
    const std::uint32_t register_offset = load_le32(image_.data() + at);
    if (register_offset != reg::kHspMark && register_offset != reg::kHspAcknowledge) ++left;
  }
  if (left > 0) {
    const std::size_t done = (image_next_ - 12) / 8;
    violation(
        fmt::format("every write of configuration image {} before the HSP registers are cleared", settings_.image),
        fmt::format("{} after write {}, with {} more to come", store_text(offset, value), done, left));
  }
}

// Returns the suffix with its leading space, or an empty string. close_report also uses the
// emptiness as its test of who set the value.
std::string SimulatedDevice::as_image_set(std::uint32_t offset, std::uint32_t value) const {
  const auto found = image_values_.find(offset);
  return found != image_values_.end() && found->second == value ? " as the configuration image set it" : "";
}

void SimulatedDevice::store_exchange_buffer(std::uint32_t instance, std::uint32_t value) {
  const auto bit = static_cast<std::uint16_t>(1u << instance);
  if (value == kLoaderControl) {
    // The first buffer to switch saves CCSR, before its own bit is set. A value saved earlier and
    // not yet restored is kept, so a second round of loading does not replace the original with
    // the loader's setting.
    if (loader_buffers_ == 0 && !ccsr_to_restore_) ccsr_to_restore_ = reg(reg::kCcsr);
    loader_buffers_ |= bit;
    return;
  }
  // Any other value ends loader control for this buffer, even one that is then reported as wrong.
  loader_buffers_ &= static_cast<std::uint16_t>(~bit);
  if (value != operational_control(instance)) {
    violation(fmt::format("exchange buffer {} control {:#x} (loader) or {:#x} (operational)", instance, kLoaderControl,
                          operational_control(instance)),
              store_text(exchange_buffer_address(instance), value));
  }
}

// Compares the final state with what a finished host should leave: no attached buffers,
// operational exchange buffers and CCSR restored. These are warnings and not violations, as the
// device has nobody left to answer.
void SimulatedDevice::close_report() {
  for (const auto& [index, buffer] : memory_.buffers()) {
    warn_at_close("host buffer still attached at close",
                  fmt::format("close: host buffer {} still attached ({} bytes)", index, buffer.size),
                  {{"index", index}, {"size", buffer.size}});
  }
  for (std::uint32_t i = 0; i < kExchangeBuffers; ++i) {
    const std::uint32_t value = reg(exchange_buffer_address(i));
    if (value == operational_control(i)) continue;
    const std::string by_image = as_image_set(exchange_buffer_address(i), value);
    const std::string line = fmt::format("close: exchange buffer {} left at {:#x}{} (operational {:#x})", i, value,
                                         by_image, operational_control(i));
    // The two branches differ only in the set_by field; the fields go in as an initializer list,
    // which cannot be extended on a condition.
    if (by_image.empty()) {
      warn_at_close("exchange buffer not operational at close", line,
                    {{"instance", i},
                     {"value", fmt::format("{:#x}", value)},
                     {"operational", fmt::format("{:#x}", operational_control(i))}});
    } else {
      warn_at_close("exchange buffer not operational at close", line,
                    {{"instance", i},
                     {"value", fmt::format("{:#x}", value)},
                     {"operational", fmt::format("{:#x}", operational_control(i))},
                     {"set_by", "configuration image"}});
    }
  }
  const std::uint32_t ccsr = reg(reg::kCcsr);
  if (ccsr_to_restore_ && ccsr != *ccsr_to_restore_) {
    warn_at_close(
        "CCSR not restored at close",
        fmt::format("close: CCSR left at {:#x} (was {:#x} before the loader configuration)", ccsr, *ccsr_to_restore_),
        {{"value", fmt::format("{:#x}", ccsr)}, {"operational", fmt::format("{:#x}", *ccsr_to_restore_)}});
  }
  // What the settings hid from the host: a stuck register answers every
  // wait, so a load can seem to pass with nothing taken. (Where nothing was
  // hidden, the host met the device's silence itself.)
  bool hidden = false;
  // ignored grows only for a register with a stuck value, so once it is nonzero the stuck value
  // can be dereferenced. With stuck-mark=0, three marks written look taken at once to the host,
  // and this reports all three. A stuck value other than 0 makes the host's own wait fail, so
  // nothing is hidden.
  for (const Handshake* handshake : {&mark_, &acknowledge_}) {
    // A stuck value the host reads as taken hides that nothing was.
    if (handshake->ignored == 0 || (*handshake->stuck & reg::kHspValueMask) != 0) continue;
    hidden = true;
    warn_at_close(
        "HSP values never taken at close",
        fmt::format("close: {} HSP {} value{} written and never taken (the register is stuck at {:#x})",
                    handshake->ignored, handshake->what, handshake->ignored == 1 ? "" : "s", *handshake->stuck),
        {{"register", fmt::format("{:#x}", handshake->offset)}, {"written", handshake->ignored}});
  }
  // On a silent device the violation has already told why the load did not finish.
  if (hidden && !silent_) {
    if (const std::optional<std::string> unfinished = loader_.unfinished()) {
      warn_at_close("load unfinished at close", fmt::format("close: {}", *unfinished), {{"load", *unfinished}});
    }
  }
}

// Only the first violation is reported, because what follows it is mostly its consequence. From
// then on the device takes no HSP values, finishes no autoloader job and answers the mailbox with
// zeros, while registers can still be read and written; nothing here makes it speak again.
void SimulatedDevice::violation(std::string expected, std::string came) {
  if (silent_) return;
  silent_ = true;
  log::event(log::Level::Warn, "zuv_sim", "simulated device protocol violation",
             {{"expected", expected}, {"came", came}});
  // Held back rather than written at once, so that record() can put it under the line of the
  // access that caused it.
  if (transcript_.active()) findings_.push_back(fmt::format("violation: expected {}; came {}", expected, came));
}

void SimulatedDevice::warn_at_close(std::string_view message, std::string line,
                                    std::initializer_list<log::Field> fields) {
  log::event(log::Level::Warn, "zuv_sim", message, fields);
  transcript_.line(line);
}

// Writes the line of the access or request first, then the violation found while it was handled,
// and empties the list so that a finding appears once.
void SimulatedDevice::record(std::string line) {
  transcript_.line(line);
  for (const std::string& finding : findings_) transcript_.line(finding);
  findings_.clear();
}

// Settings that do not parse, or that name an unreadable package or image, throw SettingsError
// from here, and no device is created.
std::unique_ptr<driver::DriverNode> open(std::string_view settings) {
  return std::make_unique<SimulatedDevice>(parse_settings(settings));
}

}  // namespace zuv::sim
