// libFuzzer target: reading a profile must either give a model or throw
// PackageError, whatever the bytes are, and never allocate without bound.
// The streaming read either gives what the whole read gives or steps aside.
// A profile that reads is written again and must read back equal. It is
// never taken for an ELF object, a text or an empty file, and for a package
// only when it has no samples: where a package has its compiler's name, a
// profile taken for one has at most tiles of a byte each.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "common/file.hpp"
#include "package/file_kind.hpp"
#include "package/package_error.hpp"
#include "package/profile_file.hpp"
#include "package/profile_report.hpp"

namespace {

zuv::FileDescriptor memory_file() {
  zuv::FileDescriptor file(::memfd_create("profile", MFD_CLOEXEC));
  if (!file.valid()) std::abort();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a file; a memory file keeps the regular-file path under test.
  zuv::FileDescriptor file = memory_file();
  zuv::write_all(file, std::string_view(reinterpret_cast<const char*>(data), size));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) std::abort();
  // The stream, through a window small enough to move many times, must read
  // what the whole read reads, or leave the file to it.
  const std::optional<zuv::package::ProfileReport> streamed = zuv::package::read_profile_streaming(file, 64);
  zuv::package::ProfileReport report;
  try {
    report = zuv::package::read_profile_whole(std::move(file));
  } catch (const zuv::package::PackageError&) {
    if (streamed) std::abort();
    return 0;
  }
  if (streamed && *streamed != report) std::abort();
  using zuv::package::FileKind;
  const std::optional<FileKind> kind = zuv::package::recognise_file_kind(std::span(data, size));
  if (kind && *kind != FileKind::Profile && *kind != FileKind::ApplicationPackage) std::abort();
  if (kind == FileKind::ApplicationPackage) {
    for (const auto& tile : report.tiles) {
      if (!tile.samples.empty()) std::abort();
    }
  }
  zuv::FileDescriptor copy = memory_file();
  zuv::FileDescriptor again(::dup(copy.get()));
  report.write(std::move(copy));
  if (::lseek(again.get(), 0, SEEK_SET) != 0) std::abort();
  if (zuv::package::ProfileReport::read(std::move(again)) != report) std::abort();
  return 0;
}
