// A summary of one Quenlith object: its sections, the symbols it defines and
// needs, and the relocation types it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace zuv::elf {

// The names are views into the bytes given to inspect_object and are valid
// as long as those bytes are.
struct ObjectSummary {
  std::string_view architecture;
  std::vector<std::string_view> sections;
  std::vector<std::string_view> defined_symbols;
  std::vector<std::string_view> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;
};

// Pure: no file access, no logging. Throws ElfError.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);

// The summary as pretty JSON (two-space indentation, keys in field order,
// camel case), without a final newline, handed to `write` piece by piece: a
// summary's names can add up to far more than the object, so the text is
// never held whole.
void write_json(const ObjectSummary& summary, const std::function<void(std::string_view)>& write);

}  // namespace zuv::elf
