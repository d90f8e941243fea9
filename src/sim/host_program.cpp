// The host session of a running application and the device program behind
// its host calls. The program is deliberately trivial, (input + 1) byte by
// byte, so that a host-run on the simulated device writes output files whose
// every byte can be checked, and streamed calls show whether the host moved
// each batch at its phase. A profiled application's cycle counters, from the
// timing model of profile_model.hpp, overwrite those bytes where its
// "profile.cycles" binding has them, so that an output image laid out like
// the device output gives a profile.
//
// Slices are read and written in place in the attached host pages; the only
// copy is the call's input image, which the output is computed from.
#include "sim/host_program.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "common/little_endian.hpp"
#include "common/sorted_lookup.hpp"
#include "sim/device_interface.hpp"

namespace zuv::sim {
namespace {

// The most input the device takes into its own memory for one call.
constexpr std::uint64_t kLargestInputImage = std::uint64_t{1} << 32;

// Slice ranges [first, end) of batch `batch` from cumulative batch ends.
std::pair<std::size_t, std::size_t> batch_range(const std::vector<std::uint32_t>& ends, std::size_t batch) {
  return {batch == 0 ? 0 : ends[batch - 1], ends[batch]};
}

// How a host page looked to a DMA that did not fit in it.
std::string page_state(const HostMemory& memory, std::uint32_t page) {
  const std::optional<std::uint32_t> size = memory.size(page);
  return size ? fmt::format("host page {} of {} bytes", page, *size) : fmt::format("host page {} not attached", page);
}

}  // namespace

std::vector<CounterSlice> profile_counter_slices(const package::Application& application, const CounterModel& model) {
  constexpr std::string_view kCycleBinding = "profile.cycles";
  std::uint64_t base = 0;
  const package::Binding* binding = nullptr;
  for (const package::Binding& output : application.outputs) {
    if (output.name == kCycleBinding) {
      binding = &output;
      break;
    }
    const std::uint64_t size = package::binding_size(output);
    if (size > UINT64_MAX - base) return {};
    base += size;
  }
  if (binding == nullptr) return {};

  // The last slice of each tile counts, as extraction reads it, and the
  // first plan of a tile. The tile numbers come from the package, so they
  // are looked up by bisection, not hashed.
  std::vector<std::pair<std::uint32_t, const package::RegionSlice*>> by_tile;
  by_tile.reserve(binding->slices.size());
  for (auto slice = binding->slices.rbegin(); slice != binding->slices.rend(); ++slice) {
    by_tile.emplace_back(slice->tile, &*slice);
  }
  const SortedMap<std::uint32_t, const package::RegionSlice*> last_slice(std::move(by_tile));
  std::vector<std::pair<std::uint32_t, std::size_t>> plan_of_tile;
  plan_of_tile.reserve(application.profile_tiles.size());
  for (std::size_t p = 0; p < application.profile_tiles.size(); ++p) {
    plan_of_tile.emplace_back(application.profile_tiles[p].physical_tile, p);
  }
  const SortedMap<std::uint32_t, std::size_t> first_plan(std::move(plan_of_tile));
  const std::vector<std::vector<std::uint32_t>> readings = model_counters(application.profile_tiles, model);
  std::vector<CounterSlice> slices;
  for (std::size_t p = 0; p < application.profile_tiles.size(); ++p) {
    const std::uint32_t tile = application.profile_tiles[p].physical_tile;
    const package::RegionSlice* const* found = last_slice.find(tile);
    if (found == nullptr || *first_plan.find(tile) != p) continue;
    const package::RegionSlice& slice = **found;
    const std::uint64_t count = std::min<std::uint64_t>(readings[p].size(), slice.size / 4);
    // The readings must end inside 64 bits of image offset.
    if (slice.file_offset > UINT64_MAX - base || 4 * count > UINT64_MAX - base - slice.file_offset) continue;
    CounterSlice counters{base + slice.file_offset, std::vector<std::uint8_t>(4 * count)};
    for (std::uint64_t i = 0; i < count; ++i) store_le(counters.bytes.data() + 4 * i, readings[p][i], 4);
    if (!counters.bytes.empty()) slices.push_back(std::move(counters));
  }
  std::sort(slices.begin(), slices.end(),
            [](const CounterSlice& a, const CounterSlice& b) { return a.offset < b.offset; });
  std::vector<CounterSlice> apart;
  for (CounterSlice& slice : slices) {
    if (!apart.empty() && slice.offset - apart.back().offset < apart.back().bytes.size()) continue;
    apart.push_back(std::move(slice));
  }
  return apart;
}

HostProgram::HostProgram(package::HostExchange exchange, std::vector<CounterSlice> counters)
    : exchange_(std::move(exchange)), counters_(std::move(counters)) {
  calls_.reserve(exchange_->calls.size());
  for (const package::HostCall& call : exchange_->calls) {
    // The device streams the calls the host streams.
    calls_.push_back({streams(call), image_length(call.inputs)});
  }
}

std::optional<Violation> HostProgram::acknowledgement_written(bool application_running, std::uint32_t value) const {
  if (!application_running) {
    return Violation{"the application running before an HSP acknowledgement",
                     store_text(device::reg::kHspAcknowledge, value)};
  }
  if (session_ == Session::Closed) {
    return Violation{"the session start mark 1 before an HSP acknowledgement",
                     store_text(device::reg::kHspAcknowledge, value)};
  }
  return std::nullopt;
}

HspAnswer HostProgram::take_mark(std::uint32_t mark, std::vector<std::string>* notes) {
  HspAnswer answer;
  if (mark != 1) {
    answer.taken = false;
    answer.violation = Violation{"the session start mark 1 while the application runs", fmt::format("mark {}", mark)};
    return answer;
  }
  session_ = Session::Starting;
  call_.reset();
  if (notes) notes->push_back("host session start requested");
  return answer;
}

HspAnswer HostProgram::take_acknowledgement(const HostMemory& memory, std::vector<std::string>* notes) {
  HspAnswer answer;
  switch (session_) {
    case Session::Closed:
    case Session::StartWritten: answer.taken = false; return answer;
    case Session::Starting:
      if (exchange_) answer.violation = check_pages(memory);
      if (!answer.violation) {
        session_ = Session::Open;
        if (notes) notes->push_back("host session started");
      }
      break;
    case Session::Open:
      if (exchange_) answer.violation = run_phase(memory, notes);
      break;
  }
  answer.taken = !answer.violation;
  return answer;
}

std::optional<Violation> HostProgram::check_pages(const HostMemory& memory) const {
  // The first page of an index counts; the indices come from the package.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sizes;
  sizes.reserve(exchange_->pages.size());
  for (const package::HostPage& page : exchange_->pages) sizes.emplace_back(page.index, page.size);
  const SortedMap<std::uint32_t, std::uint64_t> page_sizes(std::move(sizes));
  for (const std::uint32_t index : exchange_->attach_order) {
    const std::uint64_t* found = page_sizes.find(index);
    const std::uint64_t size = found == nullptr ? 0 : *found;
    const std::optional<std::uint32_t> attached = memory.size(index);
    if (attached == size) continue;
    return Violation{fmt::format("host page {} of {} bytes attached at the startup acknowledgement", index, size),
                     attached ? fmt::format("host page {} attached with {} bytes", index, *attached)
                              : fmt::format("host page {} not attached", index)};
  }
  return std::nullopt;
}

std::optional<Violation> HostProgram::begin_call(const HostMemory& memory) {
  const std::uint32_t page = exchange_->command_page;
  const std::uint64_t offset = exchange_->command_offset;
  const std::uint8_t* word = memory.bytes(page, offset, 4);
  if (word == nullptr) {
    return Violation{fmt::format("host page {} attached with the command word at {:#x}", page, offset),
                     page_state(memory, page)};
  }
  const std::uint32_t command = load_le32(word);
  // A call without phases never owns an acknowledgement, whatever its command.
  const auto& calls = exchange_->calls;
  const auto found = std::find_if(calls.begin(), calls.end(),
                                  [&](const package::HostCall& c) { return c.command == command && c.phases > 0; });
  if (found == calls.end()) {
    std::vector<std::string> known;
    for (const package::HostCall& c : calls) {
      if (c.phases > 0) known.push_back(fmt::format("{:#x}", c.command));
    }
    return Violation{fmt::format("the command word of a host call ({})", fmt::join(known, ", ")),
                     fmt::format("command word {:#x}", command)};
  }
  const auto index = static_cast<std::size_t>(found - calls.begin());
  if (calls_[index].input_bytes > kLargestInputImage) {
    return Violation{fmt::format("host call {} with an input of at most {} bytes", found->name, kLargestInputImage),
                     fmt::format("an input of {} bytes", calls_[index].input_bytes)};
  }
  call_ = index;
  phase_ = 0;
  outputs_written_ = 0;
  input_.assign(calls_[index].input_bytes, 0);
  input_pieces_ = last_pieces(found->inputs, Landing::Image);
  return std::nullopt;
}

std::optional<Violation> HostProgram::run_phase(const HostMemory& memory, std::vector<std::string>* notes) {
  if (!call_) {
    if (auto violation = begin_call(memory)) return violation;
  }
  const package::HostCall& call = exchange_->calls[*call_];
  const std::uint32_t phase = phase_;
  const bool last = phase + 1 == call.phases;
  if (notes) notes->push_back(fmt::format("host call {} phase {}/{}", call.name, phase, call.phases));

  std::optional<Violation> violation;
  if (!calls_[*call_].streamed) {
    if (phase == 0) violation = read_inputs(memory, 0, call.inputs.size());
    if (!violation && last) violation = write_outputs(memory, call.outputs.size());
  } else {
    // Input batch b is in the pages when phase 2b comes; the host takes
    // output batch j from them at phase 2(inputs + j + 1), so it is written
    // when the odd phase before that is taken; the last phase leaves every
    // output slice not yet written in the pages.
    const std::size_t input_batches = call.input_batch_ends.size();
    if (phase % 2 == 0 && phase / 2 < input_batches) {
      const auto [first, end] = batch_range(call.input_batch_ends, phase / 2);
      violation = read_inputs(memory, first, end);
    } else if (phase % 2 == 1 && phase / 2 >= input_batches &&
               phase / 2 - input_batches < call.output_batch_ends.size()) {
      violation = write_outputs(memory, batch_range(call.output_batch_ends, phase / 2 - input_batches).second);
    }
    if (!violation && last) violation = write_outputs(memory, call.outputs.size());
  }
  if (violation) {
    violation->came = fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, violation->came);
    return violation;
  }
  if (last) {
    call_.reset();
  } else {
    ++phase_;
  }
  return std::nullopt;
}

