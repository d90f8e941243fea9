// The host exchange session: page layout, attachment, the startup handshake
// and the calls, streamed or not.
//
// The device touches the arena only between an acknowledgement and its
// clearing of the acknowledge register, so the host writes inputs and the
// command word, places a full fence, and only then writes an HSP register;
// it reads outputs only after a wait saw the register cleared, behind a fence.
// Slices are trusted to lie inside their pages (package validation sees to
// that); a slice that does not still fails instead of touching memory
// outside the arena.
#include "driver/host_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>

#include "common/log.hpp"
#include "driver/driver_error.hpp"
#include "driver/host_faults.hpp"
#include "driver/loader.hpp"

namespace zuv::driver {
namespace {

constexpr std::string_view kTarget = "zuv_driver";
constexpr std::chrono::seconds kAcknowledgeTimeout{10};
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

void full_fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// Where a slice's bytes are in the arena.
std::uint64_t slice_start(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                          const package::HostSlice& slice, std::string_view missing) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) throw DriverError::invalid(std::string(missing));
  if (slice.page_offset > page->second.size || slice.size > page->second.size - slice.page_offset ||
      page->second.offset + page->second.size > storage.size()) {
    throw DriverError::invalid(fmt::format("host slice outside page {}", slice.page));
  }
  return page->second.offset + slice.page_offset;
}

// Where a slice's bytes are in its image, checked against the image.
std::uint64_t image_start(std::size_t image_size, const package::HostSlice& slice) {
  if (slice.file_offset > image_size || slice.size > image_size - slice.file_offset) {
    throw DriverError::invalid("host slice outside its call's bytes");
  }
  return slice.file_offset;
}

// The machine's memory in bytes; 0 when the system does not say.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
}

// The output image is as long as the package says; one that cannot be had
// is an error of the call, not of the program. One larger than the machine's
// memory is refused before any allocation is tried.
std::vector<std::uint8_t> zeroed_image(const std::vector<package::HostSlice>& slices) {
  const std::uint64_t size = host_image_bytes(slices);
  try {
    const std::uint64_t memory = physical_memory();
    if (size > std::numeric_limits<std::size_t>::max() || (memory != 0 && size > memory)) throw std::bad_alloc();
    return std::vector<std::uint8_t>(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    throw DriverError::invalid(fmt::format("host output image of {} bytes does not fit in memory", size));
  } catch (const std::length_error&) {
    throw DriverError::invalid(fmt::format("host output image of {} bytes does not fit in memory", size));
  }
}

std::uint64_t system_page_size() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

}  // namespace

std::uint64_t host_image_bytes(const std::vector<package::HostSlice>& slices) {
  std::uint64_t end = 0;
  for (const package::HostSlice& slice : slices) end = std::max(end, saturating_add(slice.file_offset, slice.size));
  return end;
}

std::vector<SlicePiece> last_writer_pieces(std::span<const package::HostSlice> slices, SliceTarget target) {
  // From the last slice back: what the slices after it cover, as disjoint
  // ranges by (page, start) to end; a slice keeps what falls outside them,
  // and the ranges it meets merge with it into one. Each range is made
  // once and merged away once, so the pieces number O(n).
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> covered;
  std::vector<SlicePiece> pieces;
  for (std::size_t i = slices.size(); i-- > 0;) {
    const package::HostSlice& slice = slices[i];
    if (slice.size == 0) continue;
    const std::uint32_t space = target == SliceTarget::Page ? slice.page : 0;
    const std::uint64_t start = target == SliceTarget::Page ? slice.page_offset : slice.file_offset;
    const std::uint64_t end = saturating_add(start, slice.size);
    auto range = covered.lower_bound({space, start});
    if (range != covered.begin()) {
      const auto before = std::prev(range);
      if (before->first.first == space && before->second > start) range = before;
    }
    const std::size_t first_piece = pieces.size();
    std::uint64_t cursor = start;
    std::uint64_t merged_start = start;
    std::uint64_t merged_end = end;
    while (range != covered.end() && range->first.first == space && range->first.second < end) {
      if (range->first.second > cursor) pieces.push_back({i, cursor - start, range->first.second - cursor});
      cursor = std::max(cursor, range->second);
      merged_start = std::min(merged_start, range->first.second);
      merged_end = std::max(merged_end, range->second);
      range = covered.erase(range);
    }
    if (cursor < end) pieces.push_back({i, cursor - start, end - cursor});
    covered.emplace(std::pair{space, merged_start}, merged_end);
    // Backwards here, so that the whole list turned around is in order.
    std::reverse(pieces.begin() + static_cast<std::ptrdiff_t>(first_piece), pieces.end());
  }
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

StreamedOutput start_output(const package::HostCall& call) {
  return {zeroed_image(call.outputs), 0, last_writer_pieces(call.outputs, SliceTarget::Image), 0};
}

void copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages, const package::HostSlice& slice,
                      std::span<const std::uint8_t> input) {
  const std::uint64_t to = slice_start(storage, pages, slice, "missing input page");
  const std::uint64_t from = image_start(input.size(), slice);
  if (slice.size != 0) std::memcpy(storage.data() + to, input.data() + from, slice.size);
}

