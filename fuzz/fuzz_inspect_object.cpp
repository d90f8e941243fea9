// libFuzzer target: object reading must either read the bytes or throw
// ElfError, whatever they are, and what it accepts must be safe to use:
// every section's relocations decode, and the summary serialises.
#include <cstddef>
#include <cstdint>
#include <span>

#include "elf/elf_error.hpp"
#include "elf/inspect.hpp"
#include "elf/object.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  try {
    const auto object = zuv::elf::ObjectFile::read(bytes);
    for (const auto& section : object.sections()) (void)object.relocations_for(section.index);
    for (const auto& symbol : object.symbols()) (void)symbol.name();
    const auto summary = zuv::elf::inspect_object(bytes);
    zuv::elf::write_json(summary, [](std::string_view) {});
  } catch (const zuv::elf::ElfError&) {
  }
  return 0;
}
