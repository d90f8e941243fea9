// Time for the device waits, behind an interface so tests need not sleep.
#pragma once

#include <chrono>

namespace zuv::driver {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic.
  virtual TimePoint now() = 0;
  virtual void sleep(std::chrono::microseconds duration) = 0;
};

// The process's monotonic clock and a real sleep.
Clock& system_clock();

}  // namespace zuv::driver
