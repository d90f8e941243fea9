// libFuzzer target: object inspection must either summarise the bytes or throw
// ElfError, whatever they are.
#include <cstddef>
#include <cstdint>
#include <span>

#include "elf/elf_error.hpp"
#include "elf/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto summary = zuv::elf::inspect_object(std::span(data, size));
    (void)zuv::elf::to_json(summary).dump(2);
  } catch (const zuv::elf::ElfError&) {
  }
  return 0;
}
