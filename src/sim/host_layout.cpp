// The slice rules of the device program. last_pieces sweeps each page (or
// the image) from low to high bytes with the slices that cover the current
// byte in a heap by slice number: between two slice boundaries the highest
// number there wrote last. O(n log n) in the slices, however they overlap.
#include "sim/host_layout.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <tuple>

namespace zuv::sim {
namespace {

std::uint64_t end_of(std::uint64_t start, std::uint64_t size) {
  return size > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                  : start + size;
}

}  // namespace

std::uint64_t image_length(std::span<const package::HostSlice> slices) {
  std::uint64_t length = 0;
  for (const package::HostSlice& slice : slices) length = std::max(length, end_of(slice.file_offset, slice.size));
  return length;
}

bool streams(const package::HostCall& call) {
  struct Span {
    std::uint32_t page;
    std::uint64_t start, end;
  };
  std::vector<Span> spans;
  spans.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const package::HostSlice& slice : *list) {
      spans.push_back({slice.page, slice.page_offset, end_of(slice.page_offset, slice.size)});
    }
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.page, a.start, a.end) < std::tie(b.page, b.start, b.end);
  });
  // Two spans of a page share a byte when each begins below the other's end;
  // in this order a span meets an earlier one exactly when it begins below
  // the furthest end before it in its page (an empty span sorts before the
  // others that begin where it does, and so meets none of them).
  std::uint64_t furthest = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i == 0 || spans[i].page != spans[i - 1].page) furthest = 0;
    if (spans[i].start < furthest) return true;
    furthest = std::max(furthest, spans[i].end);
  }
  return false;
}

std::vector<Piece> last_pieces(std::span<const package::HostSlice> slices, Landing landing) {
  struct Boundary {
    std::uint32_t page;
    std::uint64_t at;
    bool opens;
    std::size_t slice;
  };
  std::vector<Boundary> boundaries;
  boundaries.reserve(2 * slices.size());
  const auto start_of = [&](const package::HostSlice& slice) {
    return landing == Landing::Pages ? slice.page_offset : slice.file_offset;
  };
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (slices[i].size == 0) continue;
    const std::uint32_t page = landing == Landing::Pages ? slices[i].page : 0;
    const std::uint64_t start = start_of(slices[i]);
    boundaries.push_back({page, start, true, i});
    boundaries.push_back({page, end_of(start, slices[i].size), false, i});
  }
  std::sort(boundaries.begin(), boundaries.end(),
            [](const Boundary& a, const Boundary& b) { return std::tie(a.page, a.at) < std::tie(b.page, b.at); });

  std::vector<Piece> pieces;
  std::priority_queue<std::size_t> covering;
  std::vector<char> closed(slices.size(), 0);
  for (std::size_t k = 0; k < boundaries.size();) {
    const std::uint32_t page = boundaries[k].page;
    const std::uint64_t at = boundaries[k].at;
    for (; k < boundaries.size() && boundaries[k].page == page && boundaries[k].at == at; ++k) {
      if (boundaries[k].opens) {
        covering.push(boundaries[k].slice);
      } else {
        closed[boundaries[k].slice] = 1;
      }
    }
    while (!covering.empty() && closed[covering.top()]) covering.pop();
    if (covering.empty() || k == boundaries.size() || boundaries[k].page != page) continue;
    // Bytes [at, next) belong to the highest slice covering them.
    const std::size_t slice = covering.top();
    const std::uint64_t offset = at - start_of(slices[slice]);
    const std::uint64_t length = boundaries[k].at - at;
    if (!pieces.empty() && pieces.back().slice == slice && pieces.back().offset + pieces.back().length == offset) {
      pieces.back().length += length;
    } else {
      pieces.push_back({slice, offset, length});
    }
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return std::tie(a.slice, a.offset) < std::tie(b.slice, b.offset); });
  return pieces;
}

}  // namespace zuv::sim
