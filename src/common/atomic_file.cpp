// AtomicFile: the new file is opened unnamed (O_TMPFILE) in the target's
// directory, so that a run killed at any moment leaves nothing behind; it is
// given a name only at the end, with every signal held back, and renamed
// over the target at once. File systems without unnamed files get a named
// one instead, removed on failure and by the usual termination signals.
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace zuv {
namespace {

// The temporary names in use, for a signal handler to remove. The program
// writes one output at a time; a few slots leave room.
constexpr std::size_t kSlots = 4;
std::array<std::array<char, PATH_MAX>, kSlots> g_temporaries{};
std::array<std::atomic<bool>, kSlots> g_used{};
constexpr std::array<int, 5> kTerminating = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void remove_temporaries(int signal) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_used[i].load()) ::unlink(g_temporaries[i].data());
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install_removal() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = remove_temporaries;
    sigemptyset(&action.sa_mask);
    for (const int signal : kTerminating) {
      struct sigaction old {};
      // A signal the user set to be ignored stays ignored.
      if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Remembers a temporary name for the signal handler; returns its slot, or
// -1 when none is free (the name is then only removed on failure).
int remember_temporary(const std::string& path) {
  install_removal();
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_used[i].load()) continue;
    std::memcpy(g_temporaries[i].data(), path.c_str(), path.size() + 1);
    g_used[i].store(true);
    return static_cast<int>(i);
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0) g_used[static_cast<std::size_t>(slot)].store(false);
}

// Signals held back while the new file gets its name and its place, so
// that an interrupt either comes before or finds the output complete.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// The file a path names after every symbolic link, or nothing when a link
// leads into /proc (/dev/stdout and its kind name the program's own
// descriptors, which must be written where they are).
std::optional<std::filesystem::path> resolve_links(std::filesystem::path path) {
  constexpr int kMostLinks = 40;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    if (links == kMostLinks) throw OsError(ELOOP);
    std::array<char, PATH_MAX> target{};
    const ssize_t size = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (size < 0) throw OsError(errno);
    const std::filesystem::path next(std::string(target.data(), static_cast<std::size_t>(size)));
    path = next.is_absolute() ? next : path.parent_path() / next;
    if (path.lexically_normal().string().rfind("/proc/", 0) == 0) return std::nullopt;
  }
}

mode_t usual_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

AtomicFile AtomicFile::create(const std::filesystem::path& path) {
  AtomicFile out;
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  const std::optional<std::filesystem::path> target =
      exists && !S_ISREG(status.st_mode) ? std::nullopt : resolve_links(path);
  if (!target) {
    // A device, a FIFO or a descriptor of ours: written where it is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw OsError(errno);
    out.file_.reset(fd);
    return out;
  }
  mode_t mode = usual_mode();
  if (exists) {
    // Replacing a file the user may not write would be a way round its mode.
    if (::access(target->c_str(), W_OK) != 0) throw OsError(errno);
    mode = status.st_mode & 07777;
  }
  const std::filesystem::path directory = target->has_parent_path() ? target->parent_path() : ".";
  const int directory_fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) throw OsError(errno);
  out.directory_.reset(directory_fd);
  out.name_ = target->filename().string();
  if (out.name_.empty() || out.name_ == "." || out.name_ == "..") throw OsError(EISDIR);
  out.in_place_ = false;

  int fd = ::openat(directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, removed however the run ends.
    for (int attempt = 0; fd < 0; ++attempt) {
      out.temporary_ = "." + out.name_ + ".zuv-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      fd = ::openat(directory_fd, out.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0 && (errno != EEXIST || attempt == 100)) {
        const int error = errno;
        out.temporary_.clear();
        throw OsError(error);
      }
    }
    out.slot_ = remember_temporary((directory / out.temporary_).string());
  } else if (fd < 0) {
    throw OsError(errno);
  }
  out.file_.reset(fd);
  // The mode asked for is what a new file gets after the umask; a replaced
  // file's mode is set as it was.
  if (exists && ::fchmod(fd, mode) != 0) throw OsError(errno);
  return out;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})),
      slot_(std::exchange(other.slot_, -1)),
      in_place_(std::exchange(other.in_place_, true)) {}

AtomicFile::~AtomicFile() {
  if (!in_place_ && !temporary_.empty()) ::unlinkat(directory_.get(), temporary_.c_str(), 0);
  forget_temporary(slot_);
}

void AtomicFile::commit() {
  if (in_place_) {
    file_.close();
    return;
  }
  const HeldSignals held;
  if (temporary_.empty()) {
    // Give the unnamed file a name beside the target.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    for (int attempt = 0;; ++attempt) {
      temporary_ = "." + name_ + ".zuv-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      if (::linkat(AT_FDCWD, self.c_str(), directory_.get(), temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      const int error = errno;
      if (error != EEXIST || attempt == 100) {
        temporary_.clear();
        throw OsError(error);
      }
    }
  }
  file_.close();
  if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), name_.c_str()) != 0) throw OsError(errno);
  temporary_.clear();
  forget_temporary(std::exchange(slot_, -1));
}

}  // namespace zuv
