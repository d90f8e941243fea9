// The linker in passes: read every object, find what the roots reach, place
// the loadable sections of it region by region, copy their bytes, give every
// symbol of a placed section its address, apply the relocations, and cut the
// image into segments.
//
// Cost. Everything keyed by name is a sorted vector or an ordered map, never
// a hash an input could aim at. A name is looked up once per symbol, not once
// per relocation: each symbol's answer is kept. Names pointing at the same
// place of a string table compare equal without being read, and the names
// the link takes in are measured against a budget of four times the input
// plus 64 MiB, so that symbols naming every suffix of one long string (whose
// names add up to the square of the file) end in an error instead of hours
// of comparisons.
#include "elf/linker.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"
#include "elf/elf_error.hpp"
#include "elf/relocations.hpp"

namespace zuv::elf {
namespace {

constexpr std::string_view kTarget = "zuv_elf";
constexpr std::uint64_t kAddressLimit = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void fail(std::string text) {
  throw ElfError::link(std::move(text));
}

[[noreturn]] void reader_fail(std::string text) {
  throw ElfError::object(std::move(text));
}

std::size_t checked_add(std::size_t a, std::size_t b, const char* message) {
  std::size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) fail(message);
  return sum;
}

struct SectionRef {
  std::size_t object = 0;
  std::uint32_t section = 0;
};

// Byte order. A name is NUL-terminated where it lies, so two views of one
// place are one name, whatever it holds.
bool name_less(std::string_view a, std::string_view b) {
  return a.data() != b.data() && a < b;
}

class NameBudget {
 public:
  explicit NameBudget(std::span<const ObjectFile> objects) {
    std::uint64_t input = 0;
    for (const ObjectFile& object : objects) input += object.file_size();
    limit_ = remaining_ = input * 4 + (std::uint64_t{64} << 20);
  }

  // The name, measured no further than the budget reaches.
  std::string_view take(const char* text) {
    const std::size_t length = strnlen(text, remaining_ + 1);
    if (length > remaining_) fail(fmt::format("symbol names of the link add up to more than {} bytes", limit_));
    remaining_ -= length;
    return {text, length};
  }

 private:
  std::uint64_t limit_ = 0;
  std::uint64_t remaining_ = 0;
};

// Entries with a name, in input order, sorted by name. Of several names
// given twice, the one reported is the name whose second entry comes first
// in input order: the first collision an insertion in input order meets.
template <class Entry>
void sort_refusing_duplicates(std::vector<Entry>& entries) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return name_less(entries[a].name, entries[b].name); });
  std::optional<std::size_t> collision;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const bool equal = !name_less(entries[order[i - 1]].name, entries[order[i]].name);
    const bool second = i < 2 || name_less(entries[order[i - 2]].name, entries[order[i - 1]].name);
    if (equal && second && (!collision || order[i] < *collision)) collision = order[i];
  }
  if (collision) fail(fmt::format("duplicate symbol {}", entries[*collision].name));
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(entries[i]);
  entries = std::move(sorted);
}

// Global definitions lying in a section, by name.
class Definitions {
 public:
  Definitions(std::span<const ObjectFile> objects, NameBudget& names) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      for (const Symbol& symbol : objects[i].symbols()) {
        const std::optional<std::uint32_t> section = symbol.section();
        if (!symbol.is_definition() || !symbol.is_global() || symbol.name_text == nullptr || !section) continue;
        entries_.push_back({names.take(symbol.name_text), {i, *section}});
      }
    }
    sort_refusing_duplicates(entries_);
  }

  const SectionRef* find(std::string_view name) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                                     [](const Entry& entry, std::string_view n) { return name_less(entry.name, n); });
    if (at == entries_.end() || name_less(name, at->name)) return nullptr;
    return &at->target;
  }

 private:
  struct Entry {
    std::string_view name;
    SectionRef target;
  };
  std::vector<Entry> entries_;
};

const Section& section_at(const ObjectFile& object, std::uint32_t index) {
  if (index == 0 || index > object.sections().size()) reader_fail(fmt::format("section {} does not exist", index));
  return object.sections()[index - 1];
}

