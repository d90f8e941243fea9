// The program's answer to host_fault: no fault, ever. Weak, and alone in its
// file, so that a test program linking its own definition replaces it (the
// linker takes that one first and never needs this file's object).
#include "driver/host_faults.hpp"

namespace zuv::driver {

[[gnu::weak]] bool host_fault(HostFault) {
  return false;
}

}  // namespace zuv::driver
