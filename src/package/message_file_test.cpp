#include "package/message_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "package/application.hpp"
#include "package/handmade_message.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

// A pipe whose write end is fed the bytes from a thread and then closed.
struct Pipe {
  FileDescriptor read_end;
  std::thread writer;

  explicit Pipe(std::string bytes) {
    // The reader may close its end before everything is written.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~Pipe() { writer.join(); }
};

std::string one_tile_package() {
  testing::HandmadeMessage m;
  const testing::StructAt root = m.root(2, 12);
  root.u32(0, 5);
  root.u32(4, 0x4C000);
  root.u32(8, 0x9C000);
  m.text(root.pointer(1), "zuv21");
  m.text(root.pointer(0), "piped");
  auto tiles = m.struct_list(root.pointer(2), 1, 2, 1);
  auto segments = m.struct_list(tiles[0].pointer(0), 1, 2, 1);
  segments[0].u32(0, 0x4C000);
  segments[0].u32(4, 4);
  m.data(segments[0].pointer(0), "abcd");
  return m.bytes();
}

TEST(MessageFile, PipesReadLikeFilesUpToTheMessageEnd) {
  const std::string package = one_tile_package();
  // The pipe stays open after the message: the reader stops where the
  // segment table says the message ends, as it does for a regular file.
  Pipe pipe(package + std::string(1 << 20, 'x'));
  const MessageFile message = MessageFile::read(std::move(pipe.read_end));
  EXPECT_EQ(message.words().size() * 8, package.size());
  EXPECT_EQ(std::memcmp(message.words().begin(), package.data(), package.size()), 0);

  Pipe again(package);
  EXPECT_EQ(Application::read(std::move(again.read_end)).compiler_version, "piped");
}

TEST(MessageFile, RegularFileIsReadToTheMessageEndOnly) {
  const std::string package = one_tile_package();
  // Trailing bytes, even a partial word, are never read.
  const MessageFile message = MessageFile::read(testing::memory_file(package + "abc" + std::string(4096, 'x')));
  EXPECT_EQ(message.words().size() * 8, package.size());
  EXPECT_EQ(std::memcmp(message.words().begin(), package.data(), package.size()), 0);

  // A file shorter than its table announces gives what it holds, in whole words.
  const std::string cut = package.substr(0, package.size() - 5);
  EXPECT_EQ(MessageFile::read(testing::memory_file(cut)).words().size(), cut.size() / 8);
}

TEST(MessageFile, SegmentDataShareTheMessageAndOutliveTheReader) {
  Application application = Application::read(testing::memory_file(one_tile_package()));
  const SharedBytes& data = application.tiles.at(0).segments.at(0).data;
  EXPECT_EQ(data, (SharedBytes{'a', 'b', 'c', 'd'}));
}

TEST(MessageFile, AnnouncedSizeIsNotAllocatedUpFront) {
  // One segment of 2^32 - 1 words announced, eight bytes sent.
  Pipe pipe(
      std::string("\0\0\0\0\xFF\xFF\xFF\xFF"
                  "12345678",
                  16));
  try {
    Application::read(std::move(pipe.read_end));
    FAIL() << "read succeeded";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
    EXPECT_NE(error.message().find("ends prematurely"), std::string::npos) << error.what();
  }
}

TEST(MessageFile, EndlessSourceEndsAtTheAnnouncedMessage) {
  // /dev/zero announces one empty segment; reading stops there.
  FileDescriptor zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  const MessageFile message = MessageFile::read(std::move(zero));
  EXPECT_EQ(message.words().size(), 1u);
}

}  // namespace
}  // namespace zuv::package
