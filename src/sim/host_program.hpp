// The running application's side of the host exchange session: the start
// mark, the startup acknowledgement and then one acknowledgement per phase of
// a host call. With the application's host exchange (a "package=" setting)
// the calls run as a deterministic device program on the attached host
// pages; simulated_device.hpp says what that program does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/application.hpp"
#include "sim/host_layout.hpp"
#include "sim/model_support.hpp"
#include "sim/profile_model.hpp"

namespace zuv::sim {

// Bytes the device program leaves at `offset` of a call's output image: the
// little-endian counter readings of one profiled tile.
struct CounterSlice {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const CounterSlice&, const CounterSlice&) = default;
};

// Where a modelled run of the application leaves its cycle counters in the
// device output, which lays the output bindings out one after another: for
// each tile with a profiling plan, its readings (model_counters) in the last
// slice the "profile.cycles" binding has for that tile, cut to the slice's
// size. Slices that would overlap one placed before them (by offset) are
// left out. Sorted by offset; empty without the binding.
std::vector<CounterSlice> profile_counter_slices(const package::Application& application, const CounterModel& model);

class HostProgram {
 public:
  // Takes every acknowledgement of a started session.
  HostProgram() = default;
  // Runs the exchange's calls; every output image they write carries the
  // counters at their offsets (profile_counter_slices).
  explicit HostProgram(package::HostExchange exchange, std::vector<CounterSlice> counters = {});

  // The host wrote a non-zero mark while the application runs.
  void mark_written() { session_ = Session::StartWritten; }
  // The mark at which the package's application starts its host session,
  // when the device runs a package.
  std::optional<std::uint32_t> startup_mark() const {
    return exchange_ ? std::optional(exchange_->startup_mark) : std::nullopt;
  }
  // From the session's start mark until its startup acknowledgement is taken.
  bool session_starting() const { return session_ == Session::StartWritten || session_ == Session::Starting; }
  // How often the host must have read the acknowledge register at 0 since
  // the device took its last value before it writes the next: once before
  // the startup acknowledgement (its wait), twice before a phase's (the
  // previous one's second wait, then the phase's first).
  std::uint32_t zero_reads_before_next_acknowledgement() const { return session_ == Session::Open ? 2 : 1; }
  // The host wrote a non-zero acknowledgement.
  std::optional<Violation> acknowledgement_written(bool application_running, std::uint32_t value) const;

  // The mark the device is about to take while the application runs.
  HspAnswer take_mark(std::uint32_t mark, std::vector<std::string>* notes);
  // The acknowledgement the device is about to take. Until the session's
  // start mark is taken it stays unanswered. `notes` is null without a
  // transcript.
  HspAnswer take_acknowledgement(const HostMemory& memory, std::vector<std::string>* notes);

 private:
  enum class Session { Closed, StartWritten, Starting, Open };

  // What the device works out once for each of the exchange's calls.
  struct Call {
    bool streamed = false;
    std::uint64_t input_bytes = 0;  // the input image's length
  };

  std::optional<Violation> run_phase(const HostMemory& memory, std::vector<std::string>* notes);
  std::optional<Violation> begin_call(const HostMemory& memory);
  std::optional<Violation> check_pages(const HostMemory& memory) const;
  std::optional<Violation> read_inputs(const HostMemory& memory, std::size_t first, std::size_t end);
  std::optional<Violation> write_outputs(const HostMemory& memory, std::size_t end);
  // Copies the counters that fall inside the output slice over its bytes.
  void put_counters(const package::HostSlice& slice, std::uint8_t* bytes) const;

  std::optional<package::HostExchange> exchange_;
  std::vector<CounterSlice> counters_;  // sorted by offset, not overlapping
  std::vector<Call> calls_;             // one per call of the exchange
  Session session_ = Session::Closed;
  std::optional<std::size_t> call_;  // the call that owns the next acknowledgement
  std::uint32_t phase_ = 0;
  std::vector<std::uint8_t> input_;  // the call's input image as read so far
  // The parts of the call's input slices that no later slice overwrites in
  // the input image: each input byte is taken once, from its last slice.
  std::vector<Piece> input_pieces_;
  std::size_t outputs_written_ = 0;  // output slices, in order
};

}  // namespace zuv::sim
