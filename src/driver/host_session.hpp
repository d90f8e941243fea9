// The host exchange session: the host calls of a loaded application.
//
// The application's host exchange names host pages (pinned memory the device
// reads and writes), the order in which they are attached, one command word
// and the calls. The session lays every page out in one host buffer (the page
// arena), attaches the pages, does the startup handshake, and for each call
// copies its input into the pages, writes the command word, drives one HSP
// handshake per phase and copies the output out. A call whose slices share
// storage is streamed batch by batch while its phases run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/device.hpp"
#include "driver/host_buffer.hpp"
#include "package/application.hpp"

namespace zuv::driver {

inline constexpr std::uint8_t kOutputPoison = 0xA5;

struct HostPageRange {
  std::uint64_t offset = 0;  // from the arena's start
  std::uint64_t size = 0;
};

using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// A random delay before every HSP write of the host, to shake out races with
// the device. No session of this program uses it by default.
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::microseconds max_delay{0};
};

// A part of one slice of a list that no later slice of the list writes
// over: `length` bytes from `offset` into slice number `slice`.
struct SlicePiece {
  std::size_t slice = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Where a slice's bytes are written: into its call's image (at its file
// offset) or into its page (at its page offset).
enum class SliceTarget { Image, Page };

// The pieces of the slices that no later one covers at the target, ordered
// by slice and by offset: copying only these gives what copying every slice
// in order gives, the later slice winning, with each target byte copied
// once. O(n log n) in the slices, however much they overlap.
std::vector<SlicePiece> last_writer_pieces(std::span<const package::HostSlice> slices, SliceTarget target);

// An output image being captured slice by slice, each slice copying only
// its pieces of the call's outputs (last_writer_pieces into the image).
struct StreamedOutput {
  std::vector<std::uint8_t> bytes;
  std::size_t captured = 0;  // output slices already taken
  std::vector<SlicePiece> pieces;
  std::size_t next_piece = 0;  // the first piece of the next slice
};

// The zeroed output image of the call and its pieces. Throws DriverError
// Invalid when the image does not fit in memory.
StreamedOutput start_output(const package::HostCall& call);

// The length of a call's input or output image: the largest slice end
// (saturating at 2^64 - 1), 0 without slices.
std::uint64_t host_image_bytes(const std::vector<package::HostSlice>& slices);

// The slice helpers of a call. `storage` is the page arena, `pages` its
// layout. A slice whose page is not in the layout is Invalid "missing input
// page" or "missing output page".
void copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const package::HostCall& call,
                std::span<const std::uint8_t> input);
std::vector<std::uint8_t> copy_output(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                                      const package::HostCall& call);
void poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages, const package::HostCall& call);
void copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages, const package::HostSlice& slice,
                      std::span<const std::uint8_t> input);
// The slices, as copy_input_slice each in order would leave the pages.
void copy_input_slices(std::span<std::uint8_t> storage, const HostPageMap& pages,
                       std::span<const package::HostSlice> slices, std::span<const std::uint8_t> input);
void capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                          const package::HostSlice& slice, StreamedOutput& output);
// Cumulative ends e0, e1, … as the ranges [0, e0), [e0, e1), …
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(const std::vector<std::uint32_t>& ends);
// Whether a slice of the call (inputs, then outputs) overlaps an earlier one
// in the same page: such a call must be streamed.
bool host_call_reuses_storage(const package::HostCall& call);

// The arena layout of the pages, each at the first multiple of `page_size`
// after the previous one. Returns the layout and the arena length (at least
// 1). Throws DriverError Invalid "invalid host page size" or "host page arena
// is too large".
std::pair<HostPageMap, std::uint64_t> layout_host_pages(const std::vector<package::HostPage>& pages,
                                                        std::uint64_t page_size);

class HostSession {
 public:
  // Lays the pages out and creates the arena; nothing is attached yet.
  // `page_size` is the system's page size unless a test picks one.
  HostSession(Device& device, package::HostExchange protocol, std::optional<std::uint64_t> page_size = {});
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches every attached page, last attached first, then frees the arena.
  ~HostSession();

  // The startup handshake, which attaches the pages.
  void start();
  void attach();

  // Runs the first call of that name and returns its output image.
  std::vector<std::uint8_t> invoke(std::string_view name, std::span<const std::uint8_t> input);

  // The steps of a call that is not streamed.
  package::HostCall prepare(std::string_view name, std::span<const std::uint8_t> input);
  std::vector<std::uint8_t> drive(const package::HostCall& call);
  void drive_handshake(const package::HostCall& call);
  std::vector<std::uint8_t> collect(const package::HostCall& call);
  void write_command(const package::HostCall& call);

  // A streamed call up to its last phase; collect then takes its output.
  // `poll` runs between the reads of every HSP wait.
  package::HostCall invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input);
  package::HostCall invoke_streaming_deferred_with_poll(std::string_view name, std::span<const std::uint8_t> input,
                                                        const std::function<void()>& poll);

  void acknowledge_device();
  void delay_host_write();

  // The first call of that name, if any.
  const package::HostCall* find_call(std::string_view name) const;

  const HostPageMap& pages() const { return pages_; }
  const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
  std::span<const std::uint8_t> storage() const { return storage_.bytes(); }
  void set_write_jitter(std::optional<HostWriteJitter> jitter) { write_jitter_ = std::move(jitter); }

 private:
  HostSession(Device& device, package::HostExchange&& protocol, std::pair<HostPageMap, std::uint64_t> layout);
  void detach_attached() noexcept;
  const package::HostCall& call_named(std::string_view name) const;
  void wait_acknowledged(const std::function<void()>& poll);
  void check_attached() const;

  package::HostExchange protocol_;
  Device* device_;
  HostPageMap pages_;
  HostBuffer storage_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
};

}  // namespace zuv::driver
