// The collector's own contract, which kernel-build-id only uses from the
// root: it appends to what the list holds, names files relative to the root
// even when it starts below it, and reports a cycle as the plain system
// error that source_tree_digest turns into ElfError Io. The digest itself is
// tested through kernel-build-id against an independent computation.
#include "elf/source_digest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/test_progress.hpp"
#include "elf/elf_error.hpp"

namespace zuv::elf {
namespace {

class Visit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("zuv-visit-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "src" / "deep");
    std::ofstream(root_ / "top.c") << "top";
    std::ofstream(root_ / "src" / "a.c") << "a";
    std::ofstream(root_ / "src" / "deep" / "b.c") << "b";
    std::filesystem::create_directory_symlink("deep", root_ / "src" / "linked");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static std::vector<std::string> sorted(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path.string());
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  std::filesystem::path root_;
};

TEST_F(Visit, AppendsPathsRelativeToTheRoot) {
  std::vector<std::filesystem::path> files{"kept"};
  visit(root_, root_ / "src", files);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), "kept");
  EXPECT_EQ(sorted(files), (std::vector<std::string>{"kept", "src/a.c", "src/deep/b.c", "src/linked/b.c"}));

  files.clear();
  visit(root_, root_, files);
  EXPECT_EQ(sorted(files), (std::vector<std::string>{"src/a.c", "src/deep/b.c", "src/linked/b.c", "top.c"}));
}

TEST_F(Visit, TheDigestReportsTheBytesHashed) {
  using ::testing::ElementsAre;
  using ::testing::StartsWith;
  std::ofstream(root_ / "src" / "big.bin") << std::string(3 << 20, 'x');
  progress_test::DrawingProgress meter;
  EXPECT_EQ(source_tree_digest(root_, &meter.progress), source_tree_digest(root_));
  // Its length is not known before the walk ends; small files are counted
  // without a look at the clock.
  EXPECT_THAT(meter.terminal.lines(), ElementsAre(StartsWith("hashing  0 B"), StartsWith("hashing  1.0 MiB  "),
                                                  StartsWith("hashing  2.0 MiB  "), StartsWith("hashing  3.0 MiB  ")));
  EXPECT_TRUE(meter.terminal.erased());
}

TEST_F(Visit, CycleIsTheSystemErrorThenIo) {
  std::filesystem::create_directory_symlink("..", root_ / "src" / "deep" / "up");
  std::vector<std::filesystem::path> files;
  try {
    visit(root_, root_ / "src", files);
    ADD_FAILURE() << "no error";
  } catch (const OsError& error) {
    EXPECT_EQ(error.code(), ELOOP);
  }
  try {
    source_tree_digest(root_);
    ADD_FAILURE() << "no error";
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Io);
    EXPECT_EQ(error.message(), "I/O error: Too many levels of symbolic links (os error 40)");
  }
}

}  // namespace
}  // namespace zuv::elf
