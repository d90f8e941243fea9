// Reading the settings text of a simulated device. Only the syntax and the
// names are checked here; opening the transcript and reading the package are
// the device's business.
#include "sim/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>

#include "common/text.hpp"
#include "sim/names.hpp"

namespace zuv::sim {
namespace {

// The largest error number Linux returns from a system call.
constexpr std::uint64_t kLargestErrorNumber = 4095;

// The prefix is cut off before parsing, so "0x10" gives 16 and "10" is parsed with the default
// base. A bare "0x" passes empty text on to parse_unsigned.
template <std::unsigned_integral T>
T parse_number(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return parse_unsigned<T>(text.substr(2), 16);
  return parse_unsigned<T>(text);
}

// Holds the whole KEY=VALUE item so that an error about any part of it can quote the full setting.
// It keeps only a view, so the settings text must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view item) : item_(item) {}

  // Being noreturn lets callers use it as the last branch of a value-returning function and rely
  // on the checked condition afterwards.
  [[noreturn]] void fail(std::string_view reason) const {
    throw SettingsError(fmt::format("{}: {}", quote(item_), reason));
  }

  template <std::unsigned_integral T>
  T number(std::string_view text) const {
    // Rethrows a parse error as a SettingsError, so number errors reach the caller in the same
    // form as the other setting errors.
    try {
      return parse_number<T>(text);
    } catch (const ParseError& error) {
      fail(error.message());
    }
  }

  // Splits at the first colon, then at the first '@' after it: "attach-host-buffer:ENOMEM@2" fails
  // only the second such request. Names are tried before numbers on both sides. Without '@',
  // only_occurrence keeps its default.
  RequestFailure failure(std::string_view value) const {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) fail("expected REQUEST:ERROR or REQUEST:ERROR@N");
    const std::string_view request = value.substr(0, colon);
    std::string_view error = value.substr(colon + 1);
    RequestFailure failure;
    if (const auto at = error.find('@'); at != std::string_view::npos) {
      failure.only_occurrence = number<std::uint32_t>(error.substr(at + 1));
      if (failure.only_occurrence == 0) fail("occurrences count from 1");
      error = error.substr(0, at);
    }
    if (const RequestInfo* info = find_request_named(request)) {
      failure.request = info->number;
    } else if (!request.empty() && request.front() >= '0' && request.front() <= '9') {
      // A leading digit selects the numeric form, which also admits requests that have no name in
      // the table, in decimal or 0x notation.
      failure.request = number<unsigned long>(request);
    } else {
      fail(fmt::format("unknown request {}", quote(request)));
    }
    if (const auto code = error_number(error)) {
      failure.error = *code;
    } else if (!error.empty() && error.front() >= '0' && error.front() <= '9') {
      // Read as 64 bits so that the range check sees the full value before it is narrowed to int.
      // Cut to 32 bits first, 4294967297 would pass as error 1.
      const auto code = number<std::uint64_t>(error);
      if (code == 0 || code > kLargestErrorNumber) fail(fmt::format("error number {} is not from 1 to 4095", code));
      failure.error = static_cast<int>(code);
    } else {
      fail(fmt::format("unknown error {}", quote(error)));
    }
    return failure;
  }

 private:
  std::string_view item_;
};

}  // namespace

// Items are split at commas, so a value cannot contain one, but it may contain '=' because only
// the first separates key from value. The first bad item throws, and no partly filled settings are
// returned.
Settings parse_settings(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"transcript", "delay",     "time", "fault",   "stuck-mark", "stuck-ack",
                                               "take-marks", "take-acks", "fail", "package", "image",      "seed"};
  // The enumerators must follow the order of kKeys, because a name's position in the array is cast
  // to Key. The assertion below compares only the counts and would not notice two swapped entries.
  enum Key {
    Transcript,
    Delay,
    Time,
    FaultKey,
    StuckMark,
    StuckAck,
    TakeMarks,
    TakeAcks,
    Fail,
    Package,
    Image,
    Seed,
    KeyCount
  };
  static_assert(std::size(kKeys) == KeyCount);

  Settings settings;
  // The loop rejects an empty item, so empty text has to return the defaults before it. A trailing
  // comma, as in "delay=1,", does reach that check and is an error.
  if (text.empty()) return settings;
  bool given[KeyCount] = {};
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the count is npos, and substr takes the rest of the text.
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) throw SettingsError("empty setting");
    const Reader reader(item);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) reader.fail("expected KEY=VALUE");
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    const auto* found = std::find(std::begin(kKeys), std::end(kKeys), name);
    if (found == std::end(kKeys)) {
      throw SettingsError(fmt::format("unknown setting {} (known: {})", quote(name), fmt::join(kKeys, ", ")));
    }
    const auto key = static_cast<Key>(found - std::begin(kKeys));
    // Faults set separate flags and failures are appended to a list, so these two keys may repeat.
    // For the others a second value would silently replace the first.
    if (given[key] && key != FaultKey && key != Fail) throw SettingsError(fmt::format("{} given twice", quote(name)));
    given[key] = true;

    switch (key) {
      case Transcript:
        if (value.empty()) reader.fail("empty path");
        settings.transcript = value;
        break;
      case Delay: settings.delay = reader.number<std::uint32_t>(value); break;
      case Time:
        if (value != "real" && value != "virtual") reader.fail("expected real or virtual");
        settings.virtual_time = value == "virtual";
        break;
      case FaultKey:
        if (value == "reset-reply") {
          settings.wrong_reset_reply = true;
        } else if (value == "autoloader-busy") {
          settings.autoloader_stuck = true;
        } else if (value == "sentinel-reply") {
          settings.sentinel_reply = true;
        } else if (value == "loader-mark") {
          settings.loader_mark = true;
        } else {
          reader.fail("unknown fault (known: reset-reply, autoloader-busy, sentinel-reply, loader-mark)");
        }
        break;
      case StuckMark: settings.stuck_mark = reader.number<std::uint32_t>(value); break;
      case StuckAck: settings.stuck_acknowledge = reader.number<std::uint32_t>(value); break;
      case TakeMarks: settings.marks_taken = reader.number<std::uint32_t>(value); break;
      case TakeAcks: settings.acknowledgements_taken = reader.number<std::uint32_t>(value); break;
      case Fail: settings.failures.push_back(reader.failure(value)); break;
      case Package:
        if (value.empty()) reader.fail("empty path");
        settings.package = value;
        break;
      case Image:
        if (value.empty()) reader.fail("empty path");
        settings.image = value;
        break;
      case Seed: settings.seed = reader.number<std::uint64_t>(value); break;
      // No name maps to KeyCount; the case is there so that the switch names each enumerator.
      case KeyCount: break;
    }
    // Must come before the removal: npos + 1 wraps to 0, so nothing would be removed and the last
    // item would be read again.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return settings;
}

}  // namespace zuv::sim
