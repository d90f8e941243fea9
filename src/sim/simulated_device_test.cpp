/*
 * Drives a simulated device through the calls a host makes on a driver node and compares request
 * results, register reads, transcript lines and logged events with exact expectations. Most cases
 * start from `bring_up`, which runs the initialisation requests in the order the device demands
 * and then clears both HSP registers to end the configuration replay. `start_session` goes further
 * and loads an application, because acknowledgements are a violation before that. Time in the
 * model is counted in register loads, so the helpers poll a fixed number of times instead of
 * waiting. What a device reports on closing appears when its pointer is reset or leaves scope, so
 * tests that check those events destroy the device before they take them.
 */
#include "sim/simulated_device.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/test_support.hpp"

namespace zuv::sim {
namespace {

namespace request = driver::request;
namespace reg = driver::reg;
using driver::AttachBufferData;
using driver::MailboxArgument;
using driver::MailboxMessage;
using test::Events;
using test::violation;

// The one control-unit request the device accepts. Any other words are a violation, even where
// only the last one differs.
constexpr MailboxMessage kReset{{0x4078020E, 0, 0, 0, 0}};
// The control value an exchange buffer may hold besides its operational one. It is the same for
// all 16 instances, whereas the operational value depends on the instance.
constexpr std::uint32_t kLoaderControl = 0x7FFFFFA;
// Loaded where a test needs the device to move on without reading the register under test.
constexpr std::uint32_t kRegister3044 = 0x3044;
constexpr std::uint32_t kAutoloaderData = 0x2070;

// Takes the same text as follows "sim:" in a device path, so the cases also go through the
// settings parser. Empty text gives the defaults, and the tests need a default delay of 1 to 3: a
// mark must still be pending after one load and be answered within the four loads of `settle`.
std::unique_ptr<SimulatedDevice> make(std::string_view settings = "") {
  return std::make_unique<SimulatedDevice>(parse_settings(settings));
}

// Control register offset of an exchange buffer. The 16 instances lie in two banks of eight with a
// stride of 0x400: instance 1 is at 0x5404 + 0x400 = 0x5804, and instance 15 at 0x1B804 + 7 *
// 0x400 = 0x1D404. There is no range check, so `instance` must be below 16.
std::uint32_t exchange_buffer(std::uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}
// The value each bank must be back at when the device closes. Writing one bank's value to the
// other is a violation, so restoring has to go through this function and cannot use one constant.
std::uint32_t operational(std::uint32_t instance) {
  return instance < 8 ? 0x2 : 0x20820A;
}

// Clears the reply before the request, so zeros in it afterwards mean the device wrote nothing or
// answered with zeros. The tests for refused requests and for a silent device depend on that, as
// they reuse or inspect `reply` after a failure.
int send(SimulatedDevice& device, const MailboxMessage& sent, MailboxMessage& reply) {
  reply = {};
  MailboxArgument argument{&sent, &reply};
  return device.request_pointer(request::kMailbox, &argument);
}

// Hands the device the address of the vector's own storage, not a copy, so DMA writes show up in
// `memory`. The vector must not be resized or destroyed while a test still does DMA on that index.
int attach(SimulatedDevice& device, std::uint32_t index, std::vector<std::uint8_t>& memory) {
  AttachBufferData data{index, static_cast<std::uint32_t>(memory.size()),
                        reinterpret_cast<std::uintptr_t>(memory.data())};
  return device.request_pointer(request::kAttachHostBuffer, &data);
}

// Declared ahead because `bring_up` uses it before its definition.
MailboxMessage initialise(SimulatedDevice& device);

// Both HSP registers cleared, as the replay of a configuration image ends:
// from here on the device takes the host's writes as the host's.
void end_replay(SimulatedDevice& device) {
  // Both registers have to be cleared, the mark first. With an image setting, the device checks at
  // the first of these writes that the whole image was replayed.
  for (const std::uint32_t offset : {reg::kHspMark, reg::kHspAcknowledge}) {
    device.store(offset, 0);
    // Reads the register back as a host does after writing it. The load also moves the model on by
    // one step.
    device.load(offset);
  }
}

// Everything the host does from open to the end of initialisation and an
// empty replay; the reset reply is left for the caller to look at.
MailboxMessage bring_up(SimulatedDevice& device) {
  // The reply is fetched before the replay ends, since it belongs to the mailbox request inside
  // the initialisation.
  const MailboxMessage reply = initialise(device);
  end_replay(device);
  return reply;
}

// Open and initialisation alone: the device then takes register writes as
// a configuration image's.
MailboxMessage initialise(SimulatedDevice& device) {
  // The order of these requests is fixed: the device keeps track of the next step it expects, and
  // any other request it knows of is a violation that names that step. The results are checked
  // here, so a request that fails by setting shows up as a test failure unless its count is used
  // up beforehand.
  EXPECT_EQ(device.request_value(request::kAttachZuv, 0), 0);
  EXPECT_EQ(device.request_value(request::kSetZuvId, 0), 0);
  EXPECT_EQ(device.request_value(request::kStopMonitoring, 0), 0);
  MailboxMessage reply;
  EXPECT_EQ(send(device, kReset, reply), 0);
  EXPECT_EQ(device.request_value(request::kStartMonitoring, 0), 0);
  EXPECT_EQ(device.request_value(request::kAccumulateErrors, 0), 0);
  EXPECT_EQ(device.request_value(request::kNotifyReset, 0), 0);
  // This last request passes its argument by pointer, and the device reads the ID from there. It
  // must be 0; after it the device counts as initialised.
  std::uint32_t secondary = 0;
  EXPECT_EQ(device.request_pointer(request::kSetSecondaryZuvId, &secondary), 0);
  return reply;
}

// What the register reads once the device has had `loads` steps to answer.
std::uint32_t settle(SimulatedDevice& device, std::uint32_t offset, int loads = 4) {
  // Returns the last value read. With a delay of d the answer is visible on load d + 1, so the
  // four loads used by default cover delays up to 3; a longer delay needs a larger `loads`.
  std::uint32_t value = 0;
  for (int i = 0; i < loads; ++i) value = device.load(offset);
  return value;
}

// Loads an application and has the device take the session's start mark,
// so that acknowledgements are the host's to give.
void start_session(SimulatedDevice& device) {
  // Must follow `bring_up`. It uses up four marks: one batch of tiles, the execute sentinel, the
  // initial synchronization and the session's start mark, which matters to settings that limit the
  // marks taken. It gives no acknowledgement, so with take-acks=1 the first one a test writes is
  // still taken. Callers that compare events at close also rely on it leaving no host buffer
  // attached and no register off its operational value.
  test::Host host(device);
  test::Transport transport(host.device, test::transport_for(100));
  test::load_application(host.device, transport);
  // This is the mark 1 that asks for a session. Without it an acknowledgement is a violation even
  // though the application is running.
  test::submit(host.device, 1);
}

// Checks the reply to the reset request and that a ready device accepts initialisation again. The
// request's first word 0x4078020E comes back as 0x40780000: 0x4078 is kept and the lower half is
// 0. With the fault the top bit is set as well, giving 0xC0780000, and the device carries on
// without a violation.
TEST(SimulatedDevice, BringUpIsAnsweredAndMayBeRepeated) {
  const struct {
    const char* settings;
    std::uint32_t reply;
  } cases[] = {
      // The command comes back in the upper half; the lower half is the
      // status, so the reply differs from the request there.
      {"", 0x40780000},
      {"fault=reset-reply", 0xC0780000},
  };
  for (const auto& c : cases) {
    Events events;
    {
      auto device = make(c.settings);
      EXPECT_EQ(bring_up(*device), (MailboxMessage{{c.reply, 0, 0, 0, 0}})) << c.settings;
      // Initialising a ready device again is the same sequence without the
      // attach.
      EXPECT_EQ(device->request_value(request::kStopMonitoring, 0), 0);
      MailboxMessage reply;
      EXPECT_EQ(send(*device, kReset, reply), 0);
      EXPECT_EQ(reply.words[0], c.reply);
      for (const auto number : {request::kStartMonitoring, request::kAccumulateErrors, request::kNotifyReset}) {
        EXPECT_EQ(device->request_value(number, 0), 0);
      }
      std::uint32_t secondary = 0;
      EXPECT_EQ(device->request_pointer(request::kSetSecondaryZuvId, &secondary), 0);
      EXPECT_FALSE(device->silent());
    }
    // Taken after the inner block has destroyed the device, so reports made on closing would be
    // caught as well.
    EXPECT_EQ(events.take(), std::vector<std::string>{}) << c.settings;
  }
}

// Each case commits one breach on a new device with default settings and gives the exact texts of
// the event. `expected` names the step or rule the device was waiting on, and `came` what the host
// did instead. The common part afterwards checks that the device has gone silent, that the driver
// side still works and that no second event follows.
TEST(SimulatedDevice, ViolationIsReportedOnceAndSilencesTheDevice) {
  std::vector<std::uint8_t> memory(16);
  // Brings the device to the point where the mailbox request is the next step. Results are ignored
  // because the cases look only at the violation that comes after.
  const auto through_stop = [](SimulatedDevice& d) {
    d.request_value(request::kAttachZuv, 0);
    d.request_value(request::kSetZuvId, 0);
    d.request_value(request::kStopMonitoring, 0);
  };
  const struct {
    const char* name;
    std::function<void(SimulatedDevice&)> act;
    const char* expected;
    const char* came;
  } cases[] = {
      {"id before attach", [](SimulatedDevice& d) { d.request_value(request::kSetZuvId, 0); }, "attach ZUV",
       "set ZUV ID"},
      {"attach twice",
       [](SimulatedDevice& d) {
         // The first attach is accepted and moves the expected step on to set ZUV ID, which is why
         // the second is reported against that step.
         d.request_value(request::kAttachZuv, 0);
         d.request_value(request::kAttachZuv, 0);
       },
       "set ZUV ID", "attach ZUV"},
      {"argument not 0", [](SimulatedDevice& d) { d.request_value(request::kAttachZuv, 1); },
       "attach ZUV with argument 0", "attach ZUV with argument 1"},
      {"reset skipped",
       [&](SimulatedDevice& d) {
         through_stop(d);
         d.request_value(request::kStartMonitoring, 0);
       },
       "QCU mailbox transaction", "start monitoring"},
      {"initialisation restarted half-way",
       [&](SimulatedDevice& d) {
         through_stop(d);
         MailboxMessage reply;
         send(d, kReset, reply);
         // Stop monitoring is also the first request of a repeated initialisation, but a repeat
         // may not begin before the current one has ended.
         d.request_value(request::kStopMonitoring, 0);
       },
       "start monitoring", "stop monitoring"},
      {"other control-unit request",
       [&](SimulatedDevice& d) {
         through_stop(d);
         MailboxMessage reply;
         // Differs from the reset request in the first and the last word, so the message shows
         // that all five words are compared and printed.
         send(d, MailboxMessage{{0x4078020F, 0, 0, 0, 1}}, reply);
       },
       "the QCU reset request 0x4078020e 0x0 0x0 0x0 0x0", "the QCU request 0x4078020f 0x0 0x0 0x0 0x1"},
      {"secondary id not 0",
       [](SimulatedDevice& d) {
         d.request_value(request::kAttachZuv, 0);
         d.request_value(request::kSetZuvId, 0);
         d.request_value(request::kStopMonitoring, 0);
         MailboxMessage reply;
         send(d, kReset, reply);
         for (const auto number : {request::kStartMonitoring, request::kAccumulateErrors, request::kNotifyReset}) {
           d.request_value(number, 0);
         }
         std::uint32_t secondary = 7;
         d.request_pointer(request::kSetSecondaryZuvId, &secondary);
       },
       "secondary ZUV ID 0", "secondary ZUV ID 7"},
      {"register write before initialisation", [](SimulatedDevice& d) { d.store(reg::kCcsr, 0); }, "attach ZUV",
       "store 0x2000 <- 0x0"},
      {"buffer before initialisation",
       [&](SimulatedDevice& d) {
         d.request_value(request::kAttachZuv, 0);
         d.request_value(request::kSetZuvId, 0);
         // Attaching needs a completed initialisation, so the report names the pending step, stop
         // monitoring, and not the buffer.
         attach(d, 0, memory);
       },
       "stop monitoring", "attach host buffer index=0 size=16"},
      {"detach all before initialisation",
       [&](SimulatedDevice& d) {
         through_stop(d);
         d.request_value(request::kDetachAllHostBuffers, 0);
       },
       "QCU mailbox transaction", "detach all host buffers"},
      {"empty buffer",
       [](SimulatedDevice& d) {
         bring_up(d);
         // The size is the only thing wrong here. The address is non-zero because a zero address
         // is refused with EFAULT, which is a driver error and no violation.
         AttachBufferData data{2, 0, 0x1000};
         d.request_pointer(request::kAttachHostBuffer, &data);
       },
       "a host buffer of at least 1 byte", "attach host buffer index=2 size=0"},
      {"index attached twice",
       [&](SimulatedDevice& d) {
         bring_up(d);
         attach(d, 3, memory);
         // The same memory at the same index is still a breach: an index has to be detached before
         // it is used again.
         attach(d, 3, memory);
       },
       "host buffer 3 detached before it is attached again", "attach host buffer index=3 size=16"},
      {"exchange buffer given another instance's value",
       [](SimulatedDevice& d) {
         bring_up(d);
         d.store(exchange_buffer(1), kLoaderControl);
         // 0x20820A is right for instances 8 to 15 but not for instance 1. The write of the loader
         // value before it is accepted, so the instance is what makes this one wrong.
         d.store(exchange_buffer(1), 0x20820A);
       },
       "exchange buffer 1 control 0x7fffffa (loader) or 0x2 (operational)", "store 0x5804 <- 0x20820a"},
      {"exchange buffer given a made-up value",
       [](SimulatedDevice& d) {
         bring_up(d);
         d.store(exchange_buffer(15), 0);
       },
       "exchange buffer 15 control 0x7fffffa (loader) or 0x20820a (operational)", "store 0x1d404 <- 0x0"},
      {"mark above 16 bits",
       [](SimulatedDevice& d) {
         bring_up(d);
         // 0x10000 is the first value that no longer fits in 16 bits; 0xFFFF is still accepted.
         d.store(reg::kHspMark, 0x10000);
       },
       "an HSP mark of at most 0xffff", "store 0x302c <- 0x10000"},
      {"mark over a pending mark",
       [](SimulatedDevice& d) {
         bring_up(d);
         d.store(reg::kHspMark, 1);
         // One load is not enough for the device to take the mark at the default delay, so 1 is
         // still pending when 2 is written.
         d.load(reg::kHspMark);
         d.store(reg::kHspMark, 2);
       },
       "HSP mark at 0x302c taken before the next write", "store 0x302c <- 0x2 while 0x1 is pending"},
      {"acknowledgement withdrawn",
       [](SimulatedDevice& d) {
         bring_up(d);
         start_session(d);
         d.store(reg::kHspAcknowledge, 1);
         // Writing 0 over a pending value breaks the rule just as another value would. With
         // nothing pending, a write of 0 is accepted.
         d.store(reg::kHspAcknowledge, 0);
       },
       "HSP acknowledgement at 0x3030 taken before the next write", "store 0x3030 <- 0x0 while 0x1 is pending"},
      {"acknowledgement before the application runs",
       [](SimulatedDevice& d) {
         bring_up(d);
         d.store(reg::kHspAcknowledge, 1);
       },
       "the application running before an HSP acknowledgement", "store 0x3030 <- 0x1"},
      {"autoloader fed while busy",
       [](SimulatedDevice& d) {
         bring_up(d);
         d.store(reg::kAutoloaderControl, 0x100100);
         // No load comes between the two writes, so the job just started is still running whatever
         // the delay.
         d.store(kAutoloaderData, 5);
       },
       "the autoloader to finish its job before its registers are written", "store 0x2070 <- 0x5"},
      {"unaligned load", [](SimulatedDevice& d) { d.load(0x2002); }, "a 4-byte aligned register offset below 0x80000",
       "load 0x2002"},
      {"store past the window",
       [](SimulatedDevice& d) {
         bring_up(d);
         // 0x80000 is aligned, so the limit of the window is what rejects it; the largest valid
         // offset is 0x7FFFC.
         d.store(0x80000, 1);
       },
       "a 4-byte aligned register offset below 0x80000", "store 0x80000 <- 0x1"},
  };
  for (const auto& c : cases) {
    Events events;
    auto device = make();
    c.act(*device);
    EXPECT_TRUE(device->silent()) << c.name;

    // From now on nothing the device would do happens, and nothing more is
    // reported; the driver still accepts requests.
    MailboxMessage reply;
    EXPECT_EQ(send(*device, kReset, reply), 0) << c.name;
    // A silent device still lets the mailbox request succeed but leaves all words 0, where a
    // working one would return 0x40780000 in the first.
    EXPECT_EQ(reply, MailboxMessage{}) << c.name;
    // A non-zero value is needed here: a device that still answered would clear the register
    // within the four loads.
    device->store(reg::kHspAcknowledge, 9);
    EXPECT_EQ(settle(*device, reg::kHspAcknowledge), 9u) << c.name;
    // A working device would clear bit 0x100 once the job is done and read 0.
    device->store(reg::kAutoloaderControl, 0x100);
    EXPECT_EQ(settle(*device, reg::kAutoloaderControl), 0x100u) << c.name;
    std::vector<std::uint8_t> other(8);
    // Index 9 is used by none of the cases, so the attach cannot collide with a buffer they left.
    // Detaching it with result 0 shows that the driver really registered it, since an unattached
    // index gives EINVAL.
    EXPECT_EQ(attach(*device, 9, other), 0) << c.name;
    EXPECT_EQ(device->request_value(request::kDetachHostBuffer, 9), 0) << c.name;
    // This and the writes below put back what a case may have left, such as buffer 3 still
    // attached or exchange buffer 15 at 0. Otherwise the close would add its own events and the
    // comparison with a single violation would fail.
    device->request_value(request::kDetachAllHostBuffers, 0);
    for (std::uint32_t i = 0; i < 16; ++i) device->store(exchange_buffer(i), operational(i));
    device.reset();

    EXPECT_EQ(events.take(), std::vector<std::string>{violation(c.expected, c.came)}) << c.name;
  }
}

// Fixes the exact load on which an answer appears. With a delay of 3, three loads leave the
// written value in place and the fourth shows the answer; with a delay of 0 the first load does.
// Every combination gets its own device, so no earlier loads or pending values carry over.
TEST(SimulatedDevice, HandshakesAndAutoloaderAnswerAfterDelayLoads) {
  const struct {
    std::uint32_t offset;
    std::uint32_t value;
    // Handshake registers are answered with 0. The autoloader only drops bit 0x100 and keeps the
    // rest, so 0x10013F becomes 0x10003F.
    std::uint32_t answered;
  } registers[] = {
      {reg::kHspMark, 0xFFFF, 0},
      {reg::kHspAcknowledge, 1, 0},
      {reg::kAutoloaderControl, 0x100100 | 63, 0x100000 | 63},
  };
  for (const std::uint32_t delay : {0u, 1u, 3u}) {
    for (const auto& r : registers) {
      // Reads of the register itself, and reads of any other register: the
      // device moves on every load.
      for (const bool other_register : {false, true}) {
        const std::string what = fmt::format("delay {} register {:#x} other {}", delay, r.offset, other_register);
        auto device = make(fmt::format("delay={}", delay));
        bring_up(*device);
        // Must come before the write under test, since it does many loads of its own and an
        // acknowledgement would otherwise be a violation.
        if (r.offset == reg::kHspAcknowledge) start_session(*device);
        device->store(r.offset, r.value);
        for (std::uint32_t i = 0; i < delay; ++i) {
          if (other_register) {
            device->load(kRegister3044);
          } else {
            EXPECT_EQ(device->load(r.offset), r.value) << what;
          }
        }
        EXPECT_EQ(device->load(r.offset), r.answered) << what;
      }
    }
  }
}

// Shows what each fault setting changes and that it leaves the other registers alone: take-acks=1
// does not limit marks, and a busy autoloader does not hold up a mark.
TEST(SimulatedDevice, HandshakeAndAutoloaderFaults) {
  // Acknowledgements are given in a started session; marks and autoloader
  // jobs before any bootloader was begun.
  const struct {
    const char* settings;
    std::uint32_t offset;
    // Written one after another to the same register, with four loads after each. A value that is
    // left pending must be the last one, because writing over it would be a violation.
    std::vector<std::uint32_t> writes;
    std::vector<std::uint32_t> settled;  // after each write
    // What the close reports, none by default. In the stuck register's event "written" is 2 for
    // the writes 0, 1 and 2, as writes of 0 are not counted.
    std::vector<std::string> events = {};
  } cases[] = {
      {"", reg::kHspMark, {1, 2, 0, 3}, {0, 0, 0, 0}},
      {"take-marks=2", reg::kHspMark, {1, 2, 3}, {0, 0, 3}},
      {"take-marks=0", reg::kHspMark, {7}, {7}},
      // Loading and the session's start take four marks.
      {"take-marks=4", reg::kHspAcknowledge, {1, 1}, {0, 0}},
      {"take-acks=1", reg::kHspAcknowledge, {1, 1}, {0, 1}},
      {"take-acks=1", reg::kHspMark, {1, 2}, {0, 0}},
      {"stuck-mark=5", reg::kHspMark, {0, 1}, {5, 5}},
      // A stuck register that reads as taken hides that nothing was: the
      // device tells of it at close.
      {"stuck-mark=0x10000",
       reg::kHspMark,
       {0, 1, 2},
       {0x10000, 0x10000, 0x10000},
       {R"({"message":"HSP values never taken at close","register":"0x302c","written":2})"}},
      {"stuck-ack=3", reg::kHspMark, {1}, {0}},
      {"stuck-ack=0x8001", reg::kHspAcknowledge, {0}, {0x8001}},
      {"fault=autoloader-busy", reg::kAutoloaderControl, {0x100100}, {0x100100}},
      {"fault=autoloader-busy", reg::kHspMark, {1}, {0}},
      {"", reg::kAutoloaderControl, {0x100100, 0x100}, {0x100000, 0}},
  };
  for (const auto& c : cases) {
    Events events;
    auto device = make(c.settings);
    bring_up(*device);
    if (c.offset == reg::kHspAcknowledge) start_session(*device);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      device->store(c.offset, c.writes[i]);
      EXPECT_EQ(settle(*device, c.offset), c.settled[i]) << c.settings << " write " << i;
    }
    device.reset();
    // A fault is the device misbehaving, not the host.
    EXPECT_EQ(events.take(), c.events) << c.settings;
  }
}

// Covers errors returned by the driver side. They must neither count as violations nor change the
// device's state, so each case ends with a device that still answers and closes without events. A
// failure setting names a request by name or number and an error by name or number; "@2" makes
// only the second such request fail.
TEST(SimulatedDevice, RequestsFailAsTheDriverWouldWithoutTouchingTheDevice) {
  std::vector<std::uint8_t> memory(64);
  const struct {
    const char* settings;
    std::function<std::vector<int>(SimulatedDevice&)> act;
    std::vector<int> results;
  } cases[] = {
      {"fail=attach-host-buffer:ENOMEM",
       [&](SimulatedDevice& d) {
         bring_up(d);
         // The elements of a braced list are evaluated from left to right, so the requests run in
         // the order written. The cases below depend on this too. The second attach reuses index 0
         // and gives ENOMEM again, not a violation.
         return std::vector{attach(d, 0, memory), attach(d, 0, memory)};
       },
       {ENOMEM, ENOMEM}},
      // The refused attach left index 1 free, so attaching it again is no
      // reuse.
      {"fail=attach-host-buffer:ENOMEM@2",
       [&](SimulatedDevice& d) {
         bring_up(d);
         return std::vector{attach(d, 0, memory), attach(d, 1, memory), attach(d, 1, memory),
                            d.request_value(request::kDetachAllHostBuffers, 0)};
       },
       {0, ENOMEM, 0, 0}},
      // A refused attach ZUV is not a step of the bring-up.
      {"fail=0xC008ED0A:19@1",
       [](SimulatedDevice& d) {
         // Uses up the single failure, so the attach inside `bring_up` succeeds as the first step.
         // Error 19 is ENODEV on Linux.
         const int first = d.request_value(request::kAttachZuv, 0);
         bring_up(d);
         return std::vector{first};
       },
       {ENODEV}},
      {"fail=mailbox:EIO",
       [](SimulatedDevice& d) {
         d.request_value(request::kAttachZuv, 0);
         d.request_value(request::kSetZuvId, 0);
         d.request_value(request::kStopMonitoring, 0);
         MailboxMessage reply;
         const int result = send(d, kReset, reply);
         // The refused request writes no reply, so the word is still the 0 that `send` put there.
         return std::vector{result, static_cast<int>(reply.words[0])};
       },
       {EIO, 0}},
      {"fail=set-secondary-zuv-id:EPERM,fail=0xed99:7",
       [](SimulatedDevice& d) {
         d.request_value(request::kAttachZuv, 0);
         std::uint32_t secondary = 0;
         // The failure setting is applied before the device looks at the request. The secondary ID
         // is asked for far too early, yet gives EPERM and no violation, and the unknown number
         // 0xED99 gives 7. The unknown number 0xED98 has no setting and gives ENOTTY.
         return std::vector{d.request_pointer(request::kSetSecondaryZuvId, &secondary), d.request_value(0xED99, 0),
                            d.request_value(0xED98, 0)};
       },
       {EPERM, 7, ENOTTY}},
      {"",
       [&](SimulatedDevice& d) {
         bring_up(d);
         MailboxMessage reply;
         MailboxArgument no_sent{nullptr, &reply};
         MailboxArgument no_reply{&kReset, nullptr};
         AttachBufferData no_address{4, 64, 0};
         // The address is 9 bytes below the end of the 64-bit range, so a buffer of 64 bytes would
         // wrap around to low addresses.
         AttachBufferData wrapping{4, 64, ~std::uint64_t{0} - 8};
         return std::vector{d.request_pointer(request::kMailbox, nullptr),
                            d.request_pointer(request::kMailbox, &no_sent),
                            d.request_pointer(request::kMailbox, &no_reply),
                            d.request_value(request::kMailbox, 0),
                            d.request_pointer(request::kAttachHostBuffer, &no_address),
                            d.request_pointer(request::kAttachHostBuffer, &wrapping),
                            d.request_value(request::kDetachHostBuffer, 4),
                            d.request_pointer(0xC008EDFF, &reply)};
       },
       {EFAULT, EFAULT, EFAULT, EFAULT, EFAULT, EFAULT, EINVAL, ENOTTY}},
  };
  for (const auto& c : cases) {
    Events events;
    auto device = make(c.settings);
    EXPECT_EQ(c.act(*device), c.results) << c.settings;
    EXPECT_FALSE(device->silent()) << c.settings;
    device.reset();
    EXPECT_EQ(events.take(), std::vector<std::string>{}) << c.settings;
  }
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Runs a short sequence with one breach and compares the whole transcript. A violation line
// follows the access that caused it, and the close lines are still written although the device is
// silent by then.
TEST(SimulatedDevice, TranscriptHasOneLinePerAccessAndFinding) {
  const auto path = std::filesystem::path(testing::TempDir()) / "simulated_device_transcript.log";
  // Removes what an earlier aborted run may have left, so the lines read back can only come from
  // this device.
  std::filesystem::remove(path);
  std::vector<std::uint8_t> memory(4096);
  {
    Events events;
    // With a delay of 0 the mark is taken on the first load, which keeps the expected transcript
    // to one load line.
    auto device = make("delay=0,transcript=" + path.string());
    bring_up(*device);
    EXPECT_EQ(attach(*device, 0, memory), 0);
    // Left at the loader value on purpose, like the attached buffer 0, so that the close has
    // something to report.
    device->store(exchange_buffer(3), kLoaderControl);
    device->store(reg::kHspMark, 1);
    device->load(reg::kHspMark);
    device->request_value(0xED99, 5);
    // The breach. The register keeps the 5 even so, and the close reports it for exchange buffer
    // 4.
    device->store(exchange_buffer(4), 5);
    device.reset();
    // Empties the collected events without checking them, as this test compares the file instead.
    events.take();
  }
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{
                                  "request attach-zuv 0 -> 0",
                                  "request set-zuv-id 0 -> 0",
                                  "request stop-monitoring 0 -> 0",
                                  "request mailbox [0x4078020e 0x0 0x0 0x0 0x0] -> 0 [0x40780000 0x0 0x0 0x0 0x0]",
                                  "request start-monitoring 0 -> 0",
                                  "request accumulate-errors 0 -> 0",
                                  "request notify-reset 0 -> 0",
                                  "request set-secondary-zuv-id 0 -> 0",
                                  "store 0x302c <- 0x0",
                                  "load 0x302c -> 0x0",
                                  "store 0x3030 <- 0x0",
                                  "load 0x3030 -> 0x0",
                                  "request attach-host-buffer index=0 size=4096 -> 0",
                                  "store 0x6004 <- 0x7fffffa",
                                  "store 0x302c <- 0x1",
                                  "load 0x302c -> 0x0",
                                  "request 0xed99 5 -> ENOTTY",
                                  "store 0x6404 <- 0x5",
                                  "violation: expected exchange buffer 4 control 0x7fffffa (loader) or 0x2 "
                                  "(operational); came store 0x6404 <- 0x5",
                                  "close: host buffer 0 still attached (4096 bytes)",
                                  "close: exchange buffer 3 left at 0x7fffffa (operational 0x2)",
                                  "close: exchange buffer 4 left at 0x5 (operational 0x2)",
                              }));
  std::filesystem::remove(path);
}

