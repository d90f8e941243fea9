// The per-table steps of reading a package: wire struct in, model out. The
// checks here are the ones the wire makes necessary (UTF-8 texts, known
// enumerants); everything about whether the tables make sense together is
// validation's job and not repeated here.
#include "package/wire_read.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

// Copies a list of numbers into a vector. The charge comes before the reserve, so a list over
// budget throws before its memory is taken: 1,000 values charge 4,000 bytes first. An empty list
// charges nothing and gives an empty vector.
std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader list, ModelBudget& budget) {
  budget.charge(list.size(), sizeof(std::uint32_t));
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (std::uint32_t value : list) out.push_back(value);
  return out;
}

// A Cap'n Proto enum field can carry a number its schema does not name, so the raw value is
// checked before the cast. The cast keeps the number as it is: ProfileStepKind must number its
// kinds as the schema does, from 0 with Idle last. A kind added after Idle would be refused until
// this bound moves.
ProfileStepKind step_kind(schema::StepKind wire) {
  const auto raw = static_cast<std::uint16_t>(wire);
  if (raw > static_cast<std::uint16_t>(ProfileStepKind::Idle)) throw PackageError::schema_enum(raw);
  return static_cast<ProfileStepKind>(raw);
}

// Works as step_kind does, with PartnerBusy as the last accepted number; the two enums must keep
// the same numbering here too.
ExchangeActivityKind activity_kind(schema::ExchangeActivityKind wire) {
  const auto raw = static_cast<std::uint16_t>(wire);
  if (raw > static_cast<std::uint16_t>(ExchangeActivityKind::PartnerBusy)) throw PackageError::schema_enum(raw);
  return static_cast<ExchangeActivityKind>(raw);
}

Segment read_segment(schema::Segment::Reader wire, const std::shared_ptr<const void>& message) {
  Segment segment;
  segment.address = wire.getAddress();
  segment.memory_size = wire.getMemorySize();
  // This reader is a view into the message, so nothing is copied. An empty segment leaves `data`
  // at its default and takes no share, and so does not by itself keep the message block alive.
  const capnp::Data::Reader data = wire.getData();
  // The data lie inside the message block; the segment keeps a share of it.
  if (data.size() > 0) segment.data = SharedBytes(message, std::span<const std::uint8_t>(data.begin(), data.size()));
  segment.flags = wire.getFlags();
  return segment;
}

// The values are matched to the model's fields by position, so reordering the fields of
// RegionSlice means reordering this list as well.
RegionSlice read_region_slice(schema::RegionSlice::Reader wire) {
  return {wire.getTile(), wire.getTileAddress(), wire.getFileOffset(), wire.getSize()};
}

HostPage read_host_page(schema::HostPage::Reader wire) {
  return {wire.getIndex(), wire.getSize()};
}

HostCall read_host_call(schema::HostCall::Reader wire, ModelBudget& budget) {
  HostCall call;
  call.name = read_text(wire.getName(), budget);
  call.command = wire.getCommand();
  call.phases = wire.getPhases();
  call.inputs = read_host_slices(wire.getInputs(), budget);
  call.outputs = read_host_slices(wire.getOutputs(), budget);
  call.invocations = wire.getInvocations();
  // The batch ends are taken as they stand; nothing here compares them with the inputs and outputs
  // read above.
  call.input_batch_ends = read_u32_list(wire.getInputBatchEnds(), budget);
  call.output_batch_ends = read_u32_list(wire.getOutputBatchEnds(), budget);
  return call;
}

}  // namespace

// The limit is fixed here, from the size of the message. It bounds the whole model only when the
// same budget is passed to each reader of that message, since the charges add up in used_.
ModelBudget::ModelBudget(std::uint64_t message_bytes)
    : message_bytes_(message_bytes), limit_(message_bytes * kMessageMultiple + kAllowanceBytes) {}

void ModelBudget::charge(std::uint64_t count, std::uint64_t element_bytes) {
  // count is at most a list's 29-bit element count and element_bytes a model
  // struct's size, so the product cannot wrap.
  const std::uint64_t bytes = count * element_bytes;
  // Comparing with what is left, rather than adding first, keeps a huge charge from wrapping the
  // sum. With a limit of 100 and 90 used, a charge of 10 still passes and 11 throws. As used_
  // grows only after this test, it stays at or below limit_ and the subtraction cannot wrap.
  if (bytes > limit_ - used_) {
    throw PackageError::capnp(
        fmt::format("Message would take more than {} bytes of memory to read ({} times its {} bytes plus 64 MiB).",
                    limit_, kMessageMultiple, message_bytes_));
  }
  used_ += bytes;
}