const Symbol& symbol_at(const ObjectFile& object, std::uint32_t index) {
  // The reader has checked every relocation's symbol index against the table.
  return object.symbols()[index - 1];
}

const char* readable_name(const Symbol& symbol) {
  if (symbol.name_text == nullptr) reader_fail(fmt::format("symbol {} has no readable name", symbol.index));
  return symbol.name_text;
}

SectionSet reachable(std::span<const ObjectFile> objects, std::span<const std::string> roots, NameBudget& names) {
  const Definitions definitions(objects, names);
  std::vector<SectionRef> work;
  for (const std::string& root : roots) {
    const SectionRef* target = definitions.find(root);
    if (target == nullptr) fail(fmt::format("missing retained symbol {}", root));
    work.push_back(*target);
  }

  // What each symbol lying in no section resolves to, found once per symbol:
  // null when not yet looked up, &none when no global definition has its name.
  const SectionRef none;
  std::vector<std::vector<const SectionRef*>> resolved(objects.size());

  SectionSet visited(objects);
  while (!work.empty()) {
    const SectionRef at = work.back();
    work.pop_back();
    const ObjectFile& object = objects[at.object];
    (void)section_at(object, at.section);
    if (!visited.insert(at.object, at.section)) continue;
    for (const RelocationTable& table : object.relocation_tables_for(at.section)) {
      for (std::size_t k = 0; k < table.count; ++k) {
        const std::uint32_t index = table.entry(k).symbol;
        if (index == 0) continue;
        const Symbol& symbol = symbol_at(object, index);
        if (const std::optional<std::uint32_t> section = symbol.section()) {
          if (!visited.contains(at.object, *section)) work.push_back({at.object, *section});
          continue;
        }
        std::vector<const SectionRef*>& known = resolved[at.object];
        if (known.empty()) known.resize(object.symbols().size());
        const SectionRef*& target = known[index - 1];
        if (target == nullptr) {
          target = definitions.find(names.take(readable_name(symbol)));
          if (target == nullptr) target = &none;
        }
        if (target != &none && !visited.contains(target->object, target->section)) work.push_back(*target);
      }
    }
  }
  return visited;
}

// "[(start, end), ...]", decimal.
std::string region_list(std::span<const std::pair<std::uint32_t, std::uint32_t>> regions) {
  std::string text = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  return text + "]";
}

// The regions sections go into, sorted. Each must hold at least one byte,
// and no two may share an address: sections placed in both would overlap on
// the device.
std::vector<std::pair<std::uint32_t, std::uint32_t>> effective_regions(const LinkOptions& options) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = options.regions;
  if (regions.empty()) regions.emplace_back(options.image_base, static_cast<std::uint32_t>(kAddressLimit));
  std::sort(regions.begin(), regions.end());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (regions[i].first >= regions[i].second || (i > 0 && regions[i].first < regions[i - 1].second)) {
      fail("invalid executable region");
    }
  }
  return regions;
}

// Code, data (neither thread-local) and zero-fill sections.
bool loadable(const Section& section) {
  const bool allocated = (section.flags & SHF_ALLOC) != 0;
  const bool code = (section.flags & SHF_EXECINSTR) != 0;
  const bool thread_local_data = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_PROGBITS) return allocated && (code || !thread_local_data);
  return section.type == SHT_NOBITS && !thread_local_data;
}

// Sections in input order, each at the first address of the current region
// or a later one where it fits. A section that does not fit moves the cursor
// to the next region for good, and starts its bytes in the image directly
// after the previous ones.
class RegionCursor {
 public:
  explicit RegionCursor(std::span<const std::pair<std::uint32_t, std::uint32_t>> regions)
      : regions_(regions), address_(regions.front().first) {}

  struct Place {
    std::uint32_t address;
    std::size_t offset;
  };

