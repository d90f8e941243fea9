#include "common/dotenv.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace zuv {
namespace {

TEST(DotenvLine, AcceptedForms) {
  using Entry = std::pair<std::string, std::string>;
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
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(*entry, c.entry) << c.line;
  }
  EXPECT_FALSE(parse_dotenv_line(""));
  EXPECT_FALSE(parse_dotenv_line("   # just a comment"));
}

TEST(DotenvLine, MalformedLines) {
  for (std::string_view line : {"NO_EQUALS", "1A=x", "=x", "A B=1", "A='open", "A=\"open", "A=\"x\" trailing",
                                R"(A="bad \q")"}) {
    EXPECT_THROW(parse_dotenv_line(line), ParseError) << line;
  }
}

class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zuv-dotenv-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "a" / "b");
    previous_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }
  void write(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

TEST_F(DotenvFiles, NearestAncestorWins) {
  write(root_ / ".env", "X=1\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / ".env");
  write(root_ / "a" / ".env", "X=2\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / "a" / ".env");
}

TEST_F(DotenvFiles, ExistingVariablesWinAndLoadingStopsAtMalformedLine) {
  write(root_ / "a" / ".env",
        "ZUV_DOTENV_NEW=from-file\nZUV_DOTENV_SET=from-file\nnot a line\nZUV_DOTENV_AFTER=x\n");
  ::setenv("ZUV_DOTENV_SET", "from-environment", 1);
  ::unsetenv("ZUV_DOTENV_NEW");
  ::unsetenv("ZUV_DOTENV_AFTER");
  std::filesystem::current_path(root_ / "a" / "b");
  load_dotenv();
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("ZUV_DOTENV_SET"), "from-environment");
  EXPECT_EQ(std::getenv("ZUV_DOTENV_AFTER"), nullptr);
  ::unsetenv("ZUV_DOTENV_NEW");
  ::unsetenv("ZUV_DOTENV_SET");
}

}  // namespace
}  // namespace zuv
