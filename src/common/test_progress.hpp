// A clock and a terminal for tests of the progress meter and of the work
// that reports to it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress.hpp"

namespace zuv::progress_test {

// Time that moves only when told, or by `step` at every reading, which makes
// every look of a meter come after its delay and interval, so that every
// report of the work is drawn.
class ManualClock final : public ProgressClock {
 public:
  explicit ManualClock(std::chrono::milliseconds step = std::chrono::milliseconds{0}) : step_(step) {}

  TimePoint now() override {
    ++readings;
    const TimePoint at = now_;
    now_ += step_;
    return at;
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

  int readings = 0;

 private:
  TimePoint now_{std::chrono::hours{1}};
  std::chrono::milliseconds step_;
};

// Everything the meter wrote, in order.
class RecordingTerminal final : public ProgressTerminal {
 public:
  explicit RecordingTerminal(bool terminal = true, std::size_t width = 0) : terminal_(terminal), width_(width) {}

  bool is_terminal() override { return terminal_; }
  std::size_t columns() override { return width_; }
  void write(std::string_view text) noexcept override { written += text; }

  // The lines drawn, without their controls, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string_view rest = written;
    constexpr std::string_view kClear = "\x1b[K";
    while (!rest.empty()) {
      if (rest.substr(0, 1 + kClear.size()) == "\r\x1b[K") {  // an erase
        rest.remove_prefix(1 + kClear.size());
        continue;
      }
      const std::size_t end = rest.find(kClear);
      if (rest.front() != '\r' || end == std::string_view::npos) {
        out.push_back(std::string("unexpected: ").append(rest));
        break;
      }
      out.emplace_back(rest.substr(1, end - 1));
      rest.remove_prefix(end + kClear.size());
    }
    return out;
  }

  // Whether the last thing written erased the line.
  bool erased() const {
    constexpr std::string_view kErase = "\r\x1b[K";
    return written.size() >= kErase.size() &&
           written.compare(written.size() - kErase.size(), kErase.size(), kErase) == 0;
  }

  std::string written;

 private:
  bool terminal_;
  std::size_t width_;
};

// A meter that draws every report: for tests of what the work reports.
struct DrawingProgress {
  ManualClock clock{std::chrono::milliseconds{1000}};
  RecordingTerminal terminal;
  Progress progress{terminal, clock};
};

}  // namespace zuv::progress_test
