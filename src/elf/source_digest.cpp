// The tree is walked by names: each directory is read whole and closed before
// its subdirectories are entered, so a deep tree holds one directory open at
// a time. Entries whose type the directory reports (files and directories
// that are not links) cost no stat; links and unknown types are looked
// through with one stat each. Contents stream through one buffer of 1 MiB.
#include "elf/source_digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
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
  bool operator==(const DirectoryId&) const = default;
};

struct Entry {
  std::string name;
  unsigned char type;
};

struct CloseDirectory {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entries of a directory but "." and "..", and the directory's identity.
std::vector<Entry> read_directory(const std::string& path, DirectoryId& id) {
  const std::unique_ptr<DIR, CloseDirectory> dir(opendir(path.c_str()));
  if (!dir) throw OsError(errno);
  struct stat status;
  if (fstat(dirfd(dir.get()), &status) != 0) throw OsError(errno);
  id = {status.st_dev, status.st_ino};
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
}

enum class Kind { Directory, File, Other };

// What the entry is once symbolic links are followed.
Kind kind_of(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return Kind::Directory;
  if (type == DT_REG) return Kind::File;
  if (type != DT_LNK && type != DT_UNKNOWN) return Kind::Other;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    // A dangling link, or a link that leads to itself.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Kind::Other;
    throw OsError(errno);
  }
  if (S_ISDIR(status.st_mode)) return Kind::Directory;
  return S_ISREG(status.st_mode) ? Kind::File : Kind::Other;
}

// `path` names the directory as given; `prefix` is its path relative to the
// root ("" for the root), `visiting` the directories from the root down to it.
void collect(const std::string& path, const std::string& prefix, std::vector<DirectoryId>& visiting,
             std::vector<std::string>& files) {
  DirectoryId id;
  const std::vector<Entry> entries = read_directory(path, id);
  if (std::find(visiting.begin(), visiting.end(), id) != visiting.end()) throw OsError(ELOOP);
  visiting.push_back(id);
  for (const Entry& entry : entries) {
    const std::string entry_path = path + "/" + entry.name;
    std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    switch (kind_of(entry_path, entry.type)) {
      case Kind::Directory: collect(entry_path, relative, visiting, files); break;
      case Kind::File: files.push_back(std::move(relative)); break;
      case Kind::Other: break;
    }
  }
  visiting.pop_back();
}

// Component by component, each by its bytes, a proper prefix first: byte
// order with the separator below every byte a name can hold.
bool component_order(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
    return rank(a[i]) < rank(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

void visit(const std::filesystem::path& root, const std::filesystem::path& directory,
           std::vector<std::filesystem::path>& files) {
  std::string prefix = directory.lexically_relative(root).lexically_normal().generic_string();
  if (prefix == ".") prefix.clear();
  std::vector<DirectoryId> visiting;
  std::vector<std::string> found;
  collect(directory.string(), prefix, visiting, found);
  for (std::string& path : found) files.emplace_back(std::move(path));
}

std::string source_tree_digest(const std::filesystem::path& root) {
  try {
    std::vector<DirectoryId> visiting;
    std::vector<std::string> files;
    collect(root.string(), "", visiting, files);
    std::sort(files.begin(), files.end(), component_order);

    Sha256 hasher;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    const std::string base = root.string() + "/";
    for (const std::string& file : files) {
      hasher.update(file);
      hasher.update(std::string_view("\0", 1));
      update_from_file(hasher, base + file, buffer);
      hasher.update(std::string_view("\0", 1));
    }
    return hex(hasher.finish());
  } catch (const OsError& error) {
    throw ElfError::io(error);
  }
}

}  // namespace zuv::elf