TEST(SimulatedDevice, TranscriptThatCannotBeCreatedIsASettingsError) {
  // The folder does not exist, so creating the file fails with ENOENT. The message must carry the
  // path and the system's error text.
  const std::string path = testing::TempDir() + "/no such folder/t.log";
  try {
    open("transcript=" + path);
    ADD_FAILURE() << "opened";
  } catch (const SettingsError& error) {
    EXPECT_EQ(error.message(), "cannot create transcript " + path + ": No such file or directory (os error 2)");
  }
}

// Between bring-up and the clearing of the HSP registers the host replays
// its configuration image: the device takes whatever the image writes, and
// with image=PATH checks that the replay is the image's, whole and in
// order, its HSP writes skipped.
TEST(SimulatedDevice, ConfigurationReplayIsTheImagesBusiness) {
  const auto folder = std::filesystem::path(testing::TempDir()) / "simulated_device_replay";
  std::filesystem::create_directories(folder);
  const auto image = (folder / "config.bin").string();
  {
    // Two writes, with a captured mark between them.
    std::ofstream out(image, std::ios::binary);
    // The number of writes, then an offset and a value for each. The captured mark counts as write
    // 1 although the host skips it, which is why the write to 0x2070 is called write 2 in the
    // expected texts.
    const std::uint32_t words[] = {3, 0x5404, 0, reg::kHspMark, 7, 0x2070, 0xABCD};
    // Writes eight bytes, the seven characters and the terminating zero. Together with the count
    // this makes 12 bytes before the first write.
    out.write("ZUVCFG1", 8);
    out.write(reinterpret_cast<const char*>(words), sizeof words);
  }
  using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const struct {
    const char* name;
    bool with_image;
    Writes writes;  // before both HSP registers are cleared
    std::string expected;
    std::string came;
  } cases[] = {
      {"anything, without an image", false, {{0x5404, 0}, {0x206C, 1}, {0x2068, 0x100}, {0x1D404, 9}}, "", ""},
      {"the image's writes", true, {{0x5404, 0}, {0x2070, 0xABCD}}, "", ""},
      {"out of order", true, {{0x2070, 0xABCD}, {0x5404, 0}},
       "write 0 of configuration image " + image + ": store 0x5404 <- 0x0", "store 0x2070 <- 0xabcd"},
      {"another value", true, {{0x5404, 0}, {0x2070, 0xABCE}},
       "write 2 of configuration image " + image + ": store 0x2070 <- 0xabcd", "store 0x2070 <- 0xabce"},
      {"one short", true, {{0x5404, 0}},
       "every write of configuration image " + image + " before the HSP registers are cleared",
       "store 0x302c <- 0x0 after write 1, with 1 more to come"},
      {"one more", true, {{0x5404, 0}, {0x2070, 0xABCD}, {0x2070, 1}},
       "the HSP registers cleared after the 3 writes of configuration image " + image, "store 0x2070 <- 0x1"},
      {"the captured mark replayed", true, {{0x5404, 0}, {reg::kHspMark, 7}},
       "the configuration image's HSP writes skipped, then both HSP registers cleared to 0", "store 0x302c <- 0x7"},
  };
  for (const auto& c : cases) {
    Events events;
    {
      auto device = make(c.with_image ? "image=" + image : "");
      // `bring_up` would not do here: it clears the HSP registers at once and so ends the replay
      // before the image's writes are made.
      initialise(*device);
      for (const auto& [offset, value] : c.writes) device->store(offset, value);
      // Ends the replay in all cases. For the one that is a write short, the first of these stores
      // is itself the breach.
      end_replay(*device);
      EXPECT_EQ(device->silent(), !c.expected.empty()) << c.name;
    }
    std::vector<std::string> expected_events;
    // Comes first in the list, since the violation is logged during the replay and the other
    // events at close.
    if (!c.expected.empty()) expected_events.push_back(violation(c.expected, c.came));
    // What the image left in the exchange buffers (0x5404 is buffer 0,
    // 0x1D404 buffer 15) is told at close as the image's doing.
    const auto left_by_image = [](std::uint32_t i, const char* value) {
      return fmt::format(R"({{"message":"exchange buffer not operational at close","instance":{},"value":"{}",)"
                         R"("operational":"{:#x}","set_by":"configuration image"}})",
                         i, value, operational(i));
    };
    // All cases write 0 to 0x5404, so this event is always due. That includes the case out of
    // order, where the write arrives after the device has gone silent: the register is still set
    // and still counted as the image's.
    expected_events.push_back(left_by_image(0, "0x0"));
    if (!c.with_image) expected_events.push_back(left_by_image(15, "0x9"));
    EXPECT_EQ(events.take(), expected_events) << c.name;
  }
  std::filesystem::remove_all(folder);
}

TEST(SimulatedDevice, CloseReportsWhatTheHostLeftBehind) {
  // The guard of the loader: CCSR saved, every exchange buffer to the loader
  // value, CCSR bits 1 and 10 cleared.
  const auto enter_loader = [](SimulatedDevice& d) {
    const std::uint32_t ccsr = d.load(reg::kCcsr);
    // The order matters: the device notes CCSR as the value to restore when the exchange buffers
    // leave their operational values. Clearing the bits first would make it note the changed
    // value.
    for (std::uint32_t i = 0; i < 16; ++i) d.store(exchange_buffer(i), kLoaderControl);
    d.store(reg::kCcsr, ccsr & ~0x402u);
    d.load(reg::kCcsr);
    return ccsr;
  };
  // Puts back the instances from `first` up to but not including `end`, so a case can leave some
  // of them out.
  const auto restore = [](SimulatedDevice& d, std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t i = first; i < end; ++i) d.store(exchange_buffer(i), operational(i));
  };
  std::vector<std::uint8_t> memory(4096);
  // The same event as for a replayed image but without "set_by", since here the host's own writes
  // left the value.
  const auto exchange_buffer_event = [](std::uint32_t i, const char* value) {
    return fmt::format(R"({{"message":"exchange buffer not operational at close","instance":{},"value":"{}",)"
                       R"("operational":"{:#x}"}})",
                       i, value, operational(i));
  };
  const struct {
    const char* name;
    std::function<void(SimulatedDevice&)> act;
    std::vector<std::string> events;
  } cases[] = {
      {"loader configuration entered and left, buffer detached",
       [&](SimulatedDevice& d) {
         attach(d, 0, memory);
         const std::uint32_t ccsr = enter_loader(d);
         restore(d, 0, 8);
         restore(d, 8, 16);
         d.store(reg::kCcsr, ccsr);
         d.request_value(request::kDetachHostBuffer, 0);
       },
       {}},
      {"CCSR changed by a configuration, not by the loader",
       [&](SimulatedDevice& d) {
         // CCSR is 7 when the loader configuration is entered and drops to 5 there. Putting back 7
         // is a full restore, because the reference is the value found on entry and not 0x402.
         // After that the device no longer watches the register, so the later 9 is not reported.
         d.store(reg::kCcsr, 0x7);
         const std::uint32_t ccsr = enter_loader(d);
         restore(d, 0, 16);
         d.store(reg::kCcsr, ccsr);
         d.store(reg::kCcsr, 0x9);
       },
       {}},
      {"buffers left attached",
       [&](SimulatedDevice& d) {
         // Gone by the time the device closes, so the report must rest on the index and size
         // alone. The events come in order of index, 0 before 5, although 5 was attached first;
         // index 2 was detached and is absent.
         std::vector<std::uint8_t> small(3);
         attach(d, 5, small);
         attach(d, 0, memory);
         attach(d, 2, memory);
         d.request_value(request::kDetachHostBuffer, 2);
       },
       {R"({"message":"host buffer still attached at close","index":0,"size":4096})",
        R"({"message":"host buffer still attached at close","index":5,"size":3})"}},
      {"detach all leaves nothing",
       [&](SimulatedDevice& d) {
         attach(d, 0, memory);
         attach(d, 1, memory);
         d.request_value(request::kDetachAllHostBuffers, 0);
       },
       {}},
      {"only the primary exchange buffers restored",
       [&](SimulatedDevice& d) {
         enter_loader(d);
         restore(d, 0, 8);
       },
       [&] {
         // Eight events, one per instance from 8 to 15, and then CCSR: 0x402 with bits 1 and 10
         // cleared is 0x0.
         std::vector<std::string> events;
         for (std::uint32_t i = 8; i < 16; ++i) events.push_back(exchange_buffer_event(i, "0x7fffffa"));
         events.push_back(R"({"message":"CCSR not restored at close","value":"0x0","operational":"0x402"})");
         return events;
       }()},
      // CCSR counts as restored only once the exchange buffers are.
      {"CCSR put back early and cleared again",
       [&](SimulatedDevice& d) {
         const std::uint32_t ccsr = enter_loader(d);
         d.store(reg::kCcsr, ccsr);
         // Undoes the early restore while the exchange buffers are still at the loader value, so
         // the device goes on watching CCSR and finds 0 at close.
         d.store(reg::kCcsr, 0);
         restore(d, 0, 16);
       },
       {R"({"message":"CCSR not restored at close","value":"0x0","operational":"0x402"})"}},
      {"CCSR restored, one exchange buffer not",
       [&](SimulatedDevice& d) {
         const std::uint32_t ccsr = enter_loader(d);
         restore(d, 0, 3);
         restore(d, 4, 16);
         // CCSR holds its old value at close, so exchange buffer 3 is the only thing reported.
         d.store(reg::kCcsr, ccsr);
       },
       {exchange_buffer_event(3, "0x7fffffa")}},
  };
  for (const auto& c : cases) {
    Events events;
    auto device = make();
    bring_up(*device);
    c.act(*device);
    // Leaving something behind is not a violation, so the device must still be answering at this
    // point.
    EXPECT_FALSE(device->silent()) << c.name;
    device.reset();
    EXPECT_EQ(events.take(), c.events) << c.name;
  }
}

TEST(SimulatedDevice, DmaReachesOnlyAttachedBytes) {
  auto device = make();
  bring_up(*device);
  std::vector<std::uint8_t> memory(16, 0xEE);
  ASSERT_EQ(attach(*device, 2, memory), 0);

  const std::vector<std::uint8_t> written{1, 2, 3};
  // 13 + 3 = 16 ends exactly at the end of the buffer. The byte before it keeps its 0xEE, which
  // shows that the offset is applied exactly.
  EXPECT_TRUE(device->dma_write(2, 13, written));
  EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + 12, memory.end()), (std::vector<std::uint8_t>{0xEE, 1, 2, 3}));
  std::vector<std::uint8_t> read(4);
  EXPECT_TRUE(device->dma_read(2, 12, read));
  EXPECT_EQ(read, (std::vector<std::uint8_t>{0xEE, 1, 2, 3}));
  // An empty range at the very end still lies inside the buffer; at offset 17 it no longer does.
  EXPECT_TRUE(device->dma_read(2, 16, std::span<std::uint8_t>()));

  const struct {
    std::uint32_t index;
    std::uint64_t offset;
    std::size_t size;
  } outside[] = {{2, 14, 3}, {2, 17, 0}, {2, ~std::uint64_t{0}, 1}, {3, 0, 1}};
  for (const auto& o : outside) {
    std::vector<std::uint8_t> bytes(o.size, 0x55);
    EXPECT_FALSE(device->dma_write(o.index, o.offset, bytes)) << o.index << " " << o.offset;
    EXPECT_FALSE(device->dma_read(o.index, o.offset, bytes)) << o.index << " " << o.offset;
    // A refused read must leave the destination as it was, not cleared or partly filled.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(o.size, 0x55));
  }
  EXPECT_EQ(memory[12], 0xEE);

  EXPECT_EQ(device->request_value(request::kDetachHostBuffer, 2), 0);
  // The range was valid before the detach, so only the missing buffer can make this fail.
  EXPECT_FALSE(device->dma_read(2, 0, read));
}

// The clock exists only with time=virtual. Reading it twice gives the same instant, and two sleeps
// of 100 and 150 microseconds move it by exactly 250, which real time could not promise.
TEST(SimulatedDevice, VirtualTimePassesOnlyInSleeps) {
  EXPECT_EQ(make()->clock(), nullptr);
  auto device = make("time=virtual");
  driver::Clock* clock = device->clock();
  ASSERT_NE(clock, nullptr);
  const auto start = clock->now();
  EXPECT_EQ(clock->now(), start);
  clock->sleep(std::chrono::microseconds(100));
  clock->sleep(std::chrono::microseconds(150));
  EXPECT_EQ(clock->now() - start, std::chrono::microseconds(250));
}

}  // namespace
}  // namespace zuv::sim
