// The simulated device's record of what the host did: one line per register
// access, driver request and finding. Like every file the program writes,
// it appears whole or not at all: it is written through AtomicFile and put
// in place when the device closes, after a failed run as after a good one
// (that is when it is read most), so that a run that dies leaves the last
// transcript as it was rather than a part of a new one.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/atomic_file.hpp"

namespace zuv::sim {

class Transcript {
 public:
  // Records nothing.
  Transcript() = default;
  // Starts the new file; throws SettingsError when it cannot.
  static Transcript open(const std::string& path);

  bool active() const { return stream_ != nullptr; }
  // Appends the text and a newline. A failed write is reported once as a
  // warning and ends the transcript, which is then not put in place; the
  // device goes on.
  void line(std::string_view text);
  // Writes out what is buffered and puts the file in place, once; a
  // failure is reported as line() reports one. Nothing more is recorded.
  void finish();
  // Throws "write transcript PATH", caused by the system's reason, when a
  // write (or finish) failed.
  void check() const;

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  void fail(int code);

  std::unique_ptr<AtomicFile> file_;
  std::unique_ptr<std::FILE, Closer> stream_;  // buffered, on a copy of file_'s descriptor
  std::string path_;
  int failure_ = 0;  // the error of the write that failed
};

}  // namespace zuv::sim
