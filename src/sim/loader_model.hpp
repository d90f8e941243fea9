// The device's side of loading an application: the hardware autoloader
// collecting the secondary bootloader and installing it on the tiles, then
// the bootloader taking the tiles' images batch by batch from the transport
// buffer (host buffer 0), the execute sentinel and the application's initial
// synchronization. simulated_device.hpp describes the protocol as the host
// sees it; this is the model behind it.
//
// Tile memory is kept as a byte count and a digest per tile
// (memory_digest.hpp), never as bytes: a load of 2048 tiles writes a
// gibibyte of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sim/model_support.hpp"

namespace zuv::sim {

// What the bootloader wrote into one tile's memory, from 0x4C010 on: the
// number of bytes and their MemoryDigest.
struct TileMemory {
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;

  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

// What the device's registers say of the host's setting when a batch is
// handed over.
struct HostSetting {
  std::uint16_t loader_buffers = 0;  // bit i: exchange buffer i at the loader control
  std::uint32_t ccsr = 0;
  std::uint32_t host_access = 0;  // register 0x3044
};

// What a correct load leaves in each tile, by tile (expected_tiles.hpp).
using ExpectedTiles = std::vector<std::pair<std::uint32_t, TileMemory>>;

class LoaderModel {
 public:
  struct Faults {
    bool sentinel_reply = false;  // the execute sentinel is answered with 0xE, which stays
    bool loader_mark = false;     // after the last batch the mark register goes to 2 and stays
  };

  // With `expected` tiles, the load must leave exactly them in the tiles by
  // the execute sentinel; without, only the frames' layout is checked.
  explicit LoaderModel(Faults faults, std::shared_ptr<const ExpectedTiles> expected = nullptr)
      : faults_(faults), expected_(std::move(expected)) {}

  // A write to the autoloader's control, descriptor or data register while
  // no job runs. Control 0 begins a bootloader afresh at any point.
  std::optional<Violation> store(std::uint32_t offset, std::uint32_t value);
  // A read of the control register, which drains the data FIFO.
  void control_read() { fifo_words_ = 0; }
  // The job the last control write started has finished. `notes` (null
  // without a transcript) receives lines for the transcript.
  void job_finished(std::vector<std::string>* notes);

  // The host wrote a mark while the application does not run yet. A batch
  // is checked now, as the bootloader may read the transport buffer as soon
  // as its mark is written; what it found must still be there when the mark
  // is taken.
  std::optional<Violation> mark_written(std::uint32_t mark, const HostMemory& memory, const HostSetting& setting);
  // How often the host must have read the mark register at 0 since the
  // device took the last mark before it writes the next: once after a batch
  // (its wait), twice before the execute sentinel (the batch's wait, then
  // one more once the sentinel is in the buffer).
  std::uint32_t zero_reads_before_next_mark() const { return stage_ == Stage::Sentinel ? 2 : 1; }
  // The mark the device is about to take, while the application does not
  // run yet. Before any bootloader was begun marks are simply taken.
  HspAnswer take_mark(std::uint32_t mark, const HostMemory& memory, std::vector<std::string>* notes);
  // What the load did, for the device's report at close when nothing else
  // showed it: empty when the load ran to the application, or never began.
  std::optional<std::string> unfinished() const;

  // The tiles the bootloader was installed on; 0 before that.
  std::uint32_t installed_tiles() const { return installed_tiles_; }
  bool application_running() const { return stage_ == Stage::Running; }
  // The application's initial synchronization mark, once taken.
  std::optional<std::uint32_t> initial_sync() const { return initial_sync_; }
  // What the current load wrote into a tile; nullopt for a tile it did not.
  std::optional<TileMemory> tile_memory(std::uint32_t tile) const;

 private:
  enum class Stage {
    Idle,         // nothing begun: jobs run bare, marks are taken
    Collecting,   // control 0 written: bootloader words, then the descriptor
    Described,    // the copy job next
    Copying,      // copy job running
    Copied,       // the placement descriptor next
    Placed,       // the install job next
    Installing,   // install job running
    Batches,      // installed, taking tile batches
    Sentinel,     // every batch taken, the execute sentinel next
    InitialSync,  // executing, the application's first mark next
    Running,      // the application runs
    Halted,       // the bootloader stopped answering (injected faults)
  };

  // A batch that passed its checks when its mark was written: its table,
  // frames and the zeros after them. What the tiles receive is read when
  // the mark is taken, as the bootloader reads it then; the batch must
  // still be framed as it was (the same tiles, frames and end).
  struct Batch {
    struct Loaded {
      std::uint32_t tile;
      TileMemory memory;
      friend bool operator==(const Loaded&, const Loaded&) = default;
    };
    std::vector<Loaded> tiles;
    std::uint64_t end = 0;  // of its frames in the transport buffer
    friend bool operator==(const Batch&, const Batch&) = default;
  };

  std::string expected_next() const;
  std::uint32_t bootloader_bytes() const { return static_cast<std::uint32_t>(words_ * 4); }
  std::optional<Violation> check_batch(const HostMemory& memory, const HostSetting& setting);
  // The batch in the transport buffer, or what is wrong with it; with
  // Payload::Digested, the digest of what each tile receives.
  enum class Payload { Skipped, Digested };
  std::variant<Batch, Violation> read_batch(const HostMemory& memory, Payload payload) const;
  std::optional<Violation> check_sentinel(const HostMemory& memory) const;
  std::optional<Violation> check_tiles() const;

  Faults faults_;
  std::shared_ptr<const ExpectedTiles> expected_;
  std::optional<Batch> batch_;  // checked, not yet taken
  Stage stage_ = Stage::Idle;
  std::size_t words_ = 0;  // bootloader words collected
  std::uint32_t fifo_words_ = 0;
  std::uint32_t tiles_to_install_ = 0;
  std::uint32_t installed_tiles_ = 0;
  std::uint32_t batches_taken_ = 0;
  std::optional<std::uint32_t> initial_sync_;
  std::map<std::uint32_t, TileMemory> tiles_;  // of the current load
};

}  // namespace zuv::sim