void copy_input_slices(std::span<std::uint8_t> storage, const HostPageMap& pages,
                       std::span<const package::HostSlice> slices, std::span<const std::uint8_t> input) {
  // Every slice is checked, then only what the page keeps is copied.
  for (const package::HostSlice& slice : slices) {
    slice_start(storage, pages, slice, "missing input page");
    image_start(input.size(), slice);
  }
  for (const SlicePiece& piece : last_writer_pieces(slices, SliceTarget::Page)) {
    const package::HostSlice& slice = slices[piece.slice];
    const std::uint64_t to = slice_start(storage, pages, slice, "missing input page") + piece.offset;
    std::memcpy(storage.data() + to, input.data() + slice.file_offset + piece.offset, piece.length);
  }
}

void copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const package::HostCall& call,
                std::span<const std::uint8_t> input) {
  const std::uint64_t required = host_image_bytes(call.inputs);
  if (input.size() != required) throw DriverError::invalid(fmt::format("{} expects {} bytes", call.name, required));
  copy_input_slices(storage, pages, call.inputs, input);
}

void capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                          const package::HostSlice& slice, StreamedOutput& output) {
  full_fence();
  const std::uint64_t from = slice_start(storage, pages, slice, "missing output page");
  const std::uint64_t to = image_start(output.bytes.size(), slice);
  for (; output.next_piece < output.pieces.size() && output.pieces[output.next_piece].slice == output.captured;
       ++output.next_piece) {
    const SlicePiece& piece = output.pieces[output.next_piece];
    std::memcpy(output.bytes.data() + to + piece.offset, storage.data() + from + piece.offset, piece.length);
  }
  ++output.captured;
}

std::vector<std::uint8_t> copy_output(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                      const package::HostCall& call) {
  StreamedOutput output = start_output(call);
  for (const package::HostSlice& slice : call.outputs) capture_output_slice(storage, pages, slice, output);
  return std::move(output.bytes);
}

void poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages, const package::HostCall& call) {
  for (const package::HostSlice& slice : call.outputs) {
    const std::uint64_t at = slice_start(storage, pages, slice, "missing output page");
    std::memset(storage.data() + at, kOutputPoison, slice.size);
  }
}

std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(const std::vector<std::uint32_t>& ends) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(ends.size());
  std::size_t start = 0;
  for (const std::uint32_t end : ends) {
    ranges.emplace_back(start, end);
    start = end;
  }
  return ranges;
}

bool host_call_reuses_storage(const package::HostCall& call) {
  // Two slices overlap when they share a page and each starts below the
  // other's end. Sorted by (page, start, end), a slice overlaps an earlier
  // one exactly when it starts below the furthest end seen so far in its
  // page (an empty slice sorts before the others that start where it does),
  // so any number of slices costs one sort.
  struct Range {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
    auto key() const { return std::tie(page, start, end); }
  };
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const package::HostSlice& slice : *slices) {
      ranges.push_back({slice.page, slice.page_offset, saturating_add(slice.page_offset, slice.size)});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.key() < b.key(); });
  std::uint64_t furthest = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i == 0 || ranges[i].page != ranges[i - 1].page) furthest = 0;
    if (ranges[i].start < furthest) return true;
    furthest = std::max(furthest, ranges[i].end);
  }
  return false;
}

std::pair<HostPageMap, std::uint64_t> layout_host_pages(const std::vector<package::HostPage>& pages,
                                                        std::uint64_t page_size) {
  if (page_size == 0 || (page_size & (page_size - 1)) != 0) throw DriverError::invalid("invalid host page size");
  HostPageMap layout;
  std::uint64_t end = 0;
  for (const package::HostPage& page : pages) {
    if (end > kMaxU64 - (page_size - 1)) throw DriverError::invalid("host page arena is too large");
    const std::uint64_t offset = (end + page_size - 1) & ~(page_size - 1);
    if (page.size > kMaxU64 - offset) throw DriverError::invalid("host page arena is too large");
    layout[page.index] = HostPageRange{offset, page.size};
    end = offset + page.size;
  }
  return {std::move(layout), std::max<std::uint64_t>(end, 1)};
}