std::optional<Violation> HostProgram::read_inputs(const HostMemory& memory, std::size_t first, std::size_t end) {
  const package::HostCall& call = exchange_->calls[*call_];
  // Batch ends of a validated package never pass the slices; others may.
  end = std::min(end, call.inputs.size());
  auto piece =
      std::partition_point(input_pieces_.begin(), input_pieces_.end(), [&](const Piece& p) { return p.slice < first; });
  for (std::size_t s = first; s < end; ++s) {
    const package::HostSlice& slice = call.inputs[s];
    const std::uint8_t* bytes = memory.bytes(slice.page, slice.page_offset, slice.size);
    if (bytes == nullptr) {
      return Violation{fmt::format("input slice {} inside attached host page {}", s, slice.page),
                       page_state(memory, slice.page)};
    }
    for (; piece != input_pieces_.end() && piece->slice == s; ++piece) {
      std::memcpy(input_.data() + slice.file_offset + piece->offset, bytes + piece->offset, piece->length);
    }
  }
  return std::nullopt;
}

std::optional<Violation> HostProgram::write_outputs(const HostMemory& memory, std::size_t end) {
  const package::HostCall& call = exchange_->calls[*call_];
  const std::uint64_t n = input_.size();
  end = std::min(end, call.outputs.size());
  if (outputs_written_ >= end) return std::nullopt;
  // The slices written now land in the pages together: only what the last
  // of them to cover a byte writes there is written.
  const auto batch = std::span(call.outputs).subspan(outputs_written_, end - outputs_written_);
  for (std::size_t s = outputs_written_; s < end; ++s) {
    const package::HostSlice& slice = call.outputs[s];
    if (memory.bytes(slice.page, slice.page_offset, slice.size) == nullptr) {
      outputs_written_ = s;
      return Violation{fmt::format("output slice {} inside attached host page {}", s, slice.page),
                       page_state(memory, slice.page)};
    }
  }
  for (const Piece& piece : last_pieces(batch, Landing::Pages)) {
    const package::HostSlice& whole = batch[piece.slice];
    // The piece as a slice of its own: its image offsets and its bytes.
    package::HostSlice slice = whole;
    slice.page_offset += piece.offset;
    slice.file_offset += piece.offset;
    slice.size = piece.length;
    std::uint8_t* bytes = memory.bytes(slice.page, slice.page_offset, slice.size);
    // Output byte k is input byte k mod n plus one, or k itself without input.
    if (n == 0) {
      for (std::uint64_t i = 0; i < slice.size; ++i) bytes[i] = static_cast<std::uint8_t>(slice.file_offset + i);
    } else {
      std::uint64_t at = slice.file_offset % n;
      for (std::uint64_t i = 0; i < slice.size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(input_[at] + 1);
        if (++at == n) at = 0;
      }
    }
    put_counters(slice, bytes);
  }
  outputs_written_ = end;
  return std::nullopt;
}

void HostProgram::put_counters(const package::HostSlice& slice, std::uint8_t* bytes) const {
  if (slice.size == 0 || slice.file_offset > UINT64_MAX - slice.size) return;
  const std::uint64_t begin = slice.file_offset;
  const std::uint64_t end = slice.file_offset + slice.size;
  // The first counter slice that ends after `begin`; they do not overlap, so
  // their ends are in order too.
  auto counters = std::partition_point(counters_.begin(), counters_.end(),
                                       [&](const CounterSlice& c) { return c.offset + c.bytes.size() <= begin; });
  for (; counters != counters_.end() && counters->offset < end; ++counters) {
    const std::uint64_t from = std::max(begin, counters->offset);
    const std::uint64_t to = std::min(end, counters->offset + counters->bytes.size());
    std::memcpy(bytes + (from - begin), counters->bytes.data() + (from - counters->offset), to - from);
  }
}

}  // namespace zuv::sim
