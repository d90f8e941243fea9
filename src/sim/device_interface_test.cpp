// The simulated device and the host library each have their own idea of what
// crosses the driver and of the slice rules; here they are held against each
// other, so that a change to one without the other shows.
#include "sim/device_interface.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>

#include "driver/frames.hpp"
#include "driver/host_buffer.hpp"
#include "driver/host_session.hpp"
#include "driver/loader.hpp"
#include "driver/node.hpp"
#include "sim/host_layout.hpp"

namespace zuv::sim {
namespace {

TEST(DeviceInterface, AgreesWithTheHostLibrary) {
  // Each row pairs the device's number with the host's. A new request needs a row here, since
  // nothing else in this test compares it.
  const std::pair<unsigned long, unsigned long> requests[] = {
      {device::request::kAttachZuv, driver::request::kAttachZuv},
      {device::request::kSetZuvId, driver::request::kSetZuvId},
      {device::request::kAttachHostBuffer, driver::request::kAttachHostBuffer},
      {device::request::kDetachHostBuffer, driver::request::kDetachHostBuffer},
      {device::request::kDetachAllHostBuffers, driver::request::kDetachAllHostBuffers},
      {device::request::kMailbox, driver::request::kMailbox},
      {device::request::kStopMonitoring, driver::request::kStopMonitoring},
      {device::request::kStartMonitoring, driver::request::kStartMonitoring},
      {device::request::kAccumulateErrors, driver::request::kAccumulateErrors},
      {device::request::kNotifyReset, driver::request::kNotifyReset},
      {device::request::kSetSecondaryZuvId, driver::request::kSetSecondaryZuvId},
  };
  for (const auto& [device_number, host_number] : requests) EXPECT_EQ(device_number, host_number);

  EXPECT_EQ(device::kWindowBytes, driver::kWindowBytes);
  // The two structs are separate types for the same record, so a field that moved in one would be
  // read from the wrong bytes by the other. Offsets show that where equal names would not.
  EXPECT_EQ(offsetof(device::AttachRecord, index), offsetof(driver::AttachBufferData, index));
  EXPECT_EQ(offsetof(device::AttachRecord, size), offsetof(driver::AttachBufferData, size));
  EXPECT_EQ(offsetof(device::AttachRecord, address), offsetof(driver::AttachBufferData, address));
  // Five 32-bit words make a message of 20 bytes.
  EXPECT_EQ(device::kMailboxWords * 4, sizeof(driver::MailboxMessage));
  EXPECT_EQ(offsetof(device::MailboxRecord, sent), offsetof(driver::MailboxArgument, sent));
  EXPECT_EQ(offsetof(device::MailboxRecord, received), offsetof(driver::MailboxArgument, received));

  EXPECT_EQ(device::reg::kCcsr, driver::reg::kCcsr);
  EXPECT_EQ(device::reg::kAutoloaderControl, driver::reg::kAutoloaderControl);
  EXPECT_EQ(device::reg::kAutoloaderBusy, driver::reg::kAutoloaderBusy);
  EXPECT_EQ(device::reg::kHspMark, driver::reg::kHspMark);
  EXPECT_EQ(device::reg::kHspAcknowledge, driver::reg::kHspAcknowledge);
  EXPECT_EQ(device::reg::kHostAccess, driver::loader::kHostAccessRegister);
  EXPECT_EQ(device::reg::kHostAccessOpen, driver::loader::kHostAccessValue);

  EXPECT_EQ(device::exchange_buffer::kInstances, driver::xb::kInstances);
  for (std::uint32_t i = 0; i < device::exchange_buffer::kInstances; ++i) {
    EXPECT_EQ(device::exchange_buffer::address(i), driver::xb::address(i)) << i;
    // The host side takes the request id, the device side the instance, hence i / 8. Instance 9
    // lies in the secondary block at 0x1BC04 and has id 1, which gives 0x20820A; instances 0 to 7
    // have id 0 and give 2.
    EXPECT_EQ(device::exchange_buffer::operational(i), driver::xb::control(i / 8)) << i;
  }
  // The loader's id 63 sets all four 6-bit fields to ones, giving 0x7FFFFFA.
  EXPECT_EQ(device::exchange_buffer::kLoaderControl, driver::xb::control(driver::xb::kLoaderRequestId));

  EXPECT_EQ(device::transport::kTilesPerBatch, driver::loader::kBatchTiles);
  EXPECT_EQ(device::transport::kFirstFrame, driver::loader::kFirstFrameOffset);
  EXPECT_EQ(device::transport::kFrameBytes, driver::kFrameBytes);
  EXPECT_EQ(device::transport::kFrameHeader, driver::kFrameHeader);
  // A 1024-byte frame holds 16 header bytes and 992 image bytes, so its trailer starts at byte
  // 1008.
  EXPECT_EQ(device::transport::kFramePayload, driver::kFramePayload);
  EXPECT_EQ(device::transport::kLastFrameFlag, driver::kLastFrame);
  EXPECT_EQ(device::transport::kMostFrames, driver::loader::kMaxFramesPerTile);
  EXPECT_EQ(device::transport::kTileImageAddress, driver::loader::kSecondaryLoaderAddress);
  EXPECT_EQ(device::transport::kSmallestImage, driver::loader::kMinTileImageBytes);
}

// The device's slice rules against the host's on random calls dense in
// overlaps, empty slices and shared pages.
TEST(HostLayout, AgreesWithTheHostLibrary) {
  // The fixed seed and plain remainders give the same calls on every run, so a mismatch can be
  // reproduced.
  std::mt19937 random(11);
  const auto random_slices = [&] {
    // Up to nine slices; an empty list also comes up, which tests the rules on no slices at all.
    std::vector<package::HostSlice> slices(random() % 10);
    for (package::HostSlice& slice : slices) {
      // Three pages and starts below 48 crowd the slices together, so that overlaps are common.
      // Wider ranges would make them rarer and shift the count checked at the end.
      slice.page = random() % 3;
      slice.page_offset = random() % 48;
      slice.file_offset = random() % 48;
      // Empty slices are drawn on purpose in a fifth of the cases, because they must cover no byte
      // and cause no streaming.
      slice.size = random() % 5 == 0 ? 0 : random() % 24;
    }
    return slices;
  };
  // Counts the calls judged to stream. If nearly all calls gave one answer, a rule that returned a
  // constant could pass almost unnoticed.
  std::size_t streamed = 0;
  for (int n = 0; n < 2000; ++n) {
    package::HostCall call;
    call.inputs = random_slices();
    call.outputs = random_slices();
    EXPECT_EQ(image_length(call.inputs), driver::host_image_bytes(call.inputs));
    EXPECT_EQ(streams(call), driver::host_call_reuses_storage(call));
    streamed += streams(call) ? 1 : 0;
    // The same outputs are resolved twice: by file offset, where the page plays no part, and by
    // page and page offset. Slices that overlap in one need not overlap in the other.
    for (const auto& [landing, target] : {std::pair{Landing::Image, driver::SliceTarget::Image},
                                          std::pair{Landing::Pages, driver::SliceTarget::Page}}) {
      std::vector<Piece> host;
      // The host's pieces are copied into the simulator's own type so that the two lists can be
      // compared directly.
      for (const driver::SlicePiece& piece : driver::last_writer_pieces(call.outputs, target)) {
        host.push_back({piece.slice, piece.offset, piece.length});
      }
      // The comparison includes order and how pieces are joined. With slice 0 on bytes [0, 10) and
      // slice 1 on [4, 6), both must give {0, 0, 4}, {0, 6, 4}, {1, 0, 2}.
      EXPECT_EQ(last_pieces(call.outputs, landing), host);
    }
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(streamed, 200u);
  EXPECT_LT(streamed, 1800u);
}

}  // namespace
}  // namespace zuv::sim
