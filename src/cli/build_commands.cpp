// Handlers of the commands that build and inspect device code.
#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/output.hpp"
#include "elf/inspect.hpp"

namespace zuv::cli {

void not_available(const char* subcommand) {
  throw Error(fmt::format("{} is not available yet", subcommand));
}

void run(const KernelBuildId&) { not_available("kernel-build-id"); }
void run(const KernelCompile&) { not_available("kernel-compile"); }
void run(const ObjectLink&) { not_available("object-link"); }

void run(const ObjectInspect& command) {
  const auto bytes =
      with_context(fmt::format("read {}", command.object.string()), [&] { return read_file(command.object); });
  const elf::ObjectSummary summary = elf::inspect_object(bytes);
  write_stdout(elf::to_json(summary).dump(2) + "\n");
}

}  // namespace zuv::cli
