// A driver node for the device layer's unit tests: it records every access
// and request in order, answers loads from scripted values (else the last
// value stored), and fails requests it is told to. Also a fake clock, and
// the message of a DriverError a step throws.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/clock.hpp"
#include "driver/driver_error.hpp"
#include "driver/node.hpp"

namespace zuv::driver::test {

struct Access {
  enum Kind { Load, Store, Request } kind;
  std::uint32_t offset = 0;  // registers
  std::uint32_t value = 0;
  unsigned long number = 0;  // requests
  unsigned long argument = 0;
  std::vector<std::uint8_t> record;  // what a pointer argument pointed at

  friend bool operator==(const Access&, const Access&) = default;
};

inline Access load(std::uint32_t offset, std::uint32_t value) {
  return {Access::Load, offset, value, 0, 0, {}};
}
inline Access store(std::uint32_t offset, std::uint32_t value) {
  return {Access::Store, offset, value, 0, 0, {}};
}
inline Access request(unsigned long number, unsigned long argument = 0, std::vector<std::uint8_t> record = {}) {
  return {Access::Request, 0, 0, number, argument, std::move(record)};
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

struct Script {
  std::vector<Access> log;
  std::map<std::uint32_t, std::deque<std::uint32_t>> loads;  // next values a load returns
  std::map<std::uint32_t, std::uint32_t> registers;
  std::map<unsigned long, int> failures;  // request number -> error number
  MailboxMessage reply;                   // what the mailbox answers
  bool destroyed = false;
};

class RecordingNode final : public DriverNode {
 public:
  explicit RecordingNode(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~RecordingNode() override { script_->destroyed = true; }

  std::uint32_t load(std::uint32_t offset) override {
    std::uint32_t value = script_->registers[offset];
    if (auto& queued = script_->loads[offset]; !queued.empty()) {
      value = queued.front();
      if (queued.size() > 1) queued.pop_front();  // the last value stays
    }
    script_->log.push_back(test::load(offset, value));
    return value;
  }
  void store(std::uint32_t offset, std::uint32_t value) override {
    script_->registers[offset] = value;
    script_->log.push_back(test::store(offset, value));
  }
  int request_value(unsigned long number, unsigned long value) override {
    script_->log.push_back(request(number, value));
    return result(number);
  }
  int request_pointer(unsigned long number, void* pointer) override {
    std::vector<std::uint8_t> record;
    if (number == request::kAttachHostBuffer) {
      record = bytes_of(*static_cast<AttachBufferData*>(pointer));
    } else if (number == request::kMailbox) {
      auto* argument = static_cast<MailboxArgument*>(pointer);
      record = bytes_of(*argument->sent);
      const auto received = bytes_of(*argument->received);
      record.insert(record.end(), received.begin(), received.end());
      *argument->received = script_->reply;
    } else if (number == request::kSetSecondaryZuvId) {
      record = bytes_of(*static_cast<std::uint32_t*>(pointer));
    }
    script_->log.push_back(request(number, 0, std::move(record)));
    return result(number);
  }

 private:
  int result(unsigned long number) {
    const auto failure = script_->failures.find(number);
    return failure == script_->failures.end() ? 0 : failure->second;
  }
  std::shared_ptr<Script> script_;
};

// Time passes only when someone sleeps.
class FakeClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  void sleep(std::chrono::microseconds duration) override {
    now_ += duration;
    ++sleeps;
  }
  int sleeps = 0;

 private:
  TimePoint now_{};
};

// The message of the DriverError `step` throws, whose kind must be `kind`;
// "succeeded" when it throws nothing.
template <class F>
std::string failure(F&& step, DriverError::Kind kind) {
  try {
    step();
  } catch (const DriverError& error) {
    EXPECT_EQ(error.kind(), kind) << error.message();
    return error.message();
  }
  return "succeeded";
}

}  // namespace zuv::driver::test