  // Nothing when no region is left for the section. Sizes are 32-bit, as in
  // an ELF32 file, so a section never exceeds the address space, and an
  // address past a section that fits its region never overflows.
  std::optional<Place> place(std::uint32_t size, std::size_t alignment) {
    const std::size_t first_region = region_;
    const std::uint32_t first_address = address_;
    while (true) {
      const std::uint32_t candidate = align_address(std::max(address_, regions_[region_].first), alignment);
      const std::uint64_t end = std::uint64_t{candidate} + size;
      if (end <= kAddressLimit && end <= regions_[region_].second) {
        if (region_ == first_region) offset_ = checked_add(offset_, candidate - first_address, "image size overflow");
        const Place place{candidate, offset_};
        offset_ = checked_add(offset_, size, "image size overflow");
        address_ = static_cast<std::uint32_t>(end);
        return place;
      }
      if (++region_ == regions_.size()) return std::nullopt;
      address_ = regions_[region_].first;
    }
  }

  std::size_t image_size() const { return offset_; }

 private:
  std::span<const std::pair<std::uint32_t, std::uint32_t>> regions_;
  std::size_t region_ = 0;
  std::uint32_t address_;
  std::size_t offset_ = 0;
};

std::vector<PlacedSection> place_sections(std::span<const ObjectFile> objects, const SectionSet& reachable,
                                          std::span<const std::pair<std::uint32_t, std::uint32_t>> regions,
                                          std::size_t& image_size) {
  RegionCursor cursor(regions);
  std::vector<PlacedSection> placed;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (const Section& section : objects[i].sections()) {
      if (!reachable.contains(i, section.index) || !loadable(section) || section.size == 0) continue;
      const std::size_t alignment = section.addralign == 0 ? 1 : section.addralign;
      const std::optional<RegionCursor::Place> place = cursor.place(section.size, alignment);
      if (!place) {
        std::uint64_t total = 0;
        for (const auto& [start, end] : regions) total += end - start;
        fail(fmt::format(
            "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
            "image bytes already placed)",
            section.name().value_or("?"), section.size, alignment, region_list(regions), total, cursor.image_size()));
      }
      placed.push_back({i, section.index, place->address, place->offset, section.size});
    }
  }
  image_size = cursor.image_size();
  return placed;
}

void copy_contents(std::span<const ObjectFile> objects, std::span<const PlacedSection> placed,
                   std::vector<std::uint8_t>& image) {
  for (const PlacedSection& at : placed) {
    const Section& section = section_at(objects[at.object_index], at.section_index);
    if (section.type == SHT_NOBITS) continue;
    const std::span<std::uint8_t> destination(image.data() + at.offset, at.size);
    if (section.compressed()) {
      // Measured before anything is inflated: a header claiming gigabytes
      // costs nothing.
      if (inflated_size(section) != at.size) fail("section data size mismatch");
      inflate_into(section, destination);
    } else {
      const std::span<const std::uint8_t> contents = section.contents();
      if (contents.size() != at.size) fail("section data size mismatch");
      std::memcpy(destination.data(), contents.data(), contents.size());
    }
  }
}

