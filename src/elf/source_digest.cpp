// The tree is walked depth first with directory descriptors, each directory's
// entries sorted by their bytes, which is the digest's order: a directory's
// files come before a sibling whose name continues its own ("a/x" before
// "a-b"), as the separator sorts below every byte a name can hold. Files are
// hashed as they are met, under one relative path that grows and shrinks
// with the walk, so the cost follows the entries and the bytes hashed
// whatever the depth, and a tree deeper than PATH_MAX is walked as any other.
//
// A directory is opened relative to its parent's descriptor. The parent's
// descriptor is then closed, and opened again through ".." on the way back,
// checked to be the same directory, so that a deep tree holds one directory
// open. Only a directory entered through a symbolic link keeps its parent
// open, since its ".." leads elsewhere. Entries whose type the directory
// reports cost no stat; links and unknown types are looked through with one
// stat each. Contents stream through one buffer of 1 MiB.
#include "elf/source_digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/file_descriptor.hpp"
#include "common/sha256.hpp"
#include "elf/elf_error.hpp"

namespace zuv::elf {
namespace {

struct DirectoryId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const DirectoryId&) const = default;
};

DirectoryId directory_id(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) throw OsError(errno);
  return {status.st_dev, status.st_ino};
}

enum class Kind { Directory, File, Other };

struct Entry {
  std::string name;
  unsigned char type;
};

struct CloseDirectory {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of the open directory but "." and "..", in byte order.
std::vector<Entry> read_sorted(int directory) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno);
  const std::unique_ptr<DIR, CloseDirectory> dir(::fdopendir(fd));
  if (!dir) {
    const int code = errno;
    ::close(fd);
    throw OsError(code);
  }
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// What the entry is once symbolic links are followed, and whether it is one.
Kind kind_of(int directory, const Entry& entry, bool& link) {
  link = entry.type == DT_LNK;
  if (entry.type == DT_DIR) return Kind::Directory;
  if (entry.type == DT_REG) return Kind::File;
  if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return Kind::Other;
  struct stat status;
  if (entry.type == DT_UNKNOWN) {
    if (::fstatat(directory, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Kind::Other;  // gone since it was listed
      throw OsError(errno);
    }
    link = S_ISLNK(status.st_mode);
  }
  if (::fstatat(directory, entry.name.c_str(), &status, 0) != 0) {
    // A dangling link, or a link that leads to itself.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Kind::Other;
    throw OsError(errno);
  }
  if (S_ISDIR(status.st_mode)) return Kind::Directory;
  return S_ISREG(status.st_mode) ? Kind::File : Kind::Other;
}

// One directory on the walk's path.
struct Level {
  FileDescriptor fd;  // closed while a child entered by a real name is walked
  DirectoryId id;
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t path_length;  // of its path relative to the root
};

using FileVisitor = std::function<void(const std::string& relative, const FileDescriptor& file)>;

// Calls `on_file` with each regular file below the open directory, in the
// digest's order, with its path: `prefix` and the path below the directory.
// Throws OsError, ELOOP for a link that leads into a directory on the path.
void walk(FileDescriptor start, std::string prefix, const FileVisitor& on_file) {
  std::set<DirectoryId> visiting;
  std::vector<Level> path;
  const auto enter = [&](FileDescriptor fd, std::size_t path_length) {
    const DirectoryId id = directory_id(fd.get());
    if (!visiting.insert(id).second) throw OsError(ELOOP);
    std::vector<Entry> entries = read_sorted(fd.get());
    path.push_back({std::move(fd), id, std::move(entries), 0, path_length});
  };
  std::string relative = std::move(prefix);
  enter(std::move(start), relative.size());

  while (!path.empty()) {
    Level& level = path.back();
    if (level.next == level.entries.size()) {
      visiting.erase(level.id);
      FileDescriptor below = std::move(level.fd);
      path.pop_back();
      if (!path.empty() && !path.back().fd.valid()) {
        FileDescriptor parent(::openat(below.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) throw OsError(errno);
        // The tree was moved while it was walked.
        if (directory_id(parent.get()) != path.back().id) throw OsError(ENOENT);
        path.back().fd = std::move(parent);
      }
      continue;
    }
    const Entry& entry = level.entries[level.next++];
    relative.resize(level.path_length);
    if (!relative.empty()) relative += '/';
    relative += entry.name;
    bool link = false;
    switch (kind_of(level.fd.get(), entry, link)) {
      case Kind::Directory: {
        FileDescriptor child(::openat(level.fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!child.valid()) throw OsError(errno);
        const std::size_t length = relative.size();
        // `level` may move when the child is pushed; its descriptor is
        // closed through the vector afterwards.
        const std::size_t at = path.size() - 1;
        enter(std::move(child), length);
        if (!link) path[at].fd = FileDescriptor();
        break;
      }
      case Kind::File: {
        const FileDescriptor file(::openat(level.fd.get(), entry.name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) throw OsError(errno);
        on_file(relative, file);
        break;
      }
      case Kind::Other: break;
    }
  }
}

FileDescriptor open_directory(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw OsError(errno);
  return fd;
}

}  // namespace

void visit(const std::filesystem::path& root, const std::filesystem::path& directory,
           std::vector<std::filesystem::path>& files) {
  std::string prefix = directory.lexically_relative(root).lexically_normal().generic_string();
  if (prefix == ".") prefix.clear();
  std::vector<std::filesystem::path> found;
  walk(open_directory(directory), prefix,
       [&](const std::string& relative, const FileDescriptor&) { found.emplace_back(relative); });
  std::move(found.begin(), found.end(), std::back_inserter(files));
}

std::string source_tree_digest(const std::filesystem::path& root, Progress* progress) {
  try {
    Sha256 hasher;
    ProgressStage stage(progress, "hashing", ProgressUnit::Bytes);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    walk(open_directory(root), "", [&](const std::string& relative, const FileDescriptor& file) {
      hasher.update(relative);
      hasher.update(std::string_view("\0", 1));
      update_from_file(hasher, file, buffer, &stage);
      hasher.update(std::string_view("\0", 1));
    });
    return hex(hasher.finish());
  } catch (const OsError& error) {
    throw ElfError::io(error);
  }
}

}  // namespace zuv::elf
