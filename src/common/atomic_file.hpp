// Files written whole or not at all.
//
// An output is written into a new file in its target's directory, and put
// in the target's place by a rename only once every write and the close
// have succeeded: a reader sees the old file or the whole new one, never a
// part. When writing fails, or the program dies while writing (whatever
// kills it: the new file has no name until it is put in place), the old file
// is left as it was and nothing else is left behind.
//
// What cannot be renamed over is written in place, every failure still
// reported: character devices (/dev/null, /dev/full), FIFOs and sockets, and
// whatever /proc stands for (/dev/stdout, /dev/fd/N), which names the
// program's own descriptors. A symbolic link is followed, and the file it
// leads to is replaced, as editors and compilers do. A new file gets the
// usual mode (0666 less the umask); a replaced one keeps its mode, and one
// the user may not write stays refused ("Permission denied"), as before.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_descriptor.hpp"

namespace zuv {

class AtomicFile {
 public:
  // Opens the new file for `path`. Throws OsError with no context (the
  // system's reason: no such directory, permission denied, ...).
  static AtomicFile create(const std::filesystem::path& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without commit(), removes the new file; the target is untouched.
  ~AtomicFile();

  // Where to write the contents.
  const FileDescriptor& descriptor() const { return file_; }

  // Closes the file and puts it in the target's place. Throws OsError when
  // the close or the rename fails; the target is then untouched.
  void commit();

 private:
  AtomicFile() = default;

  FileDescriptor file_;
  FileDescriptor directory_;  // the target's directory, when renaming
  std::string name_;          // the target's name in it
  std::string temporary_;     // the new file's name, once it has one
  int slot_ = -1;             // where a signal handler finds the name, for a named new file
  bool in_place_ = true;
};

}  // namespace zuv
