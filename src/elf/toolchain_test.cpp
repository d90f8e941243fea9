// What the command tests cannot reach: wait statuses that a test machine
// does not produce on demand (core dumps, real-time signals), the cache root
// when no variable at all is set, and arguments that a shell would have
// changed. Compilation itself is tested through kernel-compile with a
// stand-in SDK.
#include "elf/toolchain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_descriptor.hpp"

namespace zuv::elf {
namespace {

TEST(DescribeWaitStatus, ExitCodesAndSignals) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(2, 0), "exit status: 2"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {W_EXITCODE(0, SIGHUP), "signal: 1 (SIGHUP)"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)"},
      {W_EXITCODE(0, SIGSYS), "signal: 31 (SIGSYS)"},
      {W_EXITCODE(0, SIGIO), "signal: 29 (SIGIO)"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
      // Real-time signals have a number and no name.
      {W_EXITCODE(0, 40), "signal: 40"},
      {W_EXITCODE(0, 40) | WCOREFLAG, "signal: 40 (core dumped)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(describe_wait_status(status), text) << status;
}

// The statuses above are built by macros; these come from children that
// really ended so.
TEST(DescribeWaitStatus, RealChildren) {
  const auto ended = [](auto&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      child();
      ::_exit(100);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return describe_wait_status(status);
  };
  EXPECT_EQ(ended([] { ::_exit(7); }), "exit status: 7");
  EXPECT_EQ(ended([] { ::kill(::getpid(), SIGKILL); }), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ended([] {
              ::signal(SIGUSR1, SIG_DFL);
              ::raise(SIGUSR1);
            }),
            "signal: 10 (SIGUSR1)");
}

// Sets the variables for one case and puts back what was there before.
class Environment {
 public:
  explicit Environment(std::vector<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* before = ::getenv(name);
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      set(name, value);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(KernelCacheRoot, FirstVariableThatIsSetEvenEmpty) {
  const std::nullopt_t unset = std::nullopt;
  const struct {
    std::optional<std::string> cache, xdg, home, tmpdir;
    const char* root;
  } cases[] = {
      {"/c", "/x", "/h", "/t", "/c"},
      {"", "/x", "/h", "/t", ""},
      {"relative", unset, unset, unset, "relative"},
      {unset, "/x", "/h", "/t", "/x/zuv-stack/kernels"},
      {unset, "", "/h", "/t", "zuv-stack/kernels"},
      {unset, unset, "/h", "/t", "/h/.cache/zuv-stack/kernels"},
      {unset, unset, "/h/", "/t", "/h/.cache/zuv-stack/kernels"},
      {unset, unset, "", "/t", ".cache/zuv-stack/kernels"},
      {unset, unset, unset, "/t", "/t/zuv-stack-kernels"},
      {unset, unset, unset, "", "zuv-stack-kernels"},
      {unset, unset, unset, unset, "/tmp/zuv-stack-kernels"},
  };
  for (const auto& c : cases) {
    const Environment environment(
        {{"ZUV_KERNEL_CACHE", c.cache}, {"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}, {"TMPDIR", c.tmpdir}});
    EXPECT_EQ(kernel_cache_root().string(), c.root) << c.cache.value_or("-") << " " << c.xdg.value_or("-") << " "
                                                    << c.home.value_or("-") << " " << c.tmpdir.value_or("-");
  }
}

// Every argument reaches the program as one word, as given: no shell splits,
// expands or globs it.
TEST(Run, ArgumentsVerbatimAndOutputRedirected) {
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("zuv-run-" + std::to_string(::getpid()));
  {
    const FileDescriptor file = FileDescriptor::create(output);
    run({"/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "*", "", "'\"", "x\ny"}, &file}, "sh");
  }
  std::ifstream stream(output, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  std::filesystem::remove(output);
  EXPECT_EQ(written, "[a b][$HOME][*][]['\"][x\ny]");
}

}  // namespace
}  // namespace zuv::elf
