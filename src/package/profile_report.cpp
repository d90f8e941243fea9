/*
 * Compares, prints and builds profile reports whose samples refer to steps by index. Building
 * numbers the steps through one StepInterner shared by all tiles. Comparison looks through the
 * indices at the steps themselves, and printing resolves them the same way. Both index without a
 * bounds check, so every sample's step must be in range.
 */
#include "package/profile_report.hpp"

#include <ostream>

#include "package/step_interner.hpp"

namespace zuv::package {

bool operator==(const ProfileReport& a, const ProfileReport& b) {
  // The sizes of the step lists are left out: a step that no sample names, or one stored twice,
  // does not make reports differ.
  if (a.clock_hz != b.clock_hz || a.tiles.size() != b.tiles.size()) return false;
  // Step numbers of `a` already found equal to a step of `b`, so that each
  // pair of steps is compared once rather than once per sample.
  constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  std::vector<std::uint32_t> equal_to(a.steps.size(), kUnknown);
  for (std::size_t t = 0; t < a.tiles.size(); ++t) {
    const TileProfile& x = a.tiles[t];
    const TileProfile& y = b.tiles[t];
    if (x.physical_tile != y.physical_tile || x.samples.size() != y.samples.size()) return false;
    for (std::size_t s = 0; s < x.samples.size(); ++s) {
      const CycleSample& p = x.samples[s];
      const CycleSample& q = y.samples[s];
      if (p.start_cycle != q.start_cycle || p.end_cycle != q.end_cycle) return false;
      // Only the latest match is remembered. If step 0 of `a` meets step 5 of `b` and later an
      // equal copy at 7, the steps are compared again and 7 replaces 5.
      if (equal_to[p.step] == q.step) continue;
      if (!(a.step(p) == b.step(q))) return false;
      equal_to[p.step] = q.step;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const ProfileReport& report) {
  out << "profile clockHz=" << report.clock_hz << " steps=" << report.steps.size() << " tiles=[";
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    out << (t == 0 ? "" : ", ") << "tile " << tile.physical_tile << ": ";
    // Enough samples to tell two reports apart in a failed comparison.
    constexpr std::size_t kShown = 8;
    for (std::size_t s = 0; s < tile.samples.size() && s < kShown; ++s) {
      const CycleSample& sample = tile.samples[s];
      const ProfileStep& step = report.step(sample);
      out << (s == 0 ? "" : " ") << '(' << step.local_index << ' ' << step.operation << ' ' << sample.start_cycle
          << ".." << sample.end_cycle << ')';
    }
    // The test also keeps the unsigned subtraction from wrapping; a tile of 11 samples ends in "
    // and 3 more".
    if (tile.samples.size() > kShown) out << " and " << tile.samples.size() - kShown << " more";
  }
  return out << ']';
}

ProfileReport make_profile_report(std::uint64_t clock_hz, const std::vector<ExpandedTile>& tiles) {
  StepInterner steps;
  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (const ExpandedTile& tile : tiles) {
    TileProfile& out = report.tiles.emplace_back();
    out.physical_tile = tile.physical_tile;
    out.samples.reserve(tile.samples.size());
    for (const ExpandedSample& sample : tile.samples) {
      out.samples.push_back({steps.step(sample.step), sample.start_cycle, sample.end_cycle});
    }
  }
  // Taken after the loop, once every sample has its number, because the stored indices refer to
  // this list.
  report.steps = steps.take_steps();
  return report;
}

}  // namespace zuv::package
