// The cache key is one SHA-256 over a fixed byte sequence: a tag, the target,
// the source contents, the implied optimisation flag, the flags and both
// tools' identities, each text ended by a zero byte. The tools run through
// posix_spawn with an argument vector, so no flag or path is ever seen by a
// shell.
#include "elf/toolchain.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/little_endian.hpp"
#include "common/log.hpp"
#include "elf/elf_error.hpp"
#include "elf/object.hpp"

extern char** environ;

namespace zuv::elf {
namespace {

constexpr std::string_view kTarget = "zuv_elf";
// More than any metadata file the tools write; a larger one is no entry.
constexpr std::size_t kMaxMetadataBytes = std::size_t{16} << 20;
constexpr std::string_view kKeyTag{"zuv-stack-kernel-cache-v1\0", 26};

// Runs f, turning an OsError into ElfError Io.
template <class F>
auto io(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const OsError& error) {
    throw ElfError::io(error);
  }
}

void feed_text(Sha256& hasher, std::string_view text) {
  hasher.update(text);
  hasher.update(std::string_view("\0", 1));
}

void feed_le(Sha256& hasher, std::uint64_t value, std::size_t bytes) {
  std::uint8_t encoded[8];
  store_le(encoded, value, bytes);
  hasher.update(std::span<const std::uint8_t>(encoded, bytes));
}

// Streams the file's contents into the hasher.
void feed_file(Sha256& hasher, const FileDescriptor& file) {
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  update_from_file(hasher, file, buffer);
}

// The source is opened without waiting, so that a FIFO is refused rather
// than waited on.
void feed_source(Sha256& hasher, const std::filesystem::path& source) {
  const FileDescriptor file(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) throw ElfError::io(OsError(errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) throw ElfError::io(OsError(errno));
  // A folder fails as reading it would.
  if (S_ISDIR(status.st_mode)) throw ElfError::io(OsError(EISDIR));
  if (!S_ISREG(status.st_mode)) throw Error(fmt::format("kernel source {} is not a regular file", source.string()));
  if (static_cast<std::uint64_t>(status.st_size) > kMaxSourceBytes) {
    throw input_too_large("kernel source", source, kMaxSourceBytes);
  }
  io([&] { feed_file(hasher, file); });
}

bool sets_optimisation(std::span<const std::string> flags) {
  for (const std::string& flag : flags) {
    if (flag.starts_with("-O")) return true;
  }
  return false;
}

bool regular_file_at(const std::filesystem::path& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Whether the entry can be used as it is: its three files there, the
// metadata readable as JSON and the object passing inspection (its bytes
// left in `object`). Anything less, such as an entry an older version left
// half-written, is compiled again.
bool whole_entry(const KernelArtifact& artifact, std::vector<std::uint8_t>& object) {
  if (!regular_file_at(artifact.object) || !regular_file_at(artifact.metadata) || !regular_file_at(artifact.gp)) {
    return false;
  }
  try {
    std::vector<std::uint8_t> metadata;
    read_rest(FileDescriptor::open_read(artifact.metadata), metadata, kMaxMetadataBytes);
    if (!nlohmann::json::accept(metadata.begin(), metadata.end())) return false;
    (void)artifact.inspect(object);
    return true;
  } catch (const ElfError&) {
  } catch (const OsError&) {
  }
  return false;
}

// How old a run's own folder beside an entry must be before another run
// takes it for one left by a run that was killed: no compiler takes a day,
// and a run on another machine sharing the cache cannot be asked.
constexpr std::chrono::hours kLeftoverAge{24};

// Removes the folders that killed runs left beside `entry` (building, or an
// entry moved aside), so that the cache does not fill with them. Only the
// entry's own are looked at, and nothing here can fail the run.
void remove_leftovers(const std::filesystem::path& entry) {
  const std::string prefix = fmt::format(".{}.", entry.filename().string());
  const std::filesystem::path root = entry.has_parent_path() ? entry.parent_path() : ".";
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code error;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view kind = std::string_view(name).substr(prefix.size());
    if (!kind.starts_with("building-") && !kind.starts_with("stale-")) continue;
    std::error_code ignored;
    const auto written = std::filesystem::last_write_time(it->path(), ignored);
    if (!ignored && now - written > kLeftoverAge) leftovers.push_back(it->path());
  }
  for (const std::filesystem::path& leftover : leftovers) {
    std::error_code ignored;
    std::filesystem::remove_all(leftover, ignored);
  }
}

// A new folder beside `entry`, named for this run, removed with whatever it
// holds unless it has been put in the entry's place.
struct PrivateFolder {
  std::filesystem::path path;
  bool published = false;

  explicit PrivateFolder(const std::filesystem::path& entry) {
    // The cache root; an empty one is the current directory.
    if (entry.has_parent_path()) {
      io([&] {
        std::error_code error;
        std::filesystem::create_directories(entry.parent_path(), error);
        if (error) throw OsError(error.value());
      });
    }
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      path =
          entry.parent_path() / fmt::format(".{}.building-{}-{:08x}", entry.filename().string(), ::getpid(), random());
      if (::mkdir(path.c_str(), 0777) == 0) return;
      if (errno != EEXIST || attempt == 100) throw ElfError::io(OsError(errno));
    }
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (published) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Puts the built folder in the entry's place. When another run has put a
// whole entry there first, that one is kept and its object's bytes given
// instead; an entry that is not whole is moved aside and removed.
void publish(PrivateFolder& folder, const std::filesystem::path& entry, const KernelArtifact& artifact,
             std::vector<std::uint8_t>& object) {
  for (int attempt = 0;; ++attempt) {
    if (::rename(folder.path.c_str(), entry.c_str()) == 0) {
      folder.published = true;
      return;
    }
    const int error = errno;
    if ((error != EEXIST && error != ENOTEMPTY) || attempt == 100) throw ElfError::io(OsError(error));
    std::vector<std::uint8_t> theirs;
    if (whole_entry(artifact, theirs)) {
      object = std::move(theirs);
      return;
    }
    std::random_device random;
    const std::filesystem::path aside =
        entry.parent_path() / fmt::format(".{}.stale-{}-{:08x}", entry.filename().string(), ::getpid(), random());
    if (::rename(entry.c_str(), aside.c_str()) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(aside, ignored);
    }
  }
}

}  // namespace

ObjectSummary KernelArtifact::inspect(std::vector<std::uint8_t>& bytes) const {
  bytes.clear();
  io([&] {
    const FileDescriptor file = FileDescriptor::open_read(object);
    read_rest(file, bytes, kMaxObjectBytes);
  });
  return inspect_object(bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return {sdk / "bin" / "qanc", sdk / "bin" / "qan-objdump", "zuv21"};
}

KernelArtifact Toolchain::cached_artifact(const std::filesystem::path& source,
                                          std::span<const std::string> flags) const {
  Sha256 hasher;
  hasher.update(kKeyTag);
  feed_text(hasher, target);
  feed_source(hasher, source);
  hasher.update(std::string_view("\0", 1));
  if (!sets_optimisation(flags)) feed_text(hasher, "-O2");
  for (const std::string& flag : flags) feed_text(hasher, flag);
  hash_tool_identity(hasher, qanc);
  hash_tool_identity(hasher, qan_objdump);

  const std::filesystem::path directory = kernel_cache_root() / hex(hasher.finish());
  return {directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

KernelArtifact Toolchain::compile(const std::filesystem::path& source, const std::string& name,
                                  std::span<const std::string> flags, std::vector<std::uint8_t>& object) const {
  const KernelArtifact artifact = cached_artifact(source, flags);
  if (whole_entry(artifact, object)) {
    log::debug(kTarget, "using cached kernel artifact", {{"source", source.string()}, {"name", name}});
    return artifact;
  }

  log::info(kTarget, "compiling kernel", {{"source", source.string()}, {"name", name}, {"target", target}});
  // The entry is built in a folder of this run's own beside it, and put in
  // place whole: a run that stops part-way, or one that runs at the same
  // time, never leaves or sees half an entry.
  const std::filesystem::path entry = artifact.object.parent_path();
  PrivateFolder folder(entry);
  remove_leftovers(entry);
  const KernelArtifact built{folder.path / "kernel.gp", folder.path / "kernel.o", folder.path / "kernel.json"};

  ToolCommand compiler{qanc, {"--target", target}};
  if (!sets_optimisation(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(), {source.string(), "-o", built.gp.string()});
  run(compiler, "qanc");
  const std::pair<const char*, const std::filesystem::path*> steps[] = {{"extract", &built.object},
                                                                        {"metadata", &built.metadata}};
  for (const auto& [step, output] : steps) {
    const std::filesystem::path& path = *output;
    const FileDescriptor file = io([&] { return FileDescriptor::create(path); });
    run({qan_objdump, {step, target, built.gp.string()}, &file}, fmt::format("qan-objdump {}", step));
  }
  (void)built.inspect(object);
  publish(folder, entry, artifact, object);
  log::info(kTarget, "kernel artifact created",
            {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return artifact;
}

std::filesystem::path kernel_cache_root() {
  if (auto cache = environment("ZUV_KERNEL_CACHE")) return *cache;
  if (auto xdg = environment("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "zuv-stack/kernels";
  if (auto home = environment("HOME")) return std::filesystem::path(*home) / ".cache/zuv-stack/kernels";
  return std::filesystem::path(environment("TMPDIR").value_or("/tmp")) / "zuv-stack-kernels";
}

void hash_tool_identity(Sha256& hasher, const std::filesystem::path& tool) {
  io([&] {
    char* resolved = realpath(tool.c_str(), nullptr);
    if (resolved == nullptr) throw OsError(errno);
    const std::unique_ptr<char, decltype(&std::free)> canonical(resolved, &std::free);
    struct stat status;
    if (stat(canonical.get(), &status) != 0) throw OsError(errno);
    hasher.update(std::string_view(canonical.get()));
    feed_le(hasher, static_cast<std::uint64_t>(status.st_size), 8);
    // A time before the epoch counts as the epoch.
    const bool before_epoch = status.st_mtim.tv_sec < 0;
    feed_le(hasher, before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec), 8);
    feed_le(hasher, before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_nsec), 4);
  });
}

void run(const ToolCommand& command, const std::string& display_name) {
  std::vector<std::string> words;
  words.reserve(command.arguments.size() + 1);
  words.push_back(command.program.string());
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct Destroy {
    posix_spawn_file_actions_t* actions;
    ~Destroy() { posix_spawn_file_actions_destroy(actions); }
  } destroy{&actions};
  if (command.standard_output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, command.standard_output->get(), STDOUT_FILENO);
  }

  pid_t pid = 0;
  const int started = posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  if (started != 0) throw ElfError::io(OsError(started));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ElfError::io(OsError(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw ElfError::tool(fmt::format("{} exited with {}", display_name, describe_wait_status(status)));
  }
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal);
    // glibc calls signal 29 POLL; it is better known as IO.
    const char* name = signal == SIGIO ? "IO" : sigabbrev_np(signal);
    if (name != nullptr) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace zuv::elf
