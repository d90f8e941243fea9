// The words the simulated device uses for driver requests and error numbers,
// in its settings ("fail=attach-host-buffer:ENOMEM") and in its transcript.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuv::sim {

struct RequestInfo {
  unsigned long number;
  std::string_view name;       // settings and transcript: "attach-host-buffer"
  std::string_view operation;  // as the host names the step: "attach host buffer"
  bool takes_pointer;          // the argument is the address of a record
};

// The driver requests the device knows; null for any other number.
const RequestInfo* find_request(unsigned long number);
const RequestInfo* find_request_named(std::string_view name);

// "ENOMEM" -> 12 for the error numbers a driver plausibly returns.
std::optional<int> error_number(std::string_view name);
// 12 -> "ENOMEM"; a number without a name is written in decimal.
std::string error_name(int code);

}  // namespace zuv::sim
