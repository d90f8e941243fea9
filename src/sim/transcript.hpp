// The simulated device's record of what the host did: one line per register
// access, driver request and finding, written and flushed at once so the file
// is complete however the process ends.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace zuv::sim {

class Transcript {
 public:
  // Records nothing.
  Transcript() = default;
  // Creates or truncates the file; throws SettingsError when it cannot.
  static Transcript open(const std::string& path);

  bool active() const { return file_ != nullptr; }
  // Appends the text and a newline. A failed write is reported once as a
  // warning and ends the transcript; the device goes on.
  void line(std::string_view text);
  // Throws "write transcript PATH", caused by the system's reason, when a
  // write failed.
  void check() const;

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
  int failure_ = 0;  // the error of the write that failed
};

}  // namespace zuv::sim
