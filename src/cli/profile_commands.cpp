// Handlers of the commands that extract and analyse profiles.
#include "cli/handlers.hpp"

namespace zuv::cli {

void run(const ProfileInspect&) { not_available("profile-inspect"); }
void run(const ProfileExtract&) { not_available("profile-extract"); }
void run(const ProfileRender&) { not_available("profile-render"); }
void run(const ProfileCalibrate&) { not_available("profile-calibrate"); }
void run(const ProfileQuery&) { not_available("profile-query"); }

}  // namespace zuv::cli
