// libFuzzer target: reading a profile must either give a model or throw
// PackageError, whatever the bytes are, and never allocate without bound. A
// profile that reads is written again and must read back equal.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/file.hpp"
#include "package/package_error.hpp"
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
  zuv::package::ProfileReport report;
  try {
    report = zuv::package::ProfileReport::read(std::move(file));
  } catch (const zuv::package::PackageError&) {
    return 0;
  }
  zuv::FileDescriptor copy = memory_file();
  zuv::FileDescriptor again(::dup(copy.get()));
  report.write(std::move(copy));
  if (::lseek(again.get(), 0, SEEK_SET) != 0) std::abort();
  if (zuv::package::ProfileReport::read(std::move(again)) != report) std::abort();
  return 0;
}