namespace {

// The most the alignment gaps between pages may add to the arena. A real
// exchange has a few pages; a table of many tiny ones would otherwise take
// a system page each.
constexpr std::uint64_t kMaxArenaGapBytes = std::uint64_t{64} << 20;

// The arena, once what it will hold has been checked: memory is taken only
// for a layout the session can use. A page to be attached must be one the
// driver takes (as attach_buffer would say, but before anything is mapped),
// the arena must fit in the machine's memory, and the gaps between pages
// may not add more than kMaxArenaGapBytes.
HostBuffer make_arena(const package::HostExchange& protocol, const HostPageMap& layout, std::uint64_t size) {
  for (const std::uint32_t index : protocol.attach_order) {
    const auto page = layout.find(index);
    if (page != layout.end() && page->second.size > 0xFFFFFFFF) throw DriverError::invalid("host buffer too large");
  }
  std::uint64_t page_bytes = 0;
  for (const package::HostPage& page : protocol.pages) page_bytes = saturating_add(page_bytes, page.size);
  const std::uint64_t memory = physical_memory();
  if (size > std::numeric_limits<std::size_t>::max() || (memory != 0 && size > memory) ||
      size - std::min(size, page_bytes) > kMaxArenaGapBytes) {
    throw DriverError::invalid("host page arena is too large");
  }
  return HostBuffer(static_cast<std::size_t>(size));
}

}  // namespace

HostSession::HostSession(Device& device, package::HostExchange protocol, std::optional<std::uint64_t> page_size)
    : HostSession(device, std::move(protocol),
                  layout_host_pages(protocol.pages, page_size.value_or(system_page_size()))) {}

HostSession::HostSession(Device& device, package::HostExchange&& protocol, std::pair<HostPageMap, std::uint64_t> layout)
    : protocol_(std::move(protocol)),
      device_(&device),
      pages_(std::move(layout.first)),
      storage_(make_arena(protocol_, pages_, layout.second)) {}

HostSession::~HostSession() {
  detach_attached();
}

void HostSession::detach_attached() noexcept {
  while (!attached_pages_.empty()) {
    device_->detach_buffer(attached_pages_.back());
    attached_pages_.pop_back();
  }
}

void HostSession::start() {
  log::info(kTarget, "starting host exchange session", {{"startup_mark", protocol_.startup_mark}});
  device_->write_config(loader::kHostAccessRegister, loader::kHostAccessValue);
  delay_host_write();
  device_->set_mark(1);
  device_->wait_mark(reg::kHspAcknowledge, 0, kAcknowledgeTimeout);
  attach();
  acknowledge_device();
  device_->wait_mark(reg::kHspAcknowledge, 0, kAcknowledgeTimeout);
  log::info(kTarget, "host exchange session started");
}

void HostSession::attach() {
  log::info(kTarget, "attaching host exchange pages", {{"pages", protocol_.attach_order.size()}});
  // Skipped, buffers the device still holds (the loader's, an earlier session's) stay attached.
  if (!host_fault(HostFault::NoDetachAll)) device_->detach_all_buffers();
  try {
    for (const std::uint32_t index : protocol_.attach_order) {
      const auto page = pages_.find(index);
      if (page == pages_.end()) throw DriverError::invalid(fmt::format("missing host page {}", index));
      device_->write_config(loader::kHostAccessRegister, loader::kHostAccessValue);
      device_->attach_buffer(index, storage_.bytes().data() + page->second.offset, page->second.size);
      attached_pages_.push_back(index);
    }
  } catch (...) {
    detach_attached();
    throw;
  }
}

const package::HostCall* HostSession::find_call(std::string_view name) const {
  const auto found = std::find_if(protocol_.calls.begin(), protocol_.calls.end(),
                                  [&](const package::HostCall& call) { return call.name == name; });
  return found == protocol_.calls.end() ? nullptr : &*found;
}

const package::HostCall& HostSession::call_named(std::string_view name) const {
  const package::HostCall* call = find_call(name);
  if (call == nullptr) throw DriverError::invalid(fmt::format("unknown host call {}", name));
  return *call;
}

void HostSession::check_attached() const {
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    throw DriverError::invalid("host session not attached");
  }
}

std::vector<std::uint8_t> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  check_attached();
  // A failed call leaves no partial streamed output for the next one.
  struct ClearOnFailure {
    std::optional<StreamedOutput>& output;
    int uncaught = std::uncaught_exceptions();
    ~ClearOnFailure() {
      if (std::uncaught_exceptions() > uncaught) output.reset();
    }
  } clear{streamed_output_};
  const package::HostCall* call = find_call(name);
  if (call != nullptr && host_call_reuses_storage(*call)) {
    const package::HostCall streamed = invoke_streaming_deferred(name, input);
    return collect(streamed);
  }
  return drive(prepare(name, input));
}

package::HostCall HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  package::HostCall call = call_named(name);
  copy_input(storage_.bytes_mut(), pages_, call, input);
  poison_output(storage_.bytes_mut(), pages_, call);
  write_command(call);
  return call;
}

