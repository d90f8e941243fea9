// Handlers of the commands that read application packages.
#include "cli/handlers.hpp"

namespace zuv::cli {

void run(const PackageInspect&) { not_available("package-inspect"); }

}  // namespace zuv::cli
