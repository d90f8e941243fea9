// Recognising profiles, packages, ELF objects, text and empty files from a
// few of their bytes. The Cap'n Proto side follows the root pointer and the
// root's first two pointers by the format's rules (near, far and double-far
// pointers, any segment) without the library's reader, which would want the
// whole message and throws where this only has to say "not sure". Nothing
// here throws for what the bytes hold: every pointer that does not lead
// where the format allows is no answer.
#include "package/file_kind.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/file.hpp"
#include "common/little_endian.hpp"
#include "common/text.hpp"
#include "package/application.hpp"
#include "package/profile_report.hpp"
#include "package/profile_wire.hpp"

namespace zuv::package {
namespace {

using wire::ElementSize;
using wire::kWordBytes;

constexpr std::array<std::uint8_t, 4> kElfMagic{0x7F, 'E', 'L', 'F'};

std::uint64_t load_le64(const std::uint8_t* at) {
  return std::uint64_t{load_le32(at)} | std::uint64_t{load_le32(at + 4)} << 32;
}

// Printable ASCII, the white space of text files, backspace (overstruck
// manual pages) and escape (coloured logs); anything else ASCII is binary.
bool text_byte(std::uint8_t c) {
  return (c >= 0x20 && c < 0x7F) || (c >= '\t' && c <= '\r') || c == '\b' || c == 0x1B;
}

// `cut`: the bytes are only the start of the input, which may go on inside
// their last character.
bool is_text(std::span<const std::uint8_t> bytes, bool cut) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t at = 0; at < view.size();) {
    if (bytes[at] < 0x80) {
      if (!text_byte(bytes[at])) return false;
      ++at;
      continue;
    }
    const Utf8Character character = utf8_character(view, at);
    if (character.kind == Utf8Character::Invalid) return false;
    if (character.kind == Utf8Character::Incomplete) return cut;
    at += character.length;
  }
  return !bytes.empty();
}

// What a pointer leads to: the word that describes it (the pointer itself,
// the landing pad's pointer, or a double-far pad's tag) and the position of
// its first word, a composite list's tag.
struct Object {
  std::uint64_t word = 0;
  std::uint32_t segment = 0;
  std::uint64_t position = 0;

  unsigned kind() const { return static_cast<unsigned>(word & 3); }
  std::uint16_t data_words() const { return static_cast<std::uint16_t>(word >> 32); }
  std::uint16_t pointer_count() const { return static_cast<std::uint16_t>(word >> 48); }
  unsigned element_size() const { return static_cast<unsigned>(word >> 32) & 7; }
  std::uint32_t list_count() const { return static_cast<std::uint32_t>(word >> 35); }
};

// A pointer slot: its word and where it lies.
struct Slot {
  std::uint64_t word = 0;
  std::uint32_t segment = 0;
  std::uint64_t position = 0;
};

// The first two data words and the first two pointers of a struct, as the
// format reads a struct shorter than that: zeros and null pointers.
struct Fields {
  Object object;
  std::array<std::uint8_t, 16> data{};
  std::array<Slot, 2> pointers{};

  std::uint32_t u32(std::size_t byte) const { return load_le32(data.data() + byte); }
};

// A message as far as the segment table and a few pointers go.
class MessageProbe {
 public:
  explicit MessageProbe(const ReadAt& read) : read_(read) {}

