// The progress meter's logic and its line. The line is drawn as a carriage
// return, the text and "clear to end of line", so that a shorter line
// leaves nothing of a longer one and the text never flickers; it is erased
// as a carriage return and "clear to end of line". A line is kept one column
// short of the terminal's width, since writing the last column makes some
// terminals wrap, and a wrapped line can no longer be redrawn in place.
#include "common/progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace zuv {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// The clock is looked at about this many times in a stage of known length,
// and every mebibyte or every unit of one of unknown length.
constexpr std::uint64_t kLooksPerStage = 1024;
constexpr std::uint64_t kUnknownLengthByteStep = std::uint64_t{1} << 20;

class SteadyClock final : public ProgressClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
};

std::string_view noun(ProgressUnit unit) {
  switch (unit) {
    case ProgressUnit::Bytes: break;
    case ProgressUnit::Tiles: return "tiles";
    case ProgressUnit::Samples: return "samples";
    case ProgressUnit::Calls: return "calls";
  }
  return "bytes";
}

std::string amount(ProgressUnit unit, std::uint64_t count) {
  return unit == ProgressUnit::Bytes ? progress_bytes(static_cast<double>(count)) : fmt::format("{}", count);
}

// Columns the text takes: one a character (the text is valid UTF-8).
std::size_t width_of(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `columns` characters of the text.
std::string_view first_columns(std::string_view text, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (taken++ == columns) break;
  }
  return text.substr(0, at);
}

// The last `columns` characters of the text.
std::string_view last_columns(std::string_view text, std::size_t columns) {
  std::size_t at = text.size();
  for (std::size_t taken = 0; at > 0 && taken < columns;) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++taken;
  }
  return text.substr(at);
}

}  // namespace

ProgressClock& steady_progress_clock() {
  // Stateless, so one for the process is no shared state.
  static SteadyClock clock;
  return clock;
}

bool DescriptorTerminal::is_terminal() {
  return ::isatty(fd_) == 1;
}

std::size_t DescriptorTerminal::columns() {
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void DescriptorTerminal::write(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string progress_bytes(double bytes) {
  constexpr double kKiB = 1024.0;
  if (bytes < kKiB) return fmt::format("{:.0f} B", bytes);
  if (bytes < kKiB * kKiB) return fmt::format("{:.1f} KiB", bytes / kKiB);
  if (bytes < kKiB * kKiB * kKiB) return fmt::format("{:.1f} MiB", bytes / (kKiB * kKiB));
  return fmt::format("{:.2f} GiB", bytes / (kKiB * kKiB * kKiB));
}

std::string progress_duration(std::chrono::seconds duration) {
  const auto seconds = duration.count();
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min {:02} s", seconds / 60, seconds % 60);
  return fmt::format("{} h {:02} min", seconds / 3600, seconds % 3600 / 60);
}

Progress::Progress(ProgressTerminal& terminal, ProgressClock& clock, ProgressTiming timing)
    : terminal_(terminal), clock_(clock), timing_(timing), enabled_(terminal.is_terminal()), next_look_(kNever) {
  if (enabled_) created_ = clock_.now();
}

Progress::~Progress() {
  end();
}

void Progress::set_subject(std::string subject) {
  subject_ = escape_controls(utf8_lossy(subject));
}

void Progress::begin(std::string_view action, ProgressUnit unit, std::uint64_t total) {
  if (!enabled_) return;
  action_ = escape_controls(utf8_lossy(action));
  unit_ = unit;
  total_ = total;
  done_ = 0;
  active_ = true;
  stage_start_ = clock_.now();
  look(stage_start_);
}

void Progress::end() noexcept {
  clear();
  active_ = false;
  next_look_ = kNever;
}

void Progress::clear() noexcept {
  if (!shown_) return;
  terminal_.write(kErase);
  shown_ = false;
}

std::uint64_t Progress::look_step() const {
  if (total_ != 0) return std::max<std::uint64_t>(1, total_ / kLooksPerStage);
  return unit_ == ProgressUnit::Bytes ? kUnknownLengthByteStep : 1;
}

void Progress::look(ProgressClock::TimePoint now) {
  if (!active_) {
    next_look_ = kNever;
    return;
  }
  next_look_ = done_ > kNever - look_step() ? kNever : done_ + look_step();
  if (now - created_ < timing_.delay) return;
  if (drawn_ && now - last_draw_ < timing_.interval) return;
  std::string text(1, '\r');
  text += line(now);
  text += "\x1b[K";
  terminal_.write(text);
  shown_ = true;
  drawn_ = true;
  last_draw_ = now;
}

std::string Progress::line(ProgressClock::TimePoint now) const {
  std::string label = action_;
  std::string stats;
  const auto add = [&](std::string_view part) {
    if (!stats.empty()) stats += "  ";
    stats += part;
  };
  if (total_ != 0) {
    // Never 100% before the end, however close the division rounds it.
    const double percent = std::floor(100.0 * static_cast<double>(done_) / static_cast<double>(total_));
    add(fmt::format("{}%", done_ >= total_ ? 100 : std::min(percent, 99.0)));
  }
  std::string count = amount(unit_, done_);
  if (total_ != 0) {
    count += '/';
    count += amount(unit_, total_);
  }
  if (unit_ != ProgressUnit::Bytes) count += fmt::format(" {}", noun(unit_));
  add(count);
  const double seconds = std::chrono::duration<double>(now - stage_start_).count();
  if (done_ > 0 && seconds > 0) {
    const double rate = static_cast<double>(done_) / seconds;
    if (unit_ == ProgressUnit::Bytes) {
      add(progress_bytes(rate) + "/s");
    } else {
      add(rate < 10 ? fmt::format("{:.1f} {}/s", rate, noun(unit_)) : fmt::format("{:.0f} {}/s", rate, noun(unit_)));
    }
    if (total_ > done_) {
      const double left = std::ceil(static_cast<double>(total_ - done_) / rate);
      add(progress_duration(std::chrono::seconds(static_cast<std::int64_t>(std::min(left, 1e9)))) + " left");
    }
  }

  // The subject gives way first, from its start, since a path's end says
  // most; then the figures are cut.
  const std::size_t width = terminal_.columns();
  const std::size_t room = width > 1 ? width - 1 : std::numeric_limits<std::size_t>::max();
  const std::size_t fixed = width_of(action_) + (subject_.empty() ? 0 : 1) + 2 + width_of(stats);
  if (!subject_.empty()) {
    label += ' ';
    const std::size_t subject_width = width_of(subject_);
    if (fixed + subject_width <= room) {
      label += subject_;
    } else if (fixed + 4 <= room) {
      label += "...";
      label += last_columns(subject_, room - fixed - 3);
    } else {
      label += "...";
    }
  }
  std::string text = label + "  " + stats;
  if (width_of(text) > room) text = std::string(first_columns(text, room));
  return text;
}

}  // namespace zuv
