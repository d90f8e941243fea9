// Profile queries: what a group is made of and how groups are ordered.
#pragma once

#include <string_view>

namespace zuv::profile {

enum class GroupBy { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class SortBy { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

std::string_view to_string(GroupBy value);
std::string_view to_string(SortBy value);

// Exact, case-sensitive readings of the text forms; ParseError otherwise.
GroupBy parse_group_by(std::string_view text);
SortBy parse_sort_by(std::string_view text);

}  // namespace zuv::profile