capnp::ReaderOptions capnp_reader_options(std::size_t message_words) {
  capnp::ReaderOptions options;
  options.nestingLimit = 64;
  // The library counts words each time a pointer is followed, and StepCache walks a step once to
  // hash it and again to compare or read it, so the factor must leave room for repeated passes. A
  // message of 1,000 words may be traversed for 9,024. The multiplication is done in 64 bits
  // whatever the width of size_t.
  options.traversalLimitInWords = std::uint64_t{message_words} * 8 + 1024;
  return options;
}

PackageError capnp_failure(const kj::Exception& exception) {
  const kj::StringPtr description = exception.getDescription();
  // The view is built with the explicit size, so a NUL inside the description does not cut it
  // short before it is escaped.
  return PackageError::capnp(escape_controls(std::string_view(description.cStr(), description.size())));
}

// Charges, then checks, then copies: a text that is both too large and not UTF-8 is reported as
// too large, and no copy is made of a refused one. The size leaves out the terminating NUL, so
// "abc" costs 3 bytes and an empty text none.
std::string read_text(capnp::Text::Reader text, ModelBudget& budget) {
  budget.charge(text.size(), 1);
  const std::string_view bytes(text.cStr(), text.size());
  if (const auto error = find_utf8_error(bytes)) throw PackageError::utf8(*error);
  return std::string(bytes);
}

