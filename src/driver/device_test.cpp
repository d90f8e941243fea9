/*
 * Runs the device code against a recording node and a fake clock, and compares the ordered log of
 * register and request accesses with the expected one. A test prepares the node's script (register
 * contents, queued reads, a mailbox reply, an error number for a request), calls the device, then
 * looks at the log, the number of sleeps or the error text. The script is shared with the node, so
 * it can still be read once the device is gone. Because whole logs are compared, an extra, dropped
 * or reordered access fails a test.
 */
#include "driver/device.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "driver/driver_error.hpp"
#include "driver/host_buffer.hpp"
#include "driver/test_node.hpp"

namespace zuv::driver {
namespace {

using test::Access;
using test::load;
using test::request;
using test::store;
using namespace std::chrono_literals;

// Member order matters: the device is built from the script and the clock, so both must be
// declared before it, and they are then destroyed after it.
struct Bench {
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  test::FakeClock clock;
  Device device{std::make_unique<test::RecordingNode>(script), clock};
};

using test::failure;

TEST(Device, ChecksOffsets) {
  for (const std::uint32_t good : {0u, 4u, 0x7FFFCu}) EXPECT_NO_THROW(Device::check_offset(good));
  // The cases are the first offset past the window, a misaligned one near its end, a misaligned
  // one near its start, and a multiple of 4 so high that adding 4 to it would wrap to 0.
  const std::pair<std::uint32_t, const char*> bad[] = {
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {0x7FFFE, "invalid device data: configuration offset 0x7fffe"},
      {2, "invalid device data: configuration offset 0x2"},
      {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"},
  };
  Bench bench;
  for (const auto& [offset, message] : bad) {
    EXPECT_EQ(failure([&] { bench.device.write_config(offset, 1); }, DriverError::Kind::Invalid), message);
    EXPECT_EQ(failure([&] { (void)bench.device.read_config(offset); }, DriverError::Kind::Invalid), message);
  }
  // Nothing was logged, so the offset is refused before the node sees the access.
  EXPECT_TRUE(bench.script->log.empty());
}

TEST(Device, OpensAndAttaches) {
  auto script = std::make_shared<test::Script>();
  std::string opened;
  const auto opener = [&](const std::string& path) {
    opened = path;
    return std::make_unique<test::RecordingNode>(script);
  };
  {
    Device device = Device::open("sim:x", opener);
    EXPECT_EQ(opened, "sim:x");
    EXPECT_EQ(script->log, (std::vector<Access>{request(request::kAttachZuv), request(request::kSetZuvId)}));
  }
  EXPECT_TRUE(script->destroyed);

  // A path with a NUL never reaches the opener.
  opened.clear();
  // The length of 10 is explicit (eight characters, the NUL and the x); without it the string
  // would end at the NUL and be a valid path.
  EXPECT_EQ(failure([&] { (void)Device::open(std::string("/dev/zuv\0x", 10), opener); }, DriverError::Kind::Invalid),
            "invalid device data: NUL in path");
  EXPECT_EQ(opened, "");

  // A refused attach drops the node it opened.
  for (const auto& [number, message] : {std::pair{request::kAttachZuv, "attach ZUV: No such device (os error 19)"},
                                        std::pair{request::kSetZuvId, "set ZUV ID: No such device (os error 19)"}}) {
    // A fresh script for each case, since the destroyed flag of the previous one is already set
    // and would hide a leaked node.
    script = std::make_shared<test::Script>();
    script->failures[number] = ENODEV;
    try {
      (void)Device::open("/dev/zuv0", opener);
      ADD_FAILURE();
    } catch (const DriverError& error) {
      EXPECT_EQ(error.message(), message);
      // The system error is the cause.
      try {
        // The cause is held as an exception pointer, so rethrowing it is the way to reach its type
        // and error code.
        std::rethrow_exception(error.cause());
      } catch (const OsError& cause) {
        EXPECT_EQ(cause.code(), ENODEV);
      }
    }
    EXPECT_TRUE(script->destroyed) << message;
  }
}

TEST(Device, InitializesInOrderWithTheResetMailbox) {
  Bench bench;
  bench.script->reply.words = {0x4078FFFF, 1, 2, 3, 4};  // lower bits of word 0 do not matter
  bench.device.initialize();
  MailboxMessage sent;
  sent.words[0] = 0x4078020E;
  std::vector<std::uint8_t> mailbox = test::bytes_of(sent);
  // The log holds the request's bytes followed by the reply's. The reply half is expected to be
  // zero although the script answers with other words, because the expected record is of the
  // buffer as sent.
  const auto zeros = test::bytes_of(MailboxMessage{});
  mailbox.insert(mailbox.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(bench.script->log, (std::vector<Access>{
                                   request(request::kStopMonitoring),
                                   request(request::kMailbox, 0, mailbox),
                                   request(request::kStartMonitoring),
                                   request(request::kAccumulateErrors),
                                   request(request::kNotifyReset),
                                   request(request::kSetSecondaryZuvId, 0, test::bytes_of(std::uint32_t{0})),
                               }));

  Bench wrong;
  // The low half equals the request's and only the upper half differs, which is the half that is
  // compared.
  wrong.script->reply.words[0] = 0x4079020E;
  EXPECT_EQ(failure([&] { wrong.device.initialize(); }, DriverError::Kind::Invalid),
            "invalid device data: unexpected QCU reset response");
  // Two entries, stop monitoring and the mailbox: the bad reply keeps the remaining requests from
  // being sent.
  EXPECT_EQ(wrong.script->log.size(), 2u);

  const std::pair<unsigned long, const char*> steps[] = {
      {request::kStopMonitoring, "stop monitoring"},   {request::kMailbox, "QCU mailbox transaction"},
      {request::kStartMonitoring, "start monitoring"}, {request::kAccumulateErrors, "accumulate errors"},
      {request::kNotifyReset, "notify reset"},         {request::kSetSecondaryZuvId, "set secondary ZUV ID"},
  };
  for (const auto& [number, operation] : steps) {
    Bench failing;
    // A good reply is needed here so that the steps after the reset are reached and can fail in
    // their turn.
    failing.script->reply.words[0] = 0x4078020E;
    failing.script->failures[number] = EIO;
    EXPECT_EQ(failure([&] { failing.device.initialize(); }, DriverError::Kind::Io),
              std::string(operation) + ": Input/output error (os error 5)");
  }
}

// The count is given apart from the pairs, so a header can claim more or fewer pairs than follow
// it.
std::vector<std::uint8_t> image(std::uint32_t count, std::vector<std::pair<std::uint32_t, std::uint32_t>> writes) {
  std::vector<std::uint8_t> bytes{'Z', 'U', 'V', 'C', 'F', 'G', '1', 0};
  const auto put = [&](std::uint32_t v) {
    // Lowest byte first, as the image format wants: 0x80000 is stored as 00 00 08 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (const auto& [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return bytes;
}

TEST(Device, ReplaysConfigurationImages) {
  // The tail of a successful replay: the mark register is zeroed and read back before the
  // acknowledge register is touched.
  const std::vector<Access> clears{store(reg::kHspMark, 0), load(reg::kHspMark, 0), store(reg::kHspAcknowledge, 0),
                                   load(reg::kHspAcknowledge, 0)};
  Bench empty;
  empty.device.replay_configuration(image(0, {}));
  EXPECT_EQ(empty.script->log, clears);

  // HSP writes are never applied, whatever they hold.
  Bench skipping;
  // Two ordinary writes surround the two skipped ones, which shows that skipping neither ends the
  // loop nor shifts the pairs after it. The last offset is the highest one allowed.
  skipping.device.replay_configuration(
      image(4, {{0x100, 1}, {reg::kHspMark, 7}, {reg::kHspAcknowledge, 1}, {0x7FFFC, 2}}));
  std::vector<Access> expected{store(0x100, 1), store(0x7FFFC, 2)};
  expected.insert(expected.end(), clears.begin(), clears.end());
  EXPECT_EQ(skipping.script->log, expected);

  struct Bad {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // The three damaged images are 11 bytes, one short of a header; a magic whose final NUL is
  // replaced; and 21 bytes where one pair makes 20.
  std::vector<std::uint8_t> short_image = image(0, {});
  short_image.pop_back();
  std::vector<std::uint8_t> magic = image(0, {});
  magic[7] = '!';
  std::vector<std::uint8_t> longer = image(1, {{0x100, 1}});
  longer.push_back(0);
  const Bad bad[] = {
      {short_image, "invalid device data: bad configuration image"},
      {magic, "invalid device data: bad configuration image"},
      {longer, "invalid device data: bad configuration image size"},
      {image(2, {{0x100, 1}}), "invalid device data: bad configuration image size"},
      {image(0xFFFFFFFF, {}), "invalid device data: bad configuration image size"},
  };
  for (const Bad& b : bad) {
    Bench bench;
    EXPECT_EQ(failure([&] { bench.device.replay_configuration(b.bytes); }, DriverError::Kind::Invalid), b.message);
    // Size errors are found before the first pair is applied, so even the images with a usable
    // pair leave the log empty.
    EXPECT_TRUE(bench.script->log.empty());
  }

  // An offset outside the window stops the replay; earlier writes stay.
  Bench outside;
  EXPECT_EQ(failure(
                [&] {
                  outside.device.replay_configuration(image(3, {{0x100, 1}, {0x80000, 2}, {0x104, 3}}));
                },
                DriverError::Kind::Invalid),
            "invalid device data: configuration offset 0x80000");
  // The third pair is not applied and the HSP registers are not cleared: the throw leaves the
  // replay at the second pair.
  EXPECT_EQ(outside.script->log, (std::vector<Access>{store(0x100, 1)}));

  // A register the device does not clear; only the low 16 bits count.
  Bench stuck;
  // The mark register clears normally, so the failure comes from the second register; 0x10005
  // masked to 16 bits is the 5 in the message.
  stuck.script->loads[reg::kHspAcknowledge] = {0x10005};
  EXPECT_EQ(failure([&] { stuck.device.replay_configuration(image(0, {})); }, DriverError::Kind::Invalid),
            "invalid device data: HSP register 0x3030 did not clear: observed 5");
  Bench high;
  high.script->loads[reg::kHspMark] = {0x10000};
  EXPECT_NO_THROW(high.device.clear_host_sync_marks());
}

TEST(Device, WritesSyncMarks) {
  Bench bench;
  bench.device.set_mark(0xFFFF);
  bench.device.write_sync_mark(reg::kHspAcknowledge, 1);
  EXPECT_EQ(bench.script->log, (std::vector<Access>{store(reg::kHspMark, 0xFFFF), load(reg::kHspMark, 0xFFFF),
                                                    store(reg::kHspAcknowledge, 1), load(reg::kHspAcknowledge, 1)}));
  EXPECT_EQ(failure([&] { bench.device.set_mark(0x10000); }, DriverError::Kind::Invalid),
            "invalid device data: HSP mark out of range");
  // The offset 0x3034 is aligned and inside the window, so it is the register check that refuses
  // it and not the offset check.
  EXPECT_EQ(failure([&] { bench.device.write_sync_mark(0x3034, 1); }, DriverError::Kind::Invalid),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
  // Still the four accesses of the two good writes: a refused mark or register is neither stored
  // nor read.
  EXPECT_EQ(bench.script->log.size(), 4u);
}

TEST(Device, WaitsForMarks) {
  // Already there: one read, no sleep, even with no time at all.
  Bench ready;
  ready.script->registers[reg::kHspMark] = 0x30007;  // low 16 bits count
  ready.device.wait_mark(reg::kHspMark, 7, 0us);
  EXPECT_EQ(ready.script->log, (std::vector<Access>{load(reg::kHspMark, 0x30007)}));
  EXPECT_EQ(ready.clock.sleeps, 0);

  // Arrives on the third read, polled between reads.
  Bench later;
  // Queued reads are handed out in turn. The first two miss, each followed by one poll and one
  // sleep, and the third matches before poll would run again.
  later.script->loads[reg::kHspMark] = {1, 2, 7};
  int polls = 0;
  later.device.wait_mark_with(reg::kHspMark, 7, 1s, [&] { ++polls; });
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(later.clock.sleeps, 2);

  // Never: the last value read is reported, after the timeout in 100 µs
  // steps; a mark above 16 bits never matches.
  Bench never;
  never.script->registers[reg::kHspAcknowledge] = 3;
  // The low 16 bits of 0x10003 are 3, just what the register holds, so this would succeed at once
  // if the expected value were masked too.
  EXPECT_EQ(failure([&] { never.device.wait_mark(reg::kHspAcknowledge, 0x10003, 1ms); }, DriverError::Kind::Timeout),
            "device timeout: HSP register 0x3030: expected 65539, observed 3");
  EXPECT_EQ(never.clock.sleeps, 10);
  // One read at the start and one after each of the ten sleeps.
  EXPECT_EQ(never.script->log.size(), 11u);

  // A failing poll ends the wait with its error.
  Bench polled;
  EXPECT_EQ(
      failure([&] { polled.device.wait_mark_with(reg::kHspMark, 1, 1s, [] { throw DriverError::invalid("x"); }); },
              DriverError::Kind::Invalid),
      "invalid device data: x");
}

TEST(Device, WaitsForTheAutoloader) {
  Bench bench;
  // Bit 0x100 decides: it is set in 0x100 and 0x1FF and clear in 0xEFF, where other bits are still
  // set. The wait therefore tests the bit and does not look for zero.
  bench.script->loads[reg::kAutoloaderControl] = {0x100, 0x1FF, 0xEFF};
  bench.device.wait_autoloader(1s);
  EXPECT_EQ(bench.clock.sleeps, 2);

  Bench stuck;
  stuck.script->registers[reg::kAutoloaderControl] = 0x100;
  EXPECT_EQ(failure([&] { stuck.device.wait_autoloader(500us); }, DriverError::Kind::Timeout),
            "device timeout: hardware autoloader");
  EXPECT_EQ(stuck.clock.sleeps, 5);
}

TEST(HostBuffers, AttachChecksSizesBeforeAnyRequest) {
  Bench bench;
  const std::uint8_t byte = 0;
  EXPECT_EQ(failure([&] { bench.device.attach_buffer(0, &byte, 0); }, DriverError::Kind::Invalid),
            "invalid device data: empty host buffer");
  // One past the largest 32-bit size; cut to 32 bits it would be 0. The single byte behind the
  // pointer is enough because only the size is examined.
  EXPECT_EQ(failure([&] { bench.device.attach_buffer(0, &byte, 0x100000000); }, DriverError::Kind::Invalid),
            "invalid device data: host buffer too large");
  EXPECT_TRUE(bench.script->log.empty());

  // The largest size accepted. The recording node logs the argument structure and does not read
  // the buffer, so the size may exceed what the pointer really covers.
  bench.device.attach_buffer(3, &byte, 0xFFFFFFFF);
  const AttachBufferData data{3, 0xFFFFFFFF, reinterpret_cast<std::uintptr_t>(&byte)};
  EXPECT_EQ(bench.script->log, (std::vector<Access>{request(request::kAttachHostBuffer, 0, test::bytes_of(data))}));

  bench.script->failures[request::kAttachHostBuffer] = EBUSY;
  EXPECT_EQ(failure([&] { bench.device.attach_buffer(4, &byte, 1); }, DriverError::Kind::Io),
            "attach host buffer: Device or resource busy (os error 16)");
}

TEST(HostBuffers, AttachmentDetachesItsIndex) {
  Bench bench;
  HostBuffer buffer(4096);
  EXPECT_EQ(buffer.size(), 4096u);
  for (std::uint8_t b : buffer.bytes()) ASSERT_EQ(b, 0);
  // Writes the last byte, showing the buffer is writable over its full length.
  buffer.bytes_mut()[4095] = 1;
  {
    BufferAttachment attachment(bench.device, 2, buffer.bytes());
    EXPECT_EQ(attachment.index(), 2u);
  }
  // One request from making the attachment and one from its end of scope, which must name the same
  // index 2.
  ASSERT_EQ(bench.script->log.size(), 2u);
  EXPECT_EQ(bench.script->log[1], request(request::kDetachHostBuffer, 2));
  bench.device.detach_all_buffers();
  EXPECT_EQ(bench.script->log[2], request(request::kDetachAllHostBuffers));

  EXPECT_EQ(failure([] { HostBuffer none(0); }, DriverError::Kind::Io),
            "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST(ExchangeBuffers, AddressesAndControlValues) {
  // Addresses step by 0x400 within each group of eight: 0x5404 + 7 * 0x400 = 0x7004. The second
  // group starts afresh at 0x1B804 and does not continue from the first.
  EXPECT_EQ(xb::address(0), 0x5404u);
  EXPECT_EQ(xb::address(7), 0x7004u);
  EXPECT_EQ(xb::address(8), 0x1B804u);
  EXPECT_EQ(xb::address(15), 0x1D404u);
  EXPECT_EQ(xb::control(0), 0x2u);
  // The number is repeated in four six-bit fields starting at bits 3, 9, 15 and 21, with bit 1 set
  // as well: 1 gives 0x200000 + 0x8000 + 0x200 + 0x8 + 0x2. Six bits hold up to 63, so 64 comes
  // out like 0.
  EXPECT_EQ(xb::control(1), 0x20820Au);
  EXPECT_EQ(xb::control(63), 0x7FFFFFAu);
  EXPECT_EQ(xb::control(64), 0x2u);
}

// A guard made and ended: sixteen loader values, sixteen operational ones,
// CCSR written twice and read three times.
TEST(ExchangeBuffers, GuardRestoresOnEveryPath) {
  Bench bench;
  bench.script->registers[reg::kCcsr] = 0xFFF;
  std::vector<Access> expected{load(reg::kCcsr, 0xFFF)};
  for (std::uint32_t i = 0; i < 16; ++i) expected.push_back(store(xb::address(i), 0x7FFFFFA));
  // Going from 0xFFF to 0xBFD clears bits 1 and 10 and leaves the others, after the sixteen loader
  // values are in place.
  expected.push_back(store(reg::kCcsr, 0xBFD));
  expected.push_back(load(reg::kCcsr, 0xBFD));
  {
    ExchangeBufferGuard guard(bench.device);
    EXPECT_EQ(bench.script->log, expected);
    guard.restore_primary();
    // Only the first eight are rewritten and CCSR is left alone, so the guard still has work to do
    // at its end.
    for (std::uint32_t i = 0; i < 8; ++i) expected.push_back(store(xb::address(i), xb::control(0)));
    EXPECT_EQ(bench.script->log, expected);
  }
  // The division gives 0 for the first eight and 1 for the rest. The end of the guard writes all
  // sixteen again, even those restore_primary has already set, and puts CCSR back last.
  for (std::uint32_t i = 0; i < 16; ++i) expected.push_back(store(xb::address(i), xb::control(i / 8)));
  expected.push_back(store(reg::kCcsr, 0xFFF));
  expected.push_back(load(reg::kCcsr, 0xFFF));
  EXPECT_EQ(bench.script->log, expected);

  // Even when the code holding it fails.
  Bench failing;
  try {
    ExchangeBufferGuard guard(failing.device);
    throw DriverError::timeout("load");
  } catch (const DriverError&) {
  }
  EXPECT_EQ(failing.script->log.back(), load(reg::kCcsr, 0));
  // The first CCSR read, sixteen loader values, a CCSR write with its read-back, sixteen
  // operational values, and the closing CCSR write with its read-back: 37 accesses, as on the
  // normal path without restore_primary.
  EXPECT_EQ(failing.script->log.size(), 1 + 16 + 2 + 16 + 2u);
}

// The mask is for good, so it is tried in a child.
TEST(Device, BlocksInterruptSignalsForGood) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    block_device_interrupt_signals();
    sigset_t blocked;
    // With a null set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    raise(SIGINT);  // stays pending
    // Leaves through _exit so the child does not run the exit handlers or flush the output buffers
    // it copied from the parent; the result travels in the exit status. Had SIGINT not been
    // blocked, its default action would have ended the child before this line.
    _exit(sigismember(&blocked, SIGINT) == 1 && sigismember(&blocked, SIGTERM) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zuv::driver
