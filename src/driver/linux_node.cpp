/*
 * Reaches the device two ways. Register loads and stores go straight to a shared mapping, while
 * requests go through ioctl and return 0 or an errno value. The opener acquires the descriptor,
 * then the mapping, and hands both to one object that owns them until destruction.
 */
#include "driver/linux_node.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>

#include "common/file_descriptor.hpp"
#include "driver/driver_error.hpp"

namespace zuv::driver {
namespace {

// Anything but 0 is a failure; a driver that returns another value without
// setting errno still fails, as an I/O error.
int outcome(int result) {
  if (result == 0) return 0;
  return errno != 0 ? errno : EIO;
}

class LinuxNode final : public DriverNode {
 public:
  LinuxNode(FileDescriptor fd, void* window) : fd_(std::move(fd)), window_(static_cast<std::uint8_t*>(window)) {}
  ~LinuxNode() override { munmap(window_, kWindowBytes); }
  LinuxNode(const LinuxNode&) = delete;
  LinuxNode& operator=(const LinuxNode&) = delete;

  std::uint32_t load(std::uint32_t offset) override {
    // Volatile keeps the compiler from caching or dropping the access. The byte offset is not
    // checked here: it must be a multiple of 4, at most kWindowBytes - 4.
    return *reinterpret_cast<volatile const std::uint32_t*>(window_ + offset);
  }
  void store(std::uint32_t offset, std::uint32_t value) override {
    *reinterpret_cast<volatile std::uint32_t*>(window_ + offset) = value;
  }
  int request_value(unsigned long number, unsigned long value) override {
    // Cleared so that a positive result with errno untouched becomes EIO, not an earlier call's
    // error.
    errno = 0;
    return outcome(ioctl(fd_.get(), number, value));
  }
  int request_pointer(unsigned long number, void* pointer) override {
    errno = 0;
    return outcome(ioctl(fd_.get(), number, pointer));
  }

 private:
  FileDescriptor fd_;
  std::uint8_t* window_;
};

}  // namespace

std::unique_ptr<DriverNode> open_linux_node(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) throw DriverError::io("open ZUV device", errno);
  void* window = mmap(nullptr, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (window == MAP_FAILED) {
    // Saved first, because closing the descriptor may overwrite errno.
    const int code = errno;
    fd.reset();
    throw DriverError::io("map configuration BAR", code);
  }
  return std::make_unique<LinuxNode>(std::move(fd), window);
}

}  // namespace zuv::driver
