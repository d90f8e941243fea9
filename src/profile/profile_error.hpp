// The error of the profile analyses; its message is the whole display text
// (e.g. "profile clock frequencies differ").
#pragma once

#include "common/error.hpp"

namespace zuv::profile {

class ProfileError : public Error {
 public:
  using Error::Error;
};

}  // namespace zuv::profile
