// Handlers of the commands that read application packages.
#include "cli/handlers.hpp"
#include "cli/package_report.hpp"

namespace zuv::cli {

void run(const PackageInspect& command) {
  inspect_package(command.package, command.bindings, command.tile);
}

}  // namespace zuv::cli