SymbolTable symbol_table(std::span<const ObjectFile> objects, std::span<const PlacedSection> placed,
                         const LinkOptions& options, NameBudget& names) {
  struct Entry {
    std::string_view name;
    std::uint32_t value;
  };
  std::vector<Entry> entries;
  // A failure of one symbol's address comes after the collisions of the
  // symbols before it, and before those after it.
  std::optional<std::string> address_failure;
  for (std::size_t i = 0; i < objects.size() && !address_failure; ++i) {
    for (const Symbol& symbol : objects[i].symbols()) {
      if (!symbol.is_definition() && !symbol.is_absolute()) continue;
      if (symbol.name_text == nullptr || symbol.name_text[0] == '\0') continue;
      std::uint32_t value = symbol.value;  // 32-bit in ELF32: an absolute value always fits
      if (symbol.is_absolute()) {
        if (!symbol.is_global()) continue;
      } else {
        const auto at =
            std::lower_bound(placed.begin(), placed.end(), SectionRef{i, *symbol.section()},
                             [](const PlacedSection& p, const SectionRef& r) {
                               return std::pair(p.object_index, p.section_index) < std::pair(r.object, r.section);
                             });
        if (at == placed.end() || at->object_index != i || at->section_index != *symbol.section()) continue;
        if (std::uint64_t{at->address} + symbol.value > kAddressLimit) {
          address_failure = "symbol address overflow";
          break;
        }
        value = at->address + symbol.value;
      }
      entries.push_back({names.take(symbol.name_text), value});
    }
  }
  sort_refusing_duplicates(entries);
  if (address_failure) fail(*address_failure);

  // The linked names and the externals, both in order, merged; an external
  // replaces a linked symbol of its name.
  std::vector<SymbolTable::Entry> merged;
  merged.reserve(entries.size() + options.externals.size());
  auto linked = entries.begin();
  for (const auto& [name, value] : options.externals) {
    for (; linked != entries.end() && linked->name < name; ++linked) merged.emplace_back(linked->name, linked->value);
    if (linked != entries.end() && linked->name == name) ++linked;
    merged.emplace_back(name, value);
  }
  for (; linked != entries.end(); ++linked) merged.emplace_back(linked->name, linked->value);
  return SymbolTable(std::move(merged));
}

// {"name": value, ...}
std::string symbol_map(const SymbolTable& symbols) {
  std::string text = "{";
  for (const auto& [name, value] : symbols) {
    if (text.size() > 1) text += ", ";
    text += quote(name);
    text += ": ";
    text += fmt::format_int(value).c_str();
  }
  return text + "}";
}

void apply_relocations(std::span<const ObjectFile> objects, std::span<const PlacedSection> placed,
                       const SymbolTable& symbols, std::uint32_t image_base, NameBudget& names,
                       std::vector<std::uint8_t>& image) {
  // The value of each symbol, found once: -1 until then (values are never
  // negative).
  std::vector<std::vector<std::int64_t>> values(objects.size());
  const auto symbol_value = [&](std::size_t i, std::uint32_t index) -> std::int64_t {
    if (index == 0) fail("unsupported relocation target Absolute");
    std::vector<std::int64_t>& known = values[i];
    if (known.empty()) known.assign(objects[i].symbols().size(), -1);
    std::int64_t& value = known[index - 1];
    if (value >= 0) return value;
    const Symbol& symbol = symbol_at(objects[i], index);
    if (symbol.is_undefined()) {
      const std::string_view name = names.take(readable_name(symbol));
      const auto found = symbols.find(name);
      if (found == symbols.end()) fail(fmt::format("undefined symbol {}", name));
      value = found->second;
    } else if (symbol.is_absolute()) {
      value = symbol.value;
    } else if (const std::optional<std::uint32_t> section = symbol.section()) {
      value = std::int64_t{placement(placed, i, *section).address} + symbol.value;
    } else {
      fail("relocation symbol has no section");
    }
    return value;
  };

  for (const PlacedSection& at : placed) {
    const ObjectFile& object = objects[at.object_index];
    for (const RelocationTable& table : object.relocation_tables_for(at.section_index)) {
      for (std::size_t k = 0; k < table.count; ++k) {
        const Relocation relocation = table.entry(k);
        const std::int64_t symbol = symbol_value(at.object_index, relocation.symbol);
        std::int64_t value;
        if (__builtin_add_overflow(symbol, relocation.addend, &value)) fail("relocation value overflow");
        if (value < 0) fail("negative relocation value");
        const std::size_t location = checked_add(at.offset, relocation.offset, "relocation offset overflow");
        apply_relocation(image, location, relocation.type, static_cast<std::uint64_t>(value), image_base);
      }
    }
  }
}

std::vector<LinkedSegment> segments_of(std::span<const PlacedSection> placed) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& at : placed) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      if (std::uint64_t{last.address} + last.size == at.address && last.offset + last.size == at.offset) {
        last.size += at.size;
        continue;
      }
    }
    segments.push_back({at.address, at.offset, at.size});
  }
  return segments;
}

