#include "profile/query.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace zuv::profile {
namespace {

constexpr std::array<std::pair<GroupBy, std::string_view>, 6> group_by_names{{
    {GroupBy::Kind, "kind"},
    {GroupBy::Kernel, "kernel"},
    {GroupBy::Operation, "operation"},
    {GroupBy::Phase, "phase"},
    {GroupBy::Tile, "tile"},
    {GroupBy::Metadata, "metadata"},
}};

constexpr std::array<std::pair<SortBy, std::string_view>, 5> sort_by_names{{
    {SortBy::PhaseCycles, "phase-cycles"},
    {SortBy::WorkCycles, "work-cycles"},
    {SortBy::MaximumCycles, "maximum-cycles"},
    {SortBy::Samples, "samples"},
    {SortBy::Name, "name"},
}};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return {};
}

template <class E, std::size_t N>
E value_of(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view text,
           const char* message) {
  for (const auto& [v, name] : names) {
    if (name == text) return v;
  }
  throw ParseError(message);
}

}  // namespace

std::string_view to_string(GroupBy value) { return name_of(group_by_names, value); }
std::string_view to_string(SortBy value) { return name_of(sort_by_names, value); }

GroupBy parse_group_by(std::string_view text) {
  return value_of(group_by_names, text, "expected kind, kernel, operation, phase, tile, or metadata");
}

SortBy parse_sort_by(std::string_view text) {
  return value_of(sort_by_names, text,
                  "expected phase-cycles, work-cycles, maximum-cycles, samples, or name");
}

}  // namespace zuv::profile
