// A progress meter for long work: one line on a terminal, redrawn in place,
// with what is done, the rate and the time left.
//
// The meter stays silent unless its terminal is one (a pipe, a file or CI
// never sees it) and the work has run for a while; then it redraws a few
// times a second at most and erases its line when a stage of work ends, on
// a failure too. It has no thread and no timer: it only looks at the clock
// when the work tells it how far it got, and even then only every so many
// units, so the work pays a compare per report. Libraries take an optional
// Progress* (nullptr: none) and report through ProgressStage; only the
// command line makes a meter, on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuv {

// Monotonic time for the meter, so that tests can move it by hand.
class ProgressClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ProgressClock() = default;
  virtual TimePoint now() = 0;
};

// The process's steady clock.
ProgressClock& steady_progress_clock();

// Where the meter draws.
class ProgressTerminal {
 public:
  virtual ~ProgressTerminal() = default;
  // Whether the output is an interactive terminal; asked once.
  virtual bool is_terminal() = 0;
  // Its width in columns, 0 when unknown; asked at every redraw, so that a
  // resized window gets lines that fit.
  virtual std::size_t columns() = 0;
  // Best effort: a meter that cannot draw must not fail the work.
  virtual void write(std::string_view text) noexcept = 0;
};

// A terminal on a file descriptor (2 for standard error).
class DescriptorTerminal final : public ProgressTerminal {
 public:
  explicit DescriptorTerminal(int fd) : fd_(fd) {}
  bool is_terminal() override;
  std::size_t columns() override;
  void write(std::string_view text) noexcept override;

 private:
  int fd_;
};

enum class ProgressUnit { Bytes, Tiles, Samples, Calls };

struct ProgressTiming {
  // Nothing is drawn before the meter has existed this long.
  std::chrono::milliseconds delay{1000};
  // Nor sooner than this after the previous drawing.
  std::chrono::milliseconds interval{200};
};

class Progress {
 public:
  Progress(ProgressTerminal& terminal, ProgressClock& clock, ProgressTiming timing = {});
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What the stages are about (a file's name), shown after each action.
  void set_subject(std::string subject);

  // Starts a stage: its action ("reading"), its unit and, when known, how
  // many units it will take (0: unknown, so no time left is shown).
  void begin(std::string_view action, ProgressUnit unit, std::uint64_t total = 0);

  // How many units of the stage are done: cheap unless the clock is due.
  void update(std::uint64_t done) {
    done_ = done;
    if (done_ >= next_look_) look();
  }
  void advance(std::uint64_t units) { update(done_ + units); }

  // The stage is over: its line is erased and nothing is drawn until the
  // next stage begins.
  void end() noexcept;
  // Erases the line for other output to start on a clean one; the stage
  // goes on and is drawn again at a later update.
  void clear() noexcept;

  // The line as it would be drawn now, without the terminal's controls.
  std::string line(ProgressClock::TimePoint now) const;

 private:
  void look(ProgressClock::TimePoint now);
  void look() { look(clock_.now()); }
  std::uint64_t look_step() const;

  ProgressTerminal& terminal_;
  ProgressClock& clock_;
  ProgressTiming timing_;
  bool enabled_;
  ProgressClock::TimePoint created_;
  std::string subject_;
  std::string action_;
  ProgressUnit unit_ = ProgressUnit::Bytes;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t next_look_;
  bool active_ = false;
  bool shown_ = false;
  bool drawn_ = false;
  ProgressClock::TimePoint stage_start_{};
  ProgressClock::TimePoint last_draw_{};
};

// One stage of a Progress for the length of a scope, or nothing when there
// is no meter. Ending the scope ends the stage, so a failure that unwinds
// through it leaves no line behind for the error report to follow.
class ProgressStage {
 public:
  ProgressStage(Progress* progress, std::string_view action, ProgressUnit unit, std::uint64_t total = 0)
      : progress_(progress) {
    if (progress_ != nullptr) progress_->begin(action, unit, total);
  }
  ~ProgressStage() {
    if (progress_ != nullptr) progress_->end();
  }
  ProgressStage(const ProgressStage&) = delete;
  ProgressStage& operator=(const ProgressStage&) = delete;

  void update(std::uint64_t done) {
    if (progress_ != nullptr) progress_->update(done);
  }
  void advance(std::uint64_t units) {
    if (progress_ != nullptr) progress_->advance(units);
  }

 private:
  Progress* progress_;
};

// Texts of the line, exposed for tests: 1536 bytes as "1.5 KiB", a
// duration as "4 s", "2 min 05 s" or "1 h 02 min".
std::string progress_bytes(double bytes);
std::string progress_duration(std::chrono::seconds duration);

}  // namespace zuv
