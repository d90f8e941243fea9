// An owned file descriptor, closed when its owner ends.
#pragma once

#include <filesystem>
#include <utility>

namespace zuv {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  // Opens the file read-only; throws OsError with no context.
  static FileDescriptor open_read(const std::filesystem::path& path);
  // Creates the file, or truncates it, for writing; throws OsError.
  static FileDescriptor create(const std::filesystem::path& path);

  // Closes now and reports what close says: on some file systems the last
  // write failures only show here. Throws OsError.
  void close();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace zuv
