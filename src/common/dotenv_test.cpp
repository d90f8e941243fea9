/*
 * Exercises the .env loader from the inside out: single lines, whole texts, the search for the
 * nearest file with its ownership and mode checks, the merge into the environment, and finally
 * load_dotenv over all of them. The file tests build a small folder tree and start the search at a
 * chosen descriptor, so only the last one changes the working directory. The environment belongs
 * to the whole process, so the tests that touch it clear their variables before and after use.
 */
#include "common/dotenv.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/file_descriptor.hpp"
#include "common/text.hpp"

extern char** environ;

namespace zuv {
namespace {

TEST(DotenvLine, AcceptedForms) {
  using Entry = std::pair<std::string, std::string>;
  // The second case loses its outer blanks, then "export " and the blanks round the name and the
  // equals sign, while the blank inside the value stays. In a#b the hash is kept because only a
  // hash after a blank starts a comment.
  const struct {
    std::string_view line;
    Entry entry;
  } cases[] = {
      {"A=1", {"A", "1"}},
      {"  export  B_2 = spaced value  ", {"B_2", "spaced value"}},
      {"C=", {"C", ""}},
      {"D=value # comment", {"D", "value"}},
      {"E=a#b", {"E", "a#b"}},
      {"F='single $x # kept'", {"F", "single $x # kept"}},
      {R"(G="tab\there \"q\" \\ \$")", {"G", "tab\there \"q\" \\ $"}},
      {"H=with=equals", {"H", "with=equals"}},
      {"dotted.name=1\r", {"dotted.name", "1"}},
  };
  for (const auto& c : cases) {
    const auto entry = parse_dotenv_line(c.line);
    // The entry is dereferenced on the next line, so an empty result must end the test here.
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(*entry, c.entry) << c.line;
  }
  EXPECT_FALSE(parse_dotenv_line(""));
  EXPECT_FALSE(parse_dotenv_line("   # just a comment"));
}

TEST(DotenvLine, MalformedLines) {
  // Each line breaks a different rule: 1A yields an empty name because a digit cannot come first,
  // and in "A B=1" the name ends at the blank, after which B stands where the equals sign is
  // required.
  for (std::string_view line :
       {"NO_EQUALS", "1A=x", "=x", "A B=1", "A='open", "A=\"open", "A=\"x\" trailing", R"(A="bad \q")"}) {
    EXPECT_THROW(parse_dotenv_line(line), ParseError) << line;
  }
}