namespace {

// The text as a shared one; only a text the interner has not seen costs
// memory and is checked.
SharedText read_shared_text(capnp::Text::Reader text, ModelBudget& budget, TextInterner& interner) {
  // Checked once per copy made: a text equal to one already taken is valid
  // because that one was.
  return interner.intern(std::string_view(text.cStr(), text.size()), [&](std::string_view bytes) {
    // Same order as in read_text, so both ways of reading a text report the same fault first.
    budget.charge(bytes.size(), 1);
    if (const auto error = find_utf8_error(bytes)) throw PackageError::utf8(*error);
  });
}

constexpr std::uint64_t kMultiplier = 0xBF58476D1CE4E5B9u;

// For a given value each operation here can be undone (the multiplier is odd), so two different
// states stay different after taking in the same value. What was mixed in earlier is not lost by
// mixing in more.
void mix(std::uint64_t& h, std::uint64_t value) {
  h = (h ^ value) * kMultiplier;
  // Multiplication carries differences only towards the high bits; this brings them back down into
  // the low ones.
  h ^= h >> 31;
}

// Different texts can give the same std::hash, and its values are not fixed across library
// implementations. The result serves to find candidates within a run; it is not an identity, nor
// something to store.
void mix(std::uint64_t& h, capnp::Text::Reader text) {
  mix(h, std::hash<std::string_view>{}(std::string_view(text.cStr(), text.size())));
}

// The raw number, without step_kind's range check. A step with an unknown kind can be hashed but
// equals no cached step, since those passed the check, so it goes on to the full read and is
// refused there.
std::uint64_t wire_kind(schema::StepKind kind) {
  return static_cast<std::uint16_t>(kind);
}
std::uint64_t wire_kind(schema::ExchangeActivityKind kind) {
  return static_cast<std::uint16_t>(kind);
}

// Covers the fields that read_profile_step reads. A new step field has to be added to same() as
// well: if it is missing here, more steps collide, but if it is missing there, steps that differ
// only in that field would be taken for one.
std::uint64_t hash_of(schema::Step::Reader wire) {
  std::uint64_t h = 0x9E3779B97F4A7C15u;
  // Two fields share one word, one in each half: local index 2 and phase 5 give 2 * 2^32 + 5 =
  // 8,589,934,597, while the swapped pair gives another word.
  mix(h, std::uint64_t{wire.getLocalIndex()} << 32 | wire.getPhase());
  mix(h, std::uint64_t{wire.getEpoch()} << 32 | wire.getExchangeEventCycles());
  mix(h, wire_kind(wire.getKind()));
  mix(h, wire.getOperation());
  mix(h, wire.getKernel());
  for (const auto entry : wire.getMetadata()) {
    mix(h, entry.getName());
    mix(h, entry.getValue());
  }
  // A metadata entry and an activity each mix in two values, so the marker shows where one list
  // stops and the other starts.
  mix(h, 0xFF);  // metadata ends
  for (const auto activity : wire.getExchangeActivities()) {
    mix(h, wire_kind(activity.getKind()) << 32 | activity.getStartCycle());
    mix(h, activity.getEndCycle());
  }
  return h;
}

bool same(const SharedText& text, capnp::Text::Reader wire) {
  return text.view() == std::string_view(wire.cStr(), wire.size());
}

// The exact comparison behind the hash; it is what makes a collision harmless. Metadata and
// activities are compared by position, so the same entries in another order count as a different
// step.
bool same(const ProfileStep& step, schema::Step::Reader wire) {
  if (step.local_index != wire.getLocalIndex() || step.phase != wire.getPhase() || step.epoch != wire.getEpoch() ||
      static_cast<std::uint64_t>(step.kind) != wire_kind(wire.getKind()) ||
      step.exchange_event_cycles != wire.getExchangeEventCycles() || !same(step.operation, wire.getOperation()) ||
      !same(step.kernel, wire.getKernel())) {
    return false;
  }
  const auto metadata = wire.getMetadata();
  // The sizes must agree before the loop, which indexes the model's list by the wire's count.
  if (metadata.size() != step.metadata.size()) return false;
  for (unsigned i = 0; i < metadata.size(); ++i) {
    if (!same(step.metadata[i].name, metadata[i].getName()) || !same(step.metadata[i].value, metadata[i].getValue())) {
      return false;
    }
  }
  const auto activities = wire.getExchangeActivities();
  if (activities.size() != step.exchange_activities.size()) return false;
  for (unsigned i = 0; i < activities.size(); ++i) {
    const ProfileExchangeActivity& activity = step.exchange_activities[i];
    if (static_cast<std::uint64_t>(activity.kind) != wire_kind(activities[i].getKind()) ||
        activity.start_cycle != activities[i].getStartCycle() || activity.end_cycle != activities[i].getEndCycle()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Hashes the wire step, looks for an equal one among the candidates, and otherwise reads, charges
// and stores it. A hit charges nothing here; the reference to the step is charged by the list that
// holds it.
SharedStep StepCache::read(schema::Step::Reader wire, ModelBudget& budget, TextInterner& interner) {
  std::uint64_t hash = 0;
  try {
    // Hashing follows the step's pointers, so a broken one throws here. With an unknown kind and a
    // broken metadata pointer, the hash stops at the pointer, whereas the full read below reports
    // the kind, which it reaches first.
    hash = hash_of(wire);
  } catch (const kj::Exception&) {
    // A malformed step: reading it in full reports its first fault in the
    // order the fields are read.
    return share_step(read_profile_step(wire, budget, interner), budget);
  }
  for (const Slot* slot : slots_.candidates(hash)) {
    // The empty test must come first: an unused slot has hash 0 and no step read into it, so a
    // step that hashes to 0 would otherwise be compared with it.
    if (!slot->empty() && slot->hash == hash && same(*slot->step, wire)) return slot->step;
  }
  SharedStep step = share_step(read_profile_step(wire, budget, interner), budget);
  // Stored only after the read has succeeded, so each cached step has had its texts and kinds
  // checked. The cache and the caller hold the same step.
  slots_.put({hash, step, true});
  return step;
}

SharedStep share_step(ProfileStep step, ModelBudget& budget) {
  // Covers the step object and its count alone; its texts and lists were charged while
  // read_profile_step built it.
  budget.charge(1, kSharedStepBytes);
  return SharedStep(std::move(step));
}

ProfileStep read_profile_step(schema::Step::Reader wire, ModelBudget& budget, TextInterner& interner) {
  ProfileStep step;
  step.local_index = wire.getLocalIndex();
  step.phase = wire.getPhase();
  step.epoch = wire.getEpoch();
  step.operation = read_shared_text(wire.getOperation(), budget, interner);
  // The kind is read between the two texts because the order decides which fault is reported: a
  // bad operation text comes before an unknown kind, and that before a bad kernel text.
  step.kind = step_kind(wire.getKind());
  step.kernel = read_shared_text(wire.getKernel(), budget, interner);
  // Entries keep their wire order and repeated names stay, as same() relies on when it compares a
  // cached step by position.
  step.metadata = read_list<ProfileMetadata>(wire.getMetadata(), budget, [&](schema::Metadata::Reader entry) {
    ProfileMetadata metadata;
    metadata.name = read_shared_text(entry.getName(), budget, interner);
    metadata.value = read_shared_text(entry.getValue(), budget, interner);
    return metadata;
  });
  step.exchange_activities = read_list<ProfileExchangeActivity>(wire.getExchangeActivities(), budget,
                                                                [](schema::ExchangeActivity::Reader entry) {
                                                                  ProfileExchangeActivity activity;
                                                                  activity.kind = activity_kind(entry.getKind());
                                                                  activity.start_cycle = entry.getStartCycle();
                                                                  activity.end_cycle = entry.getEndCycle();
                                                                  return activity;
                                                                });
  step.exchange_event_cycles = wire.getExchangeEventCycles();
  return step;
}

std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles,
                                  const std::shared_ptr<const void>& message, ModelBudget& budget) {
  return read_list<TileImage>(tiles, budget, [&](schema::TileImage::Reader wire) {
    TileImage tile;
    tile.physical_tile = wire.getPhysicalTile();
    tile.entry_point = wire.getEntryPoint();
    tile.command_address = wire.getCommandAddress();
    tile.diagnostic_address = wire.getDiagnosticAddress();
    // Nested lists are charged when their tile is reached, so a message over budget stops at that
    // tile, before its segments are allocated.
    tile.segments = read_list<Segment>(wire.getSegments(), budget,
                                       [&](schema::Segment::Reader segment) { return read_segment(segment, message); });
    return tile;
  });
}

std::vector<Binding> read_bindings(capnp::List<schema::Binding>::Reader bindings, ModelBudget& budget) {
  return read_list<Binding>(bindings, budget, [&](schema::Binding::Reader wire) {
    Binding binding;
    binding.name = read_text(wire.getName(), budget);
    // Kept as text: any UTF-8 string passes here, whether or not it names a known type.
    binding.dtype = read_text(wire.getDtype(), budget);
    binding.shape = read_u32_list(wire.getShape(), budget);
    binding.slices = read_list<RegionSlice>(wire.getSlices(), budget, read_region_slice);
    return binding;
  });
}

HostExchange read_host_exchange(schema::HostExchange::Reader wire, ModelBudget& budget) {
  HostExchange exchange;
  exchange.startup_mark = wire.getStartupMark();
  exchange.command_page = wire.getCommandPage();
  exchange.command_offset = wire.getCommandOffset();
  exchange.pages = read_list<HostPage>(wire.getPages(), budget, read_host_page);
  exchange.attach_order = read_u32_list(wire.getAttachOrder(), budget);
  exchange.calls = read_list<HostCall>(wire.getCalls(), budget,
                                       [&](schema::HostCall::Reader call) { return read_host_call(call, budget); });
  return exchange;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices, ModelBudget& budget) {
  return read_list<HostSlice>(slices, budget, [](schema::HostSlice::Reader wire) {
    return HostSlice{wire.getPage(), wire.getPageOffset(), wire.getFileOffset(), wire.getSize()};
  });
}

std::vector<TileProfilePlan> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader plans, ModelBudget& budget,
                                                TextInterner& interner, Progress* progress) {
  // One cache serves the whole call, so a step can be shared across tiles. If 1,000 tiles repeat
  // one step and the cache still holds it, the model has 1,000 references and a single step.
  StepCache steps;
  ProgressStage stage(progress, "decoding plans of", ProgressUnit::Tiles, plans.size());
  return read_list<TileProfilePlan>(plans, budget, [&](schema::TileProfilePlan::Reader wire) {
    TileProfilePlan plan;
    plan.physical_tile = wire.getPhysicalTile();
    plan.steps = read_list<SharedStep>(wire.getSteps(), budget,
                                       [&](schema::Step::Reader step) { return steps.read(step, budget, interner); });
    // Counted after the tile's steps are read, so a tile whose reading throws is not reported as
    // done.
    stage.advance(1);
    return plan;
  });
}

// Entries stay in wire order, and two with the same name are both kept.
std::vector<EntryPoint> read_entry_points(capnp::List<schema::EntryPoint>::Reader entries, ModelBudget& budget) {
  return read_list<EntryPoint>(entries, budget, [&](schema::EntryPoint::Reader wire) {
    EntryPoint entry;
    entry.name = read_text(wire.getName(), budget);
    entry.command = wire.getCommand();
    entry.external_syncs = wire.getExternalSyncs();
    return entry;
  });
}

// An element holds no text or nested list, so the charge made by read_list is its full cost.
std::vector<DeviceConfigWrite> read_device_config_writes(capnp::List<schema::DeviceConfigWrite>::Reader writes,
                                                         ModelBudget& budget) {
  return read_list<DeviceConfigWrite>(writes, budget, [](schema::DeviceConfigWrite::Reader wire) {
    return DeviceConfigWrite{wire.getOffset(), wire.getValue()};
  });
}

std::vector<DebugSymbol> read_debug_symbols(capnp::List<schema::DebugSymbol>::Reader symbols, ModelBudget& budget) {
  return read_list<DebugSymbol>(symbols, budget, [&](schema::DebugSymbol::Reader wire) {
    DebugSymbol symbol;
    symbol.name = read_text(wire.getName(), budget);
    symbol.address = wire.getAddress();
    return symbol;
  });
}

// The address and size are taken as they are; of an element's fields, the name is the one whose
// contents are checked here.
std::vector<DebugRegion> read_debug_regions(capnp::List<schema::DebugRegion>::Reader regions, ModelBudget& budget) {
  return read_list<DebugRegion>(regions, budget, [&](schema::DebugRegion::Reader wire) {
    DebugRegion region;
    region.physical_tile = wire.getPhysicalTile();
    region.address = wire.getAddress();
    region.size = wire.getSize();
    region.name = read_text(wire.getName(), budget);
    return region;
  });
}

}  // namespace zuv::package
