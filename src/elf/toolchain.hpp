// Kernels compiled by the SDK's two tools, kept in a content-addressed cache:
// an entry is named by a digest of everything that decides the result (the
// source contents, the flags, the target and both tools as they are on disk),
// so an unchanged kernel is never compiled twice and a changed tool or flag
// never reuses an old object. Every object handed out has passed inspection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/sha256.hpp"
#include "elf/inspect.hpp"

namespace zuv::elf {

// The largest kernel source compiled; real ones are kilobytes.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{64} << 20;

// The three files of one compiled kernel, in one cache directory.
struct KernelArtifact {
  std::filesystem::path gp;        // the compiler's output
  std::filesystem::path object;    // the Quenlith ELF object
  std::filesystem::path metadata;  // stored and reported, never read here

  // The object's summary; its names are views into `bytes`, which receives
  // the file. Throws ElfError: Io when the file cannot be read, else what
  // inspect_object throws.
  ObjectSummary inspect(std::vector<std::uint8_t>& bytes) const;
};

struct Toolchain {
  std::filesystem::path qanc;
  std::filesystem::path qan_objdump;
  std::string target;

  // Paths below the SDK root; looks at nothing.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // The artifact of the source compiled with the flags, from the cache when
  // it holds a whole entry, else compiled into a new one, which appears
  // whole or not at all; `object` receives the object's bytes, as inspected.
  // Runs of the same kernel at the same time all succeed with the same
  // entry. Throws ElfError.
  KernelArtifact compile(const std::filesystem::path& source, const std::string& name,
                         std::span<const std::string> flags, std::vector<std::uint8_t>& object) const;

  // The paths of the cache entry for the source and flags, whether or not
  // its files exist. Creates nothing. Throws ElfError Io, and Error when the
  // source is not a regular file or is larger than kMaxSourceBytes (a FIFO
  // or a device such as /dev/zero would never end).
  KernelArtifact cached_artifact(const std::filesystem::path& source, std::span<const std::string> flags) const;
};

// ZUV_KERNEL_CACHE verbatim whenever it is set (even empty); else
// $XDG_CACHE_HOME/zuv-stack/kernels; else $HOME/.cache/zuv-stack/kernels;
// else the temporary directory ($TMPDIR or /tmp)/zuv-stack-kernels.
std::filesystem::path kernel_cache_root();

// Feeds the tool's identity to the hasher: its canonical path's bytes, then
// its length, modification seconds (u64) and nanoseconds (u32), little-endian.
// Throws ElfError Io.
void hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool);

// A tool run: the program, its arguments after the program name, and where
// its standard output goes (inherited when null).
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  const FileDescriptor* standard_output = nullptr;
};

// Runs the command to its end, with no shell, in the current directory and
// environment. Throws ElfError: Io when it cannot be started, Tool "{display
// name} exited with {status}" when it ends unsuccessfully.
void run(const ToolCommand& command, const std::string& display_name);

// The status in the usual words: "exit status: N", or "signal: N (SIGNAME)"
// with " (core dumped)" when a core was written.
std::string describe_wait_status(int status);

}  // namespace zuv::elf