TEST(DotenvText, StopsAtFirstMalformedLineAndSkipsByteOrderMark) {
  using Entries = std::vector<DotenvEntry>;
  // The byte-order mark is a literal of its own before A=1 and B=2, since A and B are hex digits
  // and would otherwise be taken into the \xBF escape. With two marks only the first is removed;
  // the second cannot start a name, so the very first line is malformed and nothing is returned.
  const struct {
    std::string_view text;
    Entries entries;
  } cases[] = {
      {"A=1\n\n# note\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nnot a line\nB=2\n", {{"A", "1"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"\xEF\xBB\xBF"
       "A=1\nB=2\n",
       {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF", {}},
      // Only at the very start is it a byte-order mark.
      {"A=1\n\xEF\xBB\xBF"
       "B=2\n",
       {{"A", "1"}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "A=1\n",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.entries) << c.text;
}

// Each test works in a folder of its own, with a/b below it.
class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("zuv-dotenv-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a" / "b");
    // Saved for TearDown, since the working directory outlives the test.
    previous_ = std::filesystem::current_path();
  }
  void TearDown() override {
    // Go back before deleting: a test may have moved into the tree, and later relative paths would
    // fail from a deleted folder.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }
  static void write(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    // The umask limits the mode a new file gets, so chmod sets the exact one, such as 0666. The
    // stream is a temporary, already closed and flushed by now.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // What read_nearest_dotenv finds from the folder.
  static std::optional<std::string> nearest(const std::filesystem::path& folder) {
    const FileDescriptor directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // ASSERT_TRUE would need a function returning void, so this one records the failure and goes
    // on.
    EXPECT_TRUE(directory.valid()) << folder;
    return read_nearest_dotenv(directory.get());
  }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

TEST_F(DotenvFiles, NearestRegularFileIsFound) {
  // The search goes on up to the root of the file system, so this holds only while no folder above
  // the test's own has a .env that would be read.
  EXPECT_EQ(nearest(root_ / "a" / "b"), std::nullopt);
  write(root_ / ".env", "X=1\n");
  EXPECT_EQ(nearest(root_ / "a" / "b"), "X=1\n");
  write(root_ / "a" / ".env", "X=2\n");
  EXPECT_EQ(nearest(root_ / "a" / "b"), "X=2\n");
  EXPECT_EQ(nearest(root_ / "a"), "X=2\n");

  // Anything else named .env is passed over: a folder, a FIFO (never
  // opened, so the start cannot hang on it), a dangling link.
  std::filesystem::create_directory(root_ / "a" / "b" / ".env");
  EXPECT_EQ(nearest(root_ / "a" / "b"), "X=2\n");
  std::filesystem::remove(root_ / "a" / ".env");
  ASSERT_EQ(::mkfifo((root_ / "a" / ".env").c_str(), 0644), 0);
  EXPECT_EQ(nearest(root_ / "a" / "b"), "X=1\n");
  std::filesystem::remove(root_ / "a" / ".env");
  std::filesystem::create_symlink("missing", root_ / "a" / ".env");
  // The search looks at what a link points to, so a missing target counts as no file and the walk
  // goes on to the root of the test.
  EXPECT_EQ(nearest(root_ / "a" / "b"), "X=1\n");
}

TEST_F(DotenvFiles, OnlyFilesNoOneElseControlsAreRead) {
  // The nearest file decides: when it is not trusted nothing is read, and the
  // ancestor's file (here at the root of the test) is not used instead.
  write(root_ / ".env", "FAR=1\n");
  write(root_ / "target", "LINKED=1\n");
  write(root_ / "open-target", "LINKED=1\n", 0666);
  // In 01646 the last digit gives everyone write access, and the sticky bit does not make up for
  // it. A link is judged with its target, so an own link to a 0666 file is refused too.
  const struct {
    const char* name;
    mode_t mode;       // of a file at a/.env, when no link is given
    const char* link;  // a/.env links to this file under the root instead
    bool read;
  } cases[] = {
      {"private", 0600, nullptr, true},
      {"readable by all", 0644, nullptr, true},
      {"group-writable", 0664, nullptr, true},
      {"writable by all", 0666, nullptr, false},
      {"writable by all, sticky", 01646, nullptr, false},
      {"own link to an own file", 0, "target", true},
      {"own link to a file writable by all", 0, "open-target", false},
  };
  const std::filesystem::path env = root_ / "a" / ".env";
  for (const auto& c : cases) {
    // This removes a link itself and not its target, so the target files last through all the
    // cases.
    std::filesystem::remove(env);
    if (c.link) {
      std::filesystem::create_symlink(root_ / c.link, env);
    } else {
      write(env, "NEAR=1\n", c.mode);
    }
    const auto text = nearest(root_ / "a" / "b");
    if (c.read) {
      // Both NEAR=1 and LINKED=1 have this ending, and so has FAR=1, which is why the ancestor's
      // text is ruled out separately.
      EXPECT_TRUE(text && text->ends_with("=1\n") && !text->starts_with("FAR")) << c.name;
    } else {
      EXPECT_EQ(text, std::nullopt) << c.name;
    }
  }
}

TEST_F(DotenvFiles, FilesAndLinksOfOtherUsersAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  // It only has to differ from root's 0; chown takes a bare number, so no such account need exist.
  const uid_t other = 54321;
  write(root_ / ".env", "FAR=1\n");
  write(root_ / "own", "LINKED=1\n");
  write(root_ / "theirs", "LINKED=1\n");
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), other, other), 0);
  const std::filesystem::path env = root_ / "a" / ".env";

  write(env, "NEAR=1\n");
  EXPECT_EQ(nearest(root_ / "a"), "NEAR=1\n");
  ASSERT_EQ(::chown(env.c_str(), other, other), 0);
  EXPECT_EQ(nearest(root_ / "a"), std::nullopt);
  // Group ownership does not matter.
  ASSERT_EQ(::chown(env.c_str(), 0, other), 0);
  EXPECT_EQ(nearest(root_ / "a"), "NEAR=1\n");

  std::filesystem::remove(env);
  std::filesystem::create_symlink(root_ / "theirs", env);
  // The link belongs to root and passes its own check; the owner of the opened target is what
  // refuses it.
  EXPECT_EQ(nearest(root_ / "a"), std::nullopt);
  std::filesystem::remove(env);
  std::filesystem::create_symlink(root_ / "own", env);
  EXPECT_EQ(nearest(root_ / "a"), "LINKED=1\n");
  // lchown changes the link where chown would follow it and change the target. The target is still
  // root's, so the refusal comes from the link's owner alone.
  ASSERT_EQ(::lchown(env.c_str(), other, other), 0);
  EXPECT_EQ(nearest(root_ / "a"), std::nullopt);
}

TEST_F(DotenvFiles, FolderDeeperThanPathMaxFindsItsOwnFile) {
  write(root_ / ".env", "FAR=1\n");
  // Built one level at a time: no path of the chain fits in one call.
  const std::string name(200, 'd');
  FileDescriptor folder(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t depth = 0;
  // Each level adds 201 bytes with its slash. With a PATH_MAX of 4096 the loop ends at depth 41,
  // where the chain is 8241 bytes long, past twice the limit.
  for (; depth * (name.size() + 1) <= 2 * PATH_MAX; ++depth) {
    ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
    folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
  }
  // The bottom has no .env yet, so the walk must climb every level by descriptor to reach the one
  // at the root of the test.
  EXPECT_EQ(read_nearest_dotenv(folder.get()), "FAR=1\n");
  const FileDescriptor bottom(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const FileDescriptor env(::openat(bottom.get(), ".env", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(env.valid());
  ASSERT_EQ(::write(env.get(), "NEAR=1\n", 7), 7);
  EXPECT_EQ(read_nearest_dotenv(folder.get()), "NEAR=1\n");
}

TEST(DotenvEnvironment, EnvironmentWinsThenFirstAssignmentInFile) {
  ::setenv("ZUV_DOTENV_SET", "from-environment", 1);
  for (const char* name : {"ZUV_DOTENV_NEW", "ZUV_DOTENV_TWICE", "ZUV_DOTENV_LATER"}) ::unsetenv(name);
  // Sorted by name, the second TWICE follows the first and is dropped as a repeat, and both SET
  // entries are found in the environment. Positions 0 and 2 are left to be added.
  add_to_environment({{"ZUV_DOTENV_TWICE", "first"},
                      {"ZUV_DOTENV_SET", "from-file"},
                      {"ZUV_DOTENV_NEW", "new"},
                      {"ZUV_DOTENV_TWICE", "second"},
                      {"ZUV_DOTENV_SET", "again"}});
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_SET"), "from-environment");
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_NEW"), "new");
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_TWICE"), "first");
  // Each name is there once.
  std::size_t twice = 0;
  // getenv stops at the first match and would hide a duplicate, so the entries are counted.
  // environ is read afresh here because the call above replaced the array.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    twice += std::string_view(*entry).starts_with("ZUV_DOTENV_TWICE=");
  }
  EXPECT_EQ(twice, 1u);

  // The C library keeps managing the environment it was handed.
  add_to_environment({{"ZUV_DOTENV_LATER", "later"}});
  // setenv and unsetenv now work on an array the loader built, so both replacing and removing one
  // of its entries are tried.
  ASSERT_EQ(::setenv("ZUV_DOTENV_NEW", "changed", 1), 0);
  ASSERT_EQ(::unsetenv("ZUV_DOTENV_TWICE"), 0);
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_NEW"), "changed");
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_LATER"), "later");
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_SET"), "from-environment");
  EXPECT_EQ(std::getenv("ZUV_DOTENV_TWICE"), nullptr);
  for (const char* name : {"ZUV_DOTENV_SET", "ZUV_DOTENV_NEW", "ZUV_DOTENV_LATER"}) ::unsetenv(name);
}

TEST_F(DotenvFiles, LoadingFromTheWorkingFolder) {
  // Z is not a hex digit, so here the mark needs no literal of its own.
  write(root_ / "a" / ".env",
        "\xEF\xBB\xBFZUV_DOTENV_NEW=from-file\nZUV_DOTENV_SET=from-file\nnot a line\nZUV_DOTENV_AFTER=x\n");
  ::setenv("ZUV_DOTENV_SET", "from-environment", 1);
  ::unsetenv("ZUV_DOTENV_NEW");
  ::unsetenv("ZUV_DOTENV_AFTER");
  // This folder has no .env, so the one in its parent must be found.
  std::filesystem::current_path(root_ / "a" / "b");
  load_dotenv();
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_SET"), "from-environment");
  // The malformed line comes before this assignment and ends the parsing.
  EXPECT_EQ(std::getenv("ZUV_DOTENV_AFTER"), nullptr);
  ::unsetenv("ZUV_DOTENV_NEW");
  ::unsetenv("ZUV_DOTENV_SET");
}

}  // namespace
}  // namespace zuv