std::vector<std::uint8_t> HostSession::drive(const package::HostCall& call) {
  drive_handshake(call);
  std::vector<std::uint8_t> output = collect(call);
  log::info(kTarget, "host exchange call completed", {{"call", call.name}, {"output_bytes", output.size()}});
  return output;
}

void HostSession::write_command(const package::HostCall& call) {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) throw DriverError::invalid("missing command page");
  const std::uint64_t offset = page->second.offset + protocol_.command_offset;
  if (protocol_.command_offset > page->second.size || page->second.size - protocol_.command_offset < 4) {
    throw DriverError::invalid("command word outside the command page");
  }
  std::uint8_t* word = storage_.bytes_mut().data() + offset;
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  full_fence();
}

void HostSession::wait_acknowledged(const std::function<void()>& poll) {
  device_->wait_mark_with(reg::kHspAcknowledge, 0, kAcknowledgeTimeout, poll);
}

void HostSession::drive_handshake(const package::HostCall& call) {
  log::info(kTarget, "invoking host exchange call",
            {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    // Skipped, the phase may acknowledge while the device still holds an acknowledgement.
    if (!host_fault(HostFault::PhaseSkipsWait)) wait_acknowledged({});
    acknowledge_device();
    try {
      wait_acknowledged({});
    } catch (const DriverError& error) {
      throw DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, error.message()));
    }
  }
}

std::vector<std::uint8_t> HostSession::collect(const package::HostCall& call) {
  std::optional<StreamedOutput> streamed = std::exchange(streamed_output_, std::nullopt);
  if (!streamed) {
    full_fence();
    return copy_output(storage_.bytes(), pages_, call);
  }
  for (std::size_t i = streamed->captured; i < call.outputs.size(); ++i) {
    capture_output_slice(storage_.bytes(), pages_, call.outputs[i], *streamed);
  }
  return std::move(streamed->bytes);
}

package::HostCall HostSession::invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input) {
  return invoke_streaming_deferred_with_poll(name, input, [] {});
}

package::HostCall HostSession::invoke_streaming_deferred_with_poll(std::string_view name,
                                                                   std::span<const std::uint8_t> input,
                                                                   const std::function<void()>& poll) {
  check_attached();
  package::HostCall call = call_named(name);
  const std::uint64_t required = host_image_bytes(call.inputs);
  if (input.size() != required) throw DriverError::invalid(fmt::format("{} expects {} bytes", call.name, required));
  streamed_output_ = start_output(call);
  write_command(call);
  log::info(kTarget, "invoking streaming host exchange call",
            {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});

  const auto input_batches = host_batch_ranges(call.input_batch_ends);
  const auto output_batches = host_batch_ranges(call.output_batch_ends);
  const std::span<std::uint8_t> storage = storage_.bytes_mut();
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    // Skipped, the phase may move a batch while the device still works on the pages.
    if (!host_fault(HostFault::PhaseSkipsWait)) wait_acknowledged(poll);
    if (phase % 2 == 0) {
      const std::size_t batch = phase / 2;
      if (batch < input_batches.size()) {
        const auto [first, end] = input_batches[batch];
        if (first > end || end > call.inputs.size()) throw DriverError::invalid("input batch past its call's slices");
        copy_input_slices(storage, pages_, std::span(call.inputs).subspan(first, end - first), input);
      } else if (batch > input_batches.size() && batch - input_batches.size() - 1 < output_batches.size()) {
        // Phases past the last output batch have nothing left to capture.
        const auto& range = output_batches[batch - input_batches.size() - 1];
        for (std::size_t s = range.first; s < range.second; ++s) {
          capture_output_slice(storage, pages_, call.outputs.at(s), *streamed_output_);
        }
      }
      full_fence();
    }
    acknowledge_device();
    try {
      wait_acknowledged(poll);
    } catch (const DriverError& error) {
      throw DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, error.message()));
    }
  }
  return call;
}

void HostSession::acknowledge_device() {
  delay_host_write();
  std::uint32_t acknowledgement = 1;
  // The device takes 1 as the acknowledgement; 2 is not one.
  if (host_fault(HostFault::AcknowledgeTwo)) acknowledgement = 2;
  device_->write_sync_mark(reg::kHspAcknowledge, acknowledgement);
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  const auto max_micros = static_cast<std::uint64_t>(std::max<std::int64_t>(write_jitter_->max_delay.count(), 0));
  std::uniform_int_distribution<std::uint64_t> draw(0, max_micros);
  const std::uint64_t delay = draw(write_jitter_->rng);
  log::trace(kTarget, "delaying host synchronization write", {{"delay_micros", delay}});
  device_->clock().sleep(std::chrono::microseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(delay, std::numeric_limits<std::int64_t>::max()))));
}

}  // namespace zuv::driver
