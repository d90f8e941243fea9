/*
 * Checks that output written through AtomicFile or write_file shows up under its target name only
 * when complete, and that a failure leaves the target and its folder as they were. Each test works
 * in a fresh folder and compares both the contents of the output and the set of names around it,
 * so a leftover temporary file fails the test just as wrong bytes do. Devices and paths that
 * cannot be written are checked through the code of the OsError thrown.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/error.hpp"
#include "common/file.hpp"

namespace zuv {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates concurrent runs and the test name separates tests within one run,
    // so no two share a folder.
    directory_ = fs::temp_directory_path() / ("zuv-atomic-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left this folder, and its files would upset the
    // checks on names().
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path at(const std::string& name) const { return directory_ / name; }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The names in the folder: nothing may be left beside the outputs.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(directory_)) out.insert(entry.path().filename().string());
    return out;
  }

  fs::path directory_;
};

TEST_F(AtomicFileTest, ANewFileAppearsWholeWithTheUsualMode) {
  // The mode of a new file depends on the umask, so it is pinned: 0666 less 022 gives the 0644
  // expected below.
  const mode_t mask = ::umask(022);
  {
    AtomicFile file = AtomicFile::create(at("out.bin"));
    write_all(file.descriptor(), "first half ");
    // Until the commit, the target does not exist and nothing else has a name.
    EXPECT_TRUE(names().empty());
    write_all(file.descriptor(), "second half");
    file.commit();
  }
  ::umask(mask);
  EXPECT_EQ(contents(at("out.bin")), "first half second half");
  struct stat status {};
  ASSERT_EQ(::stat(at("out.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(names(), std::set<std::string>{"out.bin"});
}

TEST_F(AtomicFileTest, AnOutputNotCommittedLeavesTheOldFileAsItWas) {
  write_file(at("out.bin"), "old contents");
  ASSERT_EQ(::chmod(at("out.bin").c_str(), 0640), 0);
  {
    AtomicFile file = AtomicFile::create(at("out.bin"));
    write_all(file.descriptor(), "new contents that fail half way");
    // Leaving without commit() is what a failed write or close does.
  }
  EXPECT_EQ(contents(at("out.bin")), "old contents");
  EXPECT_EQ(names(), std::set<std::string>{"out.bin"});

  // Committed, the new contents replace the old, which a reader that had
  // the file open still sees whole; the mode stays.
  const FileDescriptor reader = FileDescriptor::open_read(at("out.bin"));
  write_file(at("out.bin"), "new");
  EXPECT_EQ(contents(at("out.bin")), "new");
  char old[32] = {};
  // The descriptor still refers to the replaced file, whose text is 12 bytes long; the zeroed
  // buffer ends the string for the next check.
  EXPECT_EQ(::pread(reader.get(), old, sizeof old, 0), 12);
  EXPECT_STREQ(old, "old contents");
  struct stat status {};
  ASSERT_EQ(::stat(at("out.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(names(), std::set<std::string>{"out.bin"});
}

TEST_F(AtomicFileTest, ALinkIsFollowedAndStays) {
  fs::create_directories(at("real"));
  // The relative target is resolved from the link's own folder, not the working directory, and
  // does not exist until the first write.
  fs::create_symlink("real/target.bin", at("link.bin"));
  write_file(at("link.bin"), "through a dangling link");
  EXPECT_EQ(contents(at("real/target.bin")), "through a dangling link");
  write_file(at("link.bin"), "and again");
  EXPECT_TRUE(fs::is_symlink(at("link.bin")));
  EXPECT_EQ(contents(at("real/target.bin")), "and again");
  EXPECT_EQ(names(), (std::set<std::string>{"link.bin", "real"}));
}

TEST_F(AtomicFileTest, DevicesAreWrittenInPlaceAndFailuresReported) {
  write_file("/dev/null", "gone");
  try {
    // On Linux each write to /dev/full fails with ENOSPC, which stands in for a disk that fills
    // up.
    write_file("/dev/full", "nowhere to go");
    FAIL() << "a write to a full device succeeded";
  } catch (const OsError& error) {
    EXPECT_EQ(error.code(), ENOSPC);
  }
}

TEST_F(AtomicFileTest, TargetsThatCannotBeWrittenAreRefused) {
  struct Case {
    const char* name;
    fs::path path;
    int error;
  };
  fs::create_directories(at("folder"));
  const Case cases[] = {
      {"missing folder", at("missing/out.bin"), ENOENT},
      {"a folder", at("folder"), EISDIR},
  };
  for (const Case& c : cases) {
    try {
      write_file(c.path, "x");
      // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << " was written";
    } catch (const OsError& error) {
      EXPECT_EQ(error.code(), c.error) << c.name;
    }
  }
  // The refused writes must neither create the missing folder nor leave a temporary file.
  EXPECT_EQ(names(), std::set<std::string>{"folder"});
}

}  // namespace
}  // namespace zuv
