// Handlers of the commands that build and inspect device code.
#include <elf.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/terminal_progress.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/file_descriptor.hpp"
#include "common/output.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "elf/inspect.hpp"
#include "elf/linker.hpp"
#include "elf/object.hpp"
#include "elf/source_digest.hpp"
#include "elf/toolchain.hpp"
#include "package/file_kind.hpp"

namespace zuv::cli {
namespace {

bool starts_as_elf(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
}

// A package or a profile given as an object is named for what it is. Any
// other file that is no ELF object (an empty one, a text) keeps the object
// reader's own refusal, which says what an object must be.
void refuse_message_as_object(std::optional<package::FileKind> kind, const Path& path) {
  if (kind == package::FileKind::ApplicationPackage || kind == package::FileKind::Profile) {
    package::refuse_other_kind(kind, package::FileKind::ElfObject, path);
  }
}

}  // namespace

void run(const KernelBuildId& command) {
  TerminalProgress progress;
  write_stdout(elf::source_tree_digest(command.source_directory, progress.about(command.source_directory)) + "\n");
}

void run(const KernelCompile& command) {
  const std::string name = command.name ? *command.name : utf8_lossy(command.source.stem().string());
  const elf::Toolchain toolchain = elf::Toolchain::from_sdk(command.sdk);
  std::vector<std::uint8_t> bytes;
  const elf::KernelArtifact artifact = toolchain.compile(command.source, name, command.flags, bytes);
  const elf::ObjectSummary summary = elf::inspect_object(bytes);

  write_stdout(fmt::format("object={}\nmetadata={}\n", artifact.object.string(), artifact.metadata.string()));
  // The digest of the bytes inspected, not of the file read again, which
  // another run may be replacing by then.
  Sha256 hasher;
  hasher.update(bytes);
  const std::string digest = hex(hasher.finish());
  std::string defined;
  for (const std::string_view symbol : summary.defined_symbols) {
    if (!defined.empty()) defined += ',';
    defined += escape_controls(symbol);
  }
  write_stdout(fmt::format("sha256={}\ndefined={}\nrelocations=[{}]\n", digest, defined,
                           fmt::join(summary.relocation_types, ", ")));
}

void run(const ObjectInspect& command) {
  const std::string context = fmt::format("read {}", command.object.string());
  const FileDescriptor file = with_context(context, [&] { return FileDescriptor::open_read(command.object); });
  // The header first, so that a device or a stream that is no object (such
  // as /dev/zero) is refused after 20 bytes; then the rest into the same
  // buffer, which the reader and the summary work from in place.
  std::vector<std::uint8_t> bytes;
  with_context(context, [&] { read_up_to(file, bytes, elf::kObjectHeaderBytes); });
  // What does not start as ELF is refused either way; a package or a
  // profile given by mistake is named for what it is.
  if (!starts_as_elf(bytes)) {
    refuse_message_as_object(with_context(context, [&] { return package::recognise_after_reading(file, bytes); }),
                             command.object);
  }
  elf::check_object_header(bytes);
  with_context(context, [&] { read_rest_named(file, bytes, elf::kMaxObjectBytes, "object", command.object); });
  const elf::ObjectSummary summary = elf::inspect_object(bytes);
  elf::write_json(summary, write_stdout);
  write_stdout("\n");
}

// Links at the fixed relocation base; --base only moves where the one region
// starts. The image file is created once the link has succeeded.
void run(const ObjectLink& command) {
  constexpr std::uint32_t kRelocationBase = 0x4c000;
  constexpr std::uint32_t kRegionEnd = 0x80000;

  std::vector<std::vector<std::uint8_t>> contents;
  contents.reserve(command.objects.size());
  std::vector<std::optional<package::FileKind>> kinds;
  for (const Path& path : command.objects) {
    // The identification first: an input that is no ELF32 little-endian
    // file (such as /dev/zero) is read no further than what shows its kind,
    // and the linker's reader refuses it from those bytes as it would from
    // the whole.
    with_context(fmt::format("read {}", path.string()), [&] {
      const FileDescriptor file = FileDescriptor::open_read(path);
      std::vector<std::uint8_t>& bytes = contents.emplace_back();
      std::optional<package::FileKind>& kind = kinds.emplace_back();
      read_up_to(file, bytes, EI_NIDENT);
      if (bytes.size() == EI_NIDENT && starts_as_elf(bytes) && bytes[EI_CLASS] == ELFCLASS32 &&
          bytes[EI_DATA] == ELFDATA2LSB) {
        read_rest_named(file, bytes, elf::kMaxObjectBytes, "object", path);
      } else if (!starts_as_elf(bytes)) {
        kind = package::recognise_after_reading(file, bytes);
      }
    });
  }
  // Only once every file has been read, as the linker's own refusals are.
  for (std::size_t i = 0; i < kinds.size(); ++i) refuse_message_as_object(kinds[i], command.objects[i]);
  const std::vector<std::span<const std::uint8_t>> objects(contents.begin(), contents.end());

  elf::LinkOptions options;
  options.image_base = kRelocationBase;
  options.regions = {{command.base, kRegionEnd}};
  options.entry_symbol = command.entry;
  for (const auto& [name, address] : command.symbol) options.externals.insert_or_assign(name, address);

  const elf::LinkedImage image = elf::link(objects, options);
  write_file(command.output, std::string_view(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size()));
  write_stdout(fmt::format("base=0x{:x} entry=0x{:x} bytes={} symbols={}\n", image.base, image.entry,
                           image.bytes.size(), image.symbols.size()));
}

}  // namespace zuv::cli
