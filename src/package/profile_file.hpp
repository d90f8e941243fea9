// The two ways ProfileReport::read reads a file (profile_read.cpp), each on
// its own, and the writer with a segment size of the caller's
// (profile_write.cpp): for tests that hold the ways in to the same results
// and try the writer's segments without writing gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/file_descriptor.hpp"
#include "package/profile_report.hpp"

namespace zuv::package {

// The window the streaming reader reads a file through.
inline constexpr std::size_t kProfileWindowBytes = std::size_t{1} << 20;

// The profile streamed front to back from a regular file through a window
// of about window_bytes, or nothing when the file is not a regular one, is
// not laid out front to back, or has any fault (the whole read reports it).
// Leaves the descriptor open and its position where it was. Reports the
// bytes read to `progress`, if any, as a stage "reading".
std::optional<ProfileReport> read_profile_streaming(const FileDescriptor& file,
                                                    std::size_t window_bytes = kProfileWindowBytes,
                                                    Progress* progress = nullptr);

// The profile read whole into memory first: any valid layout, every fault
// reported. Takes the descriptor and closes it. Reports the bytes read and
// then the tiles decoded to `progress`, if any.
ProfileReport read_profile_whole(FileDescriptor file, Progress* progress = nullptr);

// ProfileReport::write with segments of at most max_segment_words words
// (wire::kMaxSegmentWords for the real thing).
void write_profile(const ProfileReport& report, FileDescriptor file, std::uint64_t max_segment_words);

}  // namespace zuv::package