std::vector<ObjectFile> read_objects(std::span<const std::span<const std::uint8_t>> objects) {
  std::vector<ObjectFile> parsed;
  parsed.reserve(objects.size());
  for (const std::span<const std::uint8_t> bytes : objects) parsed.push_back(ObjectFile::read(bytes));
  return parsed;
}

}  // namespace

SymbolTable::const_iterator SymbolTable::find(std::string_view name) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& entry, std::string_view n) { return entry.first < n; });
  return at != entries_.end() && at->first == name ? at : entries_.end();
}

SectionSet::SectionSet(std::span<const ObjectFile> objects) : members_(objects.size()) {
  for (std::size_t i = 0; i < objects.size(); ++i) members_[i].resize(objects[i].sections().size());
}

bool SectionSet::contains(std::size_t object_index, std::uint32_t section_index) const {
  if (object_index >= members_.size() || section_index == 0) return false;
  const std::vector<bool>& sections = members_[object_index];
  return section_index <= sections.size() && sections[section_index - 1];
}

bool SectionSet::insert(std::size_t object_index, std::uint32_t section_index) {
  if (contains(object_index, section_index)) return false;
  members_.at(object_index).at(section_index - 1) = true;
  ++size_;
  return true;
}

SectionSet reachable_sections(std::span<const ObjectFile> objects, std::span<const std::string> roots) {
  NameBudget names(objects);
  return reachable(objects, roots, names);
}

const PlacedSection& placement(std::span<const PlacedSection> placed, std::size_t object_index,
                               std::uint32_t section_index) {
  const auto key = std::pair(object_index, section_index);
  const auto at = std::lower_bound(placed.begin(), placed.end(), key, [](const PlacedSection& p, const auto& k) {
    return std::pair(p.object_index, p.section_index) < k;
  });
  if (at == placed.end() || std::pair(at->object_index, at->section_index) != key) {
    fail("symbol refers to discarded section");
  }
  return *at;
}

std::size_t align(std::size_t value, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) fail("non-power-of-two section alignment");
  const std::size_t bumped = checked_add(value, alignment - 1, "alignment overflow");
  return bumped & ~(alignment - 1);
}

std::uint32_t align_address(std::uint32_t address, std::size_t alignment) {
  const std::size_t aligned = align(address, alignment);
  if (aligned > kAddressLimit) fail("aligned address overflow");
  return static_cast<std::uint32_t>(aligned);
}

LinkedImage link(std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options) {
  log::debug(kTarget, "linking tile image",
             {{"objects", objects.size()},
              {"relocation_base", fmt::format("0x{:x}", options.image_base)},
              {"regions", region_list(options.regions)},
              {"entry", options.entry_symbol}});

  const std::vector<ObjectFile> parsed = read_objects(objects);
  NameBudget names(parsed);

  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  const SectionSet kept = reachable(parsed, roots, names);
  log::debug(kTarget, "retained reachable sections", {{"sections", kept.size()}});

  const auto regions = effective_regions(options);
  std::size_t image_size = 0;
  const std::vector<PlacedSection> placed = place_sections(parsed, kept, regions, image_size);

  LinkedImage image;
  image.base = options.image_base;
  image.bytes.resize(image_size);
  copy_contents(parsed, placed, image.bytes);

  image.symbols = symbol_table(parsed, placed, options, names);
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "resolved linked symbols", {{"symbols", symbol_map(image.symbols)}});
  }

  apply_relocations(parsed, placed, image.symbols, options.image_base, names, image.bytes);

  const auto entry = image.symbols.find(options.entry_symbol);
  if (entry == image.symbols.end()) fail(fmt::format("missing entry symbol {}", options.entry_symbol));
  image.entry = entry->second;

  image.segments = segments_of(placed);
  log::debug(kTarget, "tile image linked",
             {{"bytes", image.bytes.size()},
              {"symbols", image.symbols.size()},
              {"entry", fmt::format("0x{:x}", image.entry)}});
  return image;
}

}  // namespace zuv::elf
