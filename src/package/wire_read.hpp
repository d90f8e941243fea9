// Turning the wire structs of a package message into the model, through the
// library's readers. (Profiles are decoded by profile_read.cpp, which keeps
// the same two limits in its own way.)
// Each reader reads its fields in model order, so the first fault of an
// element is the one reported, and reads every pointer exactly once, so an
// honest message is traversed once. Pointer faults surface as kj::Exception;
// the caller of the message reader converts them (convert_capnp_failure).
//
// What reading a message may cost. A message comes from outside, so its
// pointers may claim anything; reading it must still take time and memory in
// proportion to its size. Two limits see to that, one per way a message can
// claim more than it holds:
// - the traversal limit of the message reader (capnp_reader_options) bounds
//   the words visited, so pointers that share one target, even one that is
//   itself a list of shared targets, cannot make the reader walk far more
//   than the file;
// - the model budget (ModelBudget) bounds what the model holds: a list of
//   zero-sized structs costs the reader one word an element but a full model
//   object each, and a text shared by many pointers is copied once for each.
//   Every list is charged its element count times the model element's size,
//   and every text its bytes, before the memory is taken.
// Segment data are shares of the message block, and steps and their texts
// are shared between those that repeat them (SharedStep, SharedText), so
// none of them costs the model more than once. Later readers of outside bytes follow the same rule.
#pragma once

#include <capnp/message.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "package/application.hpp"
#include "package/model_budget.hpp"
#include "package/package_error.hpp"
#include "package/pair_cache.hpp"
#include "package/profile_step.hpp"
#include "package/schema/application.capnp.h"
#include "package/schema/profile_common.capnp.h"

namespace zuv::package {

// Nesting limit 64, and a traversal limit of 8 words per word of the message
// (plus a little room for tiny ones). Each word of an honest message is
// traversed once; the limit refuses messages whose pointers share their
// targets to make a reader copy far more than the file holds.
capnp::ReaderOptions capnp_reader_options(std::size_t message_words);

// A list read element by element. The list's memory is charged before it is
// taken; what its elements hold (texts, nested lists) is charged as each
// element is read.
template <class Model, class List, class F>
std::vector<Model> read_list(List list, ModelBudget& budget, F&& read_one) {
  budget.charge(list.size(), sizeof(Model));
  std::vector<Model> out;
  out.reserve(list.size());
  for (auto element : list) out.push_back(read_one(element));
  return out;
}

// The text as a string; throws PackageError Utf8 when it is not UTF-8.
std::string read_text(capnp::Text::Reader text, ModelBudget& budget);
ProfileStep read_profile_step(schema::Step::Reader step, ModelBudget& budget, TextInterner& interner);

// Steps read before, found again by their contents: the profiling plans of a
// package repeat the same few steps on every tile. A cache with two entries
// per hash, so steps whose hashes collide only miss; a lookup reads the
// step's fields once to hash them and once to compare them, copying nothing.
class StepCache {
 public:
  // The step read from `wire`, shared with an equal one read before when the
  // cache still holds it; otherwise read (and checked) in full.
  SharedStep read(schema::Step::Reader wire, ModelBudget& budget, TextInterner& interner);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    SharedStep step;
    bool used = false;
    bool empty() const { return !used; }
  };
  PairCache<Slot> slots_;
};

// What a step shared by SharedStep takes beyond the reference to it: the
// step and the reference count beside it.
inline constexpr std::uint64_t kSharedStepBytes = sizeof(ProfileStep) + 16;
// The step as a shared one, its memory charged.
SharedStep share_step(ProfileStep step, ModelBudget& budget);

// Segment data become shares of the message block, which `message` owns.
std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles,
                                  const std::shared_ptr<const void>& message, ModelBudget& budget);
std::vector<Binding> read_bindings(capnp::List<schema::Binding>::Reader bindings, ModelBudget& budget);
HostExchange read_host_exchange(schema::HostExchange::Reader exchange, ModelBudget& budget);
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices, ModelBudget& budget);
// The plans are most of what a profiled package costs to read, so they are
// the one part reported to `progress` (a stage "decoding plans of", by tile).
std::vector<TileProfilePlan> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader plans, ModelBudget& budget,
                                                TextInterner& interner, Progress* progress = nullptr);
std::vector<EntryPoint> read_entry_points(capnp::List<schema::EntryPoint>::Reader entries, ModelBudget& budget);
std::vector<DeviceConfigWrite> read_device_config_writes(capnp::List<schema::DeviceConfigWrite>::Reader writes,
                                                         ModelBudget& budget);
std::vector<DebugSymbol> read_debug_symbols(capnp::List<schema::DebugSymbol>::Reader symbols, ModelBudget& budget);
std::vector<DebugRegion> read_debug_regions(capnp::List<schema::DebugRegion>::Reader regions, ModelBudget& budget);

// PackageError Capnp with the library's description of the fault. The
// description can quote the offending bytes (a NUL among them), so control
// characters are escaped to keep the report one readable line.
PackageError capnp_failure(const kj::Exception& exception);

// Runs f, turning a kj::Exception from the message layer into PackageError
// Capnp.
template <class F>
auto convert_capnp_failure(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kj::Exception& exception) {
    throw capnp_failure(exception);
  }
}

}  // namespace zuv::package
