// One handler per subcommand. A handler prints its report and writes its
// files, or throws; main reports the outcome.
#pragma once

#include "cli/arguments.hpp"

namespace zuv::cli {

// Building device code.
void run(const KernelBuildId& command);
void run(const KernelCompile& command);
void run(const ObjectInspect& command);
void run(const ObjectLink& command);

// Application packages.
void run(const PackageInspect& command);

// Profiles.
void run(const ProfileInspect& command);
void run(const ProfileExtract& command);
void run(const ProfileRender& command);
void run(const ProfileCalibrate& command);
void run(const ProfileQuery& command);
void run(const ProfileDiff& command);
void run(const ProfileExport& command);

// The device.
void run(const DeviceProbe& command);
void run(const Load& command);
void run(const HostRun& command);

}  // namespace zuv::cli
