// How the device reads a host call's slices: the length of a call's input
// or output image, whether a call streams (its slices share page bytes), and
// which parts of which slices land where when several cover the same bytes.
// The device works these out itself from the package rather than asking the
// host library, so that a wrong rule there is not mirrored here; a test
// holds the two against each other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "package/application.hpp"

namespace zuv::sim {

// The largest file_offset + size over the slices (saturating), 0 for none.
std::uint64_t image_length(std::span<const package::HostSlice> slices);

// Whether two slices of the call, inputs and outputs alike, share bytes of
// one page: such a call moves its slices batch by batch.
bool streams(const package::HostCall& call);

// Where copying the slices in order would leave each byte of the target
// (the image, by file offset, or the pages, by page and page offset): the
// `length` bytes from `offset` into slice `slice` that no later slice
// covers. Ordered by slice, then offset; each covered byte in one piece.
enum class Landing { Image, Pages };
struct Piece {
  std::size_t slice = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};
std::vector<Piece> last_pieces(std::span<const package::HostSlice> slices, Landing landing);

}  // namespace zuv::sim
