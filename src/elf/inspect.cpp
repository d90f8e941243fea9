// Inspection: one pass over the sections, two over the symbols (count, then
// fill) and one over the relocation entries. The summary holds views of the
// names, not copies, and of the relocation entries only their types, in a set
// as wide as the 8-bit ELF32 type field.
#include "elf/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>

#include "elf/object.hpp"

namespace zuv::elf {
namespace {

// By bytes (char_traits<char> compares as unsigned char). Names from the same
// place in a string table are the same name, which settles the comparison
// without reading them: many symbols naming one long string sort in the time
// of their count, not of their count times the name.
bool name_before(std::string_view a, std::string_view b) {
  return a.data() != b.data() && a < b;
}

// Hands what a stream is given straight to `write`, unbuffered, so that
// text written through the stream and text written directly stay in order.
class WriteBuffer : public std::streambuf {
 public:
  explicit WriteBuffer(const std::function<void(std::string_view)>& write) : write_(write) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    write_(std::string_view(text, static_cast<std::size_t>(size)));
    return size;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char text = traits_type::to_char_type(c);
      write_(std::string_view(&text, 1));
    }
    return traits_type::not_eof(c);
  }

 private:
  const std::function<void(std::string_view)>& write_;
};

// Writes JSON strings escaped by nlohmann, exactly as a whole-document dump
// would. One string value and the stream are reused for every name, so a
// name costs its length and no allocation.
class StringWriter {
 public:
  explicit StringWriter(const std::function<void(std::string_view)>& write)
      : buffer_(write), stream_(&buffer_), value_(std::string()) {
    // A failed write throws through the stream unchanged.
    stream_.exceptions(std::ios::badbit);
  }

  void operator()(std::string_view text) {
    value_.get_ref<std::string&>().assign(text);
    stream_ << value_;
  }

 private:
  WriteBuffer buffer_;
  std::ostream stream_;
  nlohmann::json value_;
};

// A list value at the indentation of a top-level key.
template <class T, class WriteItem>
void write_list(const std::vector<T>& items, WriteItem&& write_item,
                const std::function<void(std::string_view)>& write) {
  if (items.empty()) {
    write("[]");
    return;
  }
  write("[\n");
  for (std::size_t i = 0; i < items.size(); ++i) {
    write("    ");
    write_item(items[i]);
    write(i + 1 < items.size() ? ",\n" : "\n");
  }
  write("  ]");
}

}  // namespace

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
  check_object_header(bytes);
  const ObjectFile object = ObjectFile::read(bytes);

  ObjectSummary summary;
  summary.architecture = "Quenlith";
  summary.sections.reserve(object.sections().size());
  for (const Section& section : object.sections()) {
    if (const auto name = section.name()) summary.sections.push_back(*name);
  }

  // An unreadable name counts as empty, and symbols with empty names are
  // skipped, so a name is measured only when it is listed.
  const auto listed = [](const Symbol& symbol) {
    return symbol.name_text != nullptr && symbol.name_text[0] != '\0' && !symbol.is_file();
  };
  std::size_t undefined = 0, defined = 0;
  for (const Symbol& symbol : object.symbols()) {
    if (!listed(symbol)) continue;
    if (symbol.is_undefined()) {
      ++undefined;
    } else if (symbol.is_definition()) {
      ++defined;
    }
  }
  summary.undefined_symbols.reserve(undefined);
  summary.defined_symbols.reserve(defined);
  for (const Symbol& symbol : object.symbols()) {
    if (!listed(symbol)) continue;
    if (symbol.is_undefined()) {
      summary.undefined_symbols.emplace_back(symbol.name_text);
    } else if (symbol.is_definition()) {
      summary.defined_symbols.emplace_back(symbol.name_text);
    }
  }
  // Equal names are the same bytes, so an unstable sort lists them as a
  // stable one would.
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end(), name_before);
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end(), name_before);

  std::bitset<256> types;
  for (const RelocationTable& table : object.relocation_tables()) {
    for (std::size_t k = 0; k < table.count; ++k) types.set(table.type(k));
  }
  for (std::uint32_t type = 0; type < types.size(); ++type) {
    if (types.test(type)) summary.relocation_types.push_back(type);
  }
  return summary;
}

void write_json(const ObjectSummary& summary, const std::function<void(std::string_view)>& write) {
  StringWriter write_string(write);
  const auto write_number = [&](std::uint32_t value) { write(fmt::format_int(value).c_str()); };
  write("{\n  \"architecture\": ");
  write_string(summary.architecture);
  write(",\n  \"sections\": ");
  write_list(summary.sections, write_string, write);
  write(",\n  \"definedSymbols\": ");
  write_list(summary.defined_symbols, write_string, write);
  write(",\n  \"undefinedSymbols\": ");
  write_list(summary.undefined_symbols, write_string, write);
  write(",\n  \"relocationTypes\": ");
  write_list(summary.relocation_types, write_number, write);
  write("\n}");
}

}  // namespace zuv::elf
