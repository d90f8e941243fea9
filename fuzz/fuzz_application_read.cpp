// libFuzzer target: reading a package must either give a validated model or
// throw PackageError, whatever the bytes are, and never allocate without
// bound. Every tile of a model that reads is also turned into its image. A
// package that reads is never taken for a file of another kind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "common/file.hpp"
#include "common/log.hpp"
#include "package/application.hpp"
#include "package/file_kind.hpp"
#include "package/package_error.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two events per input would drown the fuzzer's own output.
  zuv::log::install(*zuv::log::Filter::parse("off"), zuv::log::Format::Human);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a file; a memory file keeps the regular-file path under test.
  zuv::FileDescriptor file(::memfd_create("package", MFD_CLOEXEC));
  if (!file.valid()) std::abort();
  zuv::write_all(file, std::string_view(reinterpret_cast<const char*>(data), size));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) std::abort();
  using zuv::package::FileKind;
  const std::optional<FileKind> kind = zuv::package::recognise_file_kind(std::span(data, size));
  try {
    const auto application = zuv::package::Application::read(std::move(file));
    if (kind && *kind != FileKind::ApplicationPackage) std::abort();
    for (const auto& tile : application.tiles) {
      try {
        (void)application.tile_image(tile.physical_tile);
      } catch (const zuv::package::PackageError&) {
      }
    }
  } catch (const zuv::package::PackageError&) {
  }
  return 0;
}
