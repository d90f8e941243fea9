// Handlers of the commands that build and inspect device code.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/file_descriptor.hpp"
#include "common/output.hpp"
#include "elf/inspect.hpp"
#include "elf/object.hpp"

namespace zuv::cli {

void not_available(const char* subcommand) {
  throw Error(fmt::format("{} is not available yet", subcommand));
}

void run(const KernelBuildId&) {
  not_available("kernel-build-id");
}
void run(const KernelCompile&) {
  not_available("kernel-compile");
}
void run(const ObjectLink&) {
  not_available("object-link");
}

void run(const ObjectInspect& command) {
  const std::string context = fmt::format("read {}", command.object.string());
  const FileDescriptor file = with_context(context, [&] { return FileDescriptor::open_read(command.object); });
  // The header first, so that a device or a stream that is no object (such
  // as /dev/zero) is refused after 20 bytes; then the rest into the same
  // buffer, which the reader and the summary work from in place.
  std::vector<std::uint8_t> bytes;
  with_context(context, [&] { read_up_to(file, bytes, elf::kObjectHeaderBytes); });
  elf::check_object_header(bytes);
  with_context(context, [&] { read_rest(file, bytes, elf::kMaxObjectBytes); });
  const elf::ObjectSummary summary = elf::inspect_object(bytes);
  elf::write_json(summary, write_stdout);
  write_stdout("\n");
}

}  // namespace zuv::cli
