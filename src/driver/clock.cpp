#include "driver/clock.hpp"

#include <thread>

namespace zuv::driver {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
  // Stateless, so one for the process is no shared state.
  static SystemClock clock;
  return clock;
}

}  // namespace zuv::driver