  // Reads the segment table; false when the bytes cannot start a message.
  bool open() {
    std::array<std::uint8_t, kWordBytes> first{};
    if (read_(0, first) != first.size()) return false;
    const std::uint64_t count = std::uint64_t{load_le32(first.data())} + 1;
    if (count > wire::kMaxSegments) return false;
    table_bytes_ = (count / 2 + 1) * kWordBytes;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(table_bytes_));
    if (read_(0, table) != table.size()) return false;
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t words = load_le32(table.data() + 4 + 4 * i);
      segments_.push_back({start, words});
      start += words;
    }
    return segments_[0].words > 0;
  }

  std::optional<Fields> root() {
    const std::optional<std::uint64_t> word = word_at(0);
    if (!word || *word == 0) return std::nullopt;
    const std::optional<Object> object = follow({*word, 0, 0});
    if (!object || object->kind() != 0) return std::nullopt;
    return fields(*object);
  }

  // Where a non-null pointer leads, when it leads inside its segment.
  std::optional<Object> follow(const Slot& slot) {
    Object object{slot.word, slot.segment, 0};
    std::uint64_t origin = slot.position;  // where a near pointer counts from
    if (object.kind() == 2) {
      const auto segment = static_cast<std::uint32_t>(slot.word >> 32);
      const bool twice = (slot.word >> 2 & 1) != 0;
      const std::uint64_t offset = slot.word >> 3 & 0x1FFFFFFF;
      if (segment >= segments_.size() || offset + (twice ? 2 : 1) > segments_[segment].words) return std::nullopt;
      const std::uint64_t pad = segments_[segment].start + offset;
      const std::optional<std::uint64_t> first = word_at(pad);
      if (!first) return std::nullopt;
      if (!twice) {
        if ((*first & 3) == 2) return std::nullopt;
        object = {*first, segment, 0};
        origin = pad;
      } else {
        // The pad's first word is a far pointer to the object itself, its
        // second the object's tag.
        const std::optional<std::uint64_t> tag = word_at(pad + 1);
        const auto landing = static_cast<std::uint32_t>(*first >> 32);
        if (!tag || (*first & 7) != 2 || landing >= segments_.size()) return std::nullopt;
        object = {*tag, landing, segments_[landing].start + (*first >> 3 & 0x1FFFFFFF)};
        return object.kind() <= 1 && within_segment(object) ? std::optional(object) : std::nullopt;
      }
    }
    if (object.kind() > 1) return std::nullopt;
    const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(object.word)) >> 2;
    const std::int64_t at = static_cast<std::int64_t>(origin) + 1 + offset;
    if (at < static_cast<std::int64_t>(segments_[object.segment].start)) return std::nullopt;
    object.position = static_cast<std::uint64_t>(at);
    return within_segment(object) ? std::optional(object) : std::nullopt;
  }

  std::optional<Fields> fields(const Object& object) {
    Fields fields{object};
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(object.data_words(), 2); ++i) {
      const std::optional<std::uint64_t> word = word_at(object.position + i);
      if (!word) return std::nullopt;
      store_le(fields.data.data() + i * kWordBytes, *word, kWordBytes);
    }
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(object.pointer_count(), 2); ++i) {
      const std::uint64_t position = object.position + object.data_words() + i;
      const std::optional<std::uint64_t> word = word_at(position);
      if (!word) return std::nullopt;
      fields.pointers[i] = {*word, object.segment, position};
    }
    return fields;
  }

  // Whether the pointer is a text that reads `text`.
  bool text_equals(const Slot& slot, std::string_view text) {
    if (slot.word == 0) return false;
    const std::optional<Object> list = follow(slot);
    if (!list || list->kind() != 1 || list->element_size() != ElementSize::Byte ||
        list->list_count() != text.size() + 1) {
      return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wire::list_words(ElementSize::Byte, text.size() + 1)) *
                                    kWordBytes);
    if (read_(offset_of(list->position), bytes) != bytes.size()) return false;
    return std::memcmp(bytes.data(), text.data(), text.size()) == 0 && bytes[text.size()] == 0;
  }

  // Whether the pointer is a list of structs whose tag agrees with its size.
  bool struct_list(const Slot& slot) {
    if (slot.word == 0) return false;
    const std::optional<Object> list = follow(slot);
    if (!list || list->kind() != 1 || list->element_size() != ElementSize::Composite) return false;
    const std::optional<std::uint64_t> tag = word_at(list->position);
    if (!tag || (*tag & 3) != 0) return false;
    const Object element{*tag, list->segment, 0};
    const std::uint64_t count = *tag >> 2 & 0x3FFFFFFF;
    return count * (std::uint64_t{element.data_words()} + element.pointer_count()) <= list->list_count();
  }

  // Whether the pointer is null or a byte list (a text or data).
  bool null_or_bytes(const Slot& slot) {
    if (slot.word == 0) return true;
    const std::optional<Object> list = follow(slot);
    return list && list->kind() == 1 && list->element_size() == ElementSize::Byte;
  }

 private:
  std::uint64_t offset_of(std::uint64_t position) const { return table_bytes_ + position * kWordBytes; }

  std::optional<std::uint64_t> word_at(std::uint64_t position) {
    std::array<std::uint8_t, kWordBytes> bytes{};
    if (read_(offset_of(position), bytes) != bytes.size()) return std::nullopt;
    return load_le64(bytes.data());
  }

  bool within_segment(const Object& object) const {
    const wire::Segment& segment = segments_[object.segment];
    const std::uint64_t words = object.kind() == 0 ? std::uint64_t{object.data_words()} + object.pointer_count()
                                                   : wire::list_words(object.element_size(), object.list_count());
    const std::uint64_t end = segment.start + segment.words;
    return object.position >= segment.start && object.position <= end && words <= end - object.position;
  }

  const ReadAt& read_;
  std::uint64_t table_bytes_ = 0;
  std::vector<wire::Segment> segments_;
};

