// A summary of one Quenlith object: its sections, the symbols it defines and
// needs, and the relocation types it uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuv::elf {

struct ObjectSummary {
  std::string architecture;
  std::vector<std::string> sections;
  std::vector<std::string> defined_symbols;
  std::vector<std::string> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;
};

// Pure: no file access, no logging. Throws ElfError.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);

// Keys in field order, camel case.
nlohmann::ordered_json to_json(const ObjectSummary& summary);

}  // namespace zuv::elf
