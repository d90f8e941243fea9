// The settings of a simulated device: the text after "sim:" in a device
// path. Items are separated by commas, each KEY=VALUE; "sim:" alone is every
// default. Numbers are decimal or 0x-hexadecimal.
//
//   transcript=PATH         every register access and driver request, one line
//                           each, to PATH (created or truncated; PATH holds no
//                           comma)
//   delay=N                 the device answers a mark, an acknowledgement or an
//                           autoloader job once the host has read N further
//                           registers (default 1: the read-back right after a
//                           write still sees it, the next read sees the answer)
//   time=virtual            the device offers a clock on which time passes only
//                           when the host sleeps, so that waits which time out
//                           take no real time (default time=real: no clock)
//   fault=reset-reply       the control unit answers the reset request with a
//                           different command in the reply's upper 16 bits
//   fault=autoloader-busy   an autoloader job never finishes
//   fault=sentinel-reply    the bootloader answers the execute sentinel by
//                           writing 0xE to the mark register, which stays
//   fault=loader-mark       once it has taken the last batch, the bootloader
//                           sets the mark register to 2 at the next register
//                           read, and it stays
//   stuck-mark=V            the HSP mark register reads V whatever is written
//   stuck-ack=V             the same for the HSP acknowledge register
//   take-marks=K            the device takes the first K marks and leaves every
//                           later one in the register (0: takes none)
//   take-acks=K             the same for acknowledgements
//   fail=REQUEST:ERROR[@N]  the driver request fails with that error number,
//                           every time, or only its N-th time (from 1); REQUEST
//                           is a name (attach-host-buffer) or a number
//                           (0xc008ed0b), ERROR a name (ENOMEM) or a number
//   package=PATH            the application package whose host calls the
//                           device runs (simulated_device.hpp); PATH holds no
//                           comma. The device reads it when it is created,
//                           and checks that a load leaves each tile's image
//                           from it in the tiles.
//   image=PATH              the configuration image the host must replay:
//                           the device checks that its writes come, all of
//                           them and in order but for those of the HSP
//                           registers, before the HSP registers are cleared.
//                           PATH holds no comma; it is read when the device
//                           is created.
//   seed=N                  the seed of the timing model that fills a
//                           profiled package's cycle counters
//                           (profile_model.hpp; default 0): runs with other
//                           seeds differ in their tiles' skew and jitter.
//
// `fault` and `fail` may be given more than once; the others once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zuv::sim {

// Settings that do not read; the message names the offending item.
class SettingsError : public Error {
 public:
  using Error::Error;
};

struct RequestFailure {
  unsigned long request = 0;
  int error = 0;
  std::uint32_t only_occurrence = 0;  // 0: every occurrence
};

struct Settings {
  std::string transcript;  // empty: no transcript
  std::uint32_t delay = 1;
  bool virtual_time = false;
  bool wrong_reset_reply = false;
  bool autoloader_stuck = false;
  bool sentinel_reply = false;
  bool loader_mark = false;
  std::optional<std::uint32_t> stuck_mark;
  std::optional<std::uint32_t> stuck_acknowledge;
  std::optional<std::uint32_t> marks_taken;  // how many the device takes at most
  std::optional<std::uint32_t> acknowledgements_taken;
  std::vector<RequestFailure> failures;
  std::string package;     // empty: no device program
  std::string image;       // empty: the replay is not checked against an image
  std::uint64_t seed = 0;  // of the counters' timing model
};

// Throws SettingsError.
Settings parse_settings(std::string_view text);

}  // namespace zuv::sim
