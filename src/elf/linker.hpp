// The tile image linker: relocatable Quenlith objects in, one flat image out.
//
// The layout policy is fixed. Only what the entry symbol (and any other
// retained symbol) reaches through relocations is kept; sections are placed
// strictly in input order, object by object and header by header, into the
// executable regions; nothing is merged by name or reordered. Every
// relocation of a placed section is applied and every symbol of a placed
// section gets its address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf/object.hpp"

namespace zuv::elf {

struct LinkOptions {
  // The address the base-relative relocation types subtract; the image's
  // `base`, and where the default region starts.
  std::uint32_t image_base = 0;
  // Executable memory regions, [start, end). Empty: one region from
  // image_base to 0xFFFFFFFF.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  // Always the first reachability root.
  std::string entry_symbol;
  // Further roots, in order.
  std::vector<std::string> retained_symbols;
  // Values supplied from outside; they replace linked values of the same name.
  std::map<std::string, std::uint32_t> externals;
};

struct PlacedSection {
  std::size_t object_index = 0;
  std::uint32_t section_index = 0;
  std::uint32_t address = 0;  // device address of the first byte
  std::size_t offset = 0;     // of the first byte in the image
  std::size_t size = 0;

  friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

// Bytes contiguous both in the image and in device memory.
struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

// Names in byte order, each once, with their values: an ordered map kept as
// one sorted array, a third of the memory of a tree of nodes.
class SymbolTable {
 public:
  using Entry = std::pair<std::string, std::uint32_t>;
  using const_iterator = std::vector<Entry>::const_iterator;

  SymbolTable() = default;
  // `entries` sorted by name, each name once.
  explicit SymbolTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // end() when the name is not there.
  const_iterator find(std::string_view name) const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  // The placed sections and the zero padding between them.
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;  // in image order
  // Every linked symbol and every external.
  SymbolTable symbols;
};

// Links the objects (each the complete contents of one object file) into one
// image. No file access; logs debug events with the target zuv_elf. Throws
// ElfError: Object for what the reader refuses, Link for the rest.
LinkedImage link(std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options);

// A set of (object index, section index) pairs.
class SectionSet {
 public:
  explicit SectionSet(std::span<const ObjectFile> objects);

  bool contains(std::size_t object_index, std::uint32_t section_index) const;
  // False when the pair was already in the set.
  bool insert(std::size_t object_index, std::uint32_t section_index);
  std::size_t size() const { return size_; }

 private:
  // One flag per section header of each object, index 1 first.
  std::vector<std::vector<bool>> members_;
  std::size_t size_ = 0;
};

// The sections the roots reach: from the global definitions of the root
// names, over the relocations of every section reached. Throws ElfError.
SectionSet reachable_sections(std::span<const ObjectFile> objects, std::span<const std::string> roots);

// The place of a section; Link "symbol refers to discarded section" when it
// has none. `placed` is in placement order, that is ordered by object and
// then section index.
const PlacedSection& placement(std::span<const PlacedSection> placed, std::size_t object_index,
                               std::uint32_t section_index);

// The value rounded up to a multiple of the alignment. Link "non-power-of-two
// section alignment" (zero included) or "alignment overflow".
std::size_t align(std::size_t value, std::size_t alignment);

// align on an address; Link "aligned address overflow" when the result does
// not fit in 32 bits.
std::uint32_t align_address(std::uint32_t address, std::size_t alignment);

}  // namespace zuv::elf
