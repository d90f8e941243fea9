#include "common/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/error.hpp"

namespace zuv {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

// A prefix of a regular file or of a stream: only the prefix is kept, and
// the whole length is told either way.
TEST(ReadPrefix, KeepsThePrefixAndCountsTheWhole) {
  const std::vector<std::uint8_t> content = bytes_of(300'000);
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  for (const std::uint64_t limit :
       {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{300'000}, std::uint64_t{1} << 40}) {
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, content.size()));
    {
      FileDescriptor file(::memfd_create("prefix", MFD_CLOEXEC));
      write_all(file, text);
      ASSERT_EQ(::lseek(file.get(), 10, SEEK_SET), 10);  // from the position, as for a stream
      std::vector<std::uint8_t> prefix;
      EXPECT_EQ(read_prefix(file, prefix, limit, 1000), content.size() - 10) << limit;
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), content.begin() + 10)) << limit;
      EXPECT_EQ(prefix.size(), std::min<std::size_t>(kept, content.size() - 10)) << limit;
    }
    {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      FileDescriptor reader(ends[0]);
      std::thread writer([&, fd = ends[1]] {
        FileDescriptor out(fd);
        write_all(out, text);
      });
      std::vector<std::uint8_t> prefix;
      EXPECT_EQ(read_prefix(reader, prefix, limit, content.size()), content.size()) << limit;
      writer.join();
      EXPECT_EQ(prefix, std::vector<std::uint8_t>(content.begin(), content.begin() + static_cast<long>(kept))) << limit;
    }
  }
}

// A stream longer than its limit is refused, however little of it is kept;
// a regular file is not held to it.
TEST(ReadPrefix, AStreamPastItsLimitIsRefused) {
  const FileDescriptor zero = FileDescriptor::open_read("/dev/zero");
  std::vector<std::uint8_t> prefix;
  try {
    read_prefix(zero, prefix, 16, std::uint64_t{1} << 20);
    FAIL() << "an endless stream was counted";
  } catch (const OsError& error) {
    EXPECT_EQ(error.code(), EFBIG);
  }
  EXPECT_LE(prefix.size(), 16u);
}

}  // namespace
}  // namespace zuv