// The package header as Application::read checks it, and a text or nothing
// where a profile has its tiles: a profile of another writer would have to
// carry all of it in fields of its own to be taken for a package.
bool package_root(MessageProbe& message, const Fields& root) {
  return root.u32(0) == kPackageSchemaVersion && root.u32(4) == kTileMemoryBase && root.u32(8) == kTileMemorySize &&
         message.text_equals(root.pointers[1], kPackageTarget) && message.null_or_bytes(root.pointers[0]);
}

// A package root with these values fails its header check, and a package
// has a text, never a list of structs, as its first pointer.
bool profile_root(MessageProbe& message, const Fields& root) {
  const std::uint32_t version = root.u32(0);
  return version >= 1 && version <= ProfileReport::kSchemaVersion && root.u32(4) == 0 &&
         message.struct_list(root.pointers[0]);
}

std::optional<FileKind> message_kind(const ReadAt& read) {
  MessageProbe message(read);
  if (!message.open()) return std::nullopt;
  const std::optional<Fields> root = message.root();
  if (!root) return std::nullopt;
  if (package_root(message, *root)) return FileKind::ApplicationPackage;
  if (profile_root(message, *root)) return FileKind::Profile;
  return std::nullopt;
}

// pread until `out` is full or the file ends; a failure ends it too.
std::size_t pread_up_to(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool is_regular(const FileDescriptor& file) {
  struct stat status {};
  return ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Empty: return "empty";
    case FileKind::Text: return "text";
    case FileKind::ElfObject: return "an ELF object";
    case FileKind::ApplicationPackage: return "an application package";
    case FileKind::Profile: return "a profile";
  }
  return "unknown";
}

std::optional<FileKind> recognise_file_kind(const ReadAt& read) {
  std::vector<std::uint8_t> head(kKindPrefixBytes);
  head.resize(read(0, head));
  if (head.empty()) return FileKind::Empty;
  if (head.size() >= kElfMagic.size() && std::equal(kElfMagic.begin(), kElfMagic.end(), head.begin())) {
    return FileKind::ElfObject;
  }
  if (const std::optional<FileKind> kind = message_kind(read)) return kind;
  if (is_text(head, head.size() == kKindPrefixBytes)) return FileKind::Text;
  return std::nullopt;
}

std::optional<FileKind> recognise_file_kind(std::span<const std::uint8_t> head) {
  return recognise_file_kind([head](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    if (offset >= head.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(out.size(), head.size() - offset);
    std::memcpy(out.data(), head.data() + offset, n);
    return n;
  });
}

std::optional<FileKind> recognise_regular_file(const FileDescriptor& file, std::uint64_t already_read) {
  if (!is_regular(file)) return std::nullopt;
  const off_t position = ::lseek(file.get(), 0, SEEK_CUR);
  if (position < 0 || static_cast<std::uint64_t>(position) < already_read) return std::nullopt;
  const std::uint64_t start = static_cast<std::uint64_t>(position) - already_read;
  const int fd = file.get();
  return recognise_file_kind(
      [fd, start](std::uint64_t offset, std::span<std::uint8_t> out) { return pread_up_to(fd, start + offset, out); });
}

std::optional<FileKind> recognise_after_reading(const FileDescriptor& file, std::vector<std::uint8_t>& head) {
  if (is_regular(file)) return recognise_regular_file(file, head.size());
  read_up_to(file, head, kKindPrefixBytes);
  return recognise_file_kind(head);
}

Error wrong_file_kind(const std::filesystem::path& path, FileKind found, FileKind expected) {
  return Error(fmt::format("{} is {}, not {}", path.string(), file_kind_name(found), file_kind_name(expected)));
}

void refuse_other_kind(std::optional<FileKind> found, FileKind expected, const std::filesystem::path& path) {
  if (found && *found != expected) throw wrong_file_kind(path, *found, expected);
}

FileDescriptor open_expecting(const std::filesystem::path& path, FileKind expected) {
  FileDescriptor file = FileDescriptor::open_read(path);
  refuse_other_kind(recognise_regular_file(file), expected, path);
  return file;
}

}  // namespace zuv::package
