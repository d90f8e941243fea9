/*
 * Opens and closes descriptors, turning failures into OsError except in reset, which the
 * destructor calls and which must not throw.
 */
#include "common/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"

namespace zuv {

FileDescriptor FileDescriptor::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno);
  return FileDescriptor(fd);
}

FileDescriptor FileDescriptor::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw OsError(errno);
  return FileDescriptor(fd);
}

void FileDescriptor::close() {
  // Given up before closing, so a throw leaves the destructor nothing to close twice. Linux frees
  // the descriptor even on EINTR.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw OsError(errno);
}

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace zuv
