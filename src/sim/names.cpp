/*
 * Two constant tables pair driver request numbers and errno values with their spellings, and four
 * lookups scan them from the front and stop at the first match. Requests can be found by number or
 * by name, and errors translate both ways. Nothing here changes at run time, so the lookups need
 * no setup and no particular order of calls.
 */
#include "sim/names.hpp"

#include <cerrno>
#include <iterator>

#include "sim/device_interface.hpp"

namespace zuv::sim {
namespace {

namespace request = device::request;

// The array has static storage, so a pointer returned by find_request or find_request_named stays
// valid for the whole run.
constexpr RequestInfo kRequests[] = {
    {request::kAttachZuv, "attach-zuv", "attach ZUV", false},
    {request::kSetZuvId, "set-zuv-id", "set ZUV ID", false},
    {request::kAttachHostBuffer, "attach-host-buffer", "attach host buffer", true},
    {request::kDetachHostBuffer, "detach-host-buffer", "detach host buffer", false},
    {request::kDetachAllHostBuffers, "detach-all-host-buffers", "detach all host buffers", false},
    {request::kMailbox, "mailbox", "QCU mailbox transaction", true},
    {request::kStopMonitoring, "stop-monitoring", "stop monitoring", false},
    {request::kStartMonitoring, "start-monitoring", "start monitoring", false},
    {request::kAccumulateErrors, "accumulate-errors", "accumulate errors", false},
    {request::kNotifyReset, "notify-reset", "notify reset", false},
    {request::kSetSecondaryZuvId, "set-secondary-zuv-id", "set secondary ZUV ID", true},
};

struct ErrorName {
  int code;
  std::string_view name;
};

constexpr ErrorName kErrors[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},         {EIO, "EIO"},
    {ENXIO, "ENXIO"},   {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"},         {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"}, {EINVAL, "EINVAL"}, {ENOTTY, "ENOTTY"},       {ENOSPC, "ENOSPC"},
    {ERANGE, "ERANGE"}, {ENOSYS, "ENOSYS"}, {ETIMEDOUT, "ETIMEDOUT"},
};

}  // namespace

const RequestInfo* find_request(unsigned long number) {
  for (const RequestInfo& info : kRequests) {
    if (info.number == number) return &info;
  }
  return nullptr;
}

const RequestInfo* find_request_named(std::string_view name) {
  for (const RequestInfo& info : kRequests) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// The match is exact and case-sensitive: "enomem" and "12" both give nullopt, and the caller
// decides whether to try the text as a number.
std::optional<int> error_number(std::string_view name) {
  for (const ErrorName& error : kErrors) {
    if (error.name == name) return error.code;
  }
  return std::nullopt;
}

// The decimal fallback keeps an unlisted code readable: 4095 becomes "4095".
std::string error_name(int code) {
  for (const ErrorName& error : kErrors) {
    if (error.code == code) return std::string(error.name);
  }
  return std::to_string(code);
}

}  // namespace zuv::sim
