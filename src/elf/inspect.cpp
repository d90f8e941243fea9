#include "elf/inspect.hpp"

#include <algorithm>

#include "elf/object.hpp"

namespace zuv::elf {

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
  const ObjectFile object = ObjectFile::read(bytes);

  ObjectSummary summary;
  summary.architecture = "Quenlith";
  for (const Section& section : object.sections()) {
    if (section.name) summary.sections.push_back(*section.name);
  }
  for (const Symbol& symbol : object.symbols()) {
    if (!symbol.name || symbol.name->empty() || symbol.is_file()) continue;
    if (symbol.is_undefined()) {
      summary.undefined_symbols.push_back(*symbol.name);
    } else if (symbol.is_definition()) {
      summary.defined_symbols.push_back(*symbol.name);
    }
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const auto& [section, entries] : object.relocations()) {
    for (const Relocation& relocation : entries) summary.relocation_types.push_back(relocation.type);
  }
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

nlohmann::ordered_json to_json(const ObjectSummary& summary) {
  return nlohmann::ordered_json{
      {"architecture", summary.architecture},
      {"sections", summary.sections},
      {"definedSymbols", summary.defined_symbols},
      {"undefinedSymbols", summary.undefined_symbols},
      {"relocationTypes", summary.relocation_types},
  };
}

}  // namespace zuv::elf
