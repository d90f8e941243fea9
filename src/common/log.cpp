// Our own small event logger. It has no spans, no threads and no buffering of
// its own: each event is one line written to stdout with the same stdio stream
// the reports use, so report lines and events keep their order.
#include "common/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/output.hpp"
#include "common/text.hpp"

namespace zuv::log {
namespace {

struct Logger {
  Filter filter = *Filter::parse("info");
  Format format = Format::Human;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {{"off", Level::Off},     {"error", Level::Error},
                                                                 {"warn", Level::Warn},   {"info", Level::Info},
                                                                 {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : names) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// UTC whatever TZ says, as the "Z" promises: {fmt} 9 writes a time point
// of the system clock in local time.
std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)),
                     micros);
}

std::string human_value(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return quote(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  // One level per target, the last given for it, kept sorted by target so
  // that enabled() can search for each prefix of an event's target. An
  // ordered map costs what its distinct targets cost, however often a
  // target repeats and whatever the names.
  std::map<std::string_view, Level> targets;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const auto equals = item.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.default_level_ = level;
      } else {
        const std::string_view target = trim(item.substr(0, equals));
        const auto level = parse_level(trim(item.substr(equals + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        targets.insert_or_assign(target, *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!filter.default_level_ && targets.empty()) return std::nullopt;
  filter.directives_.reserve(targets.size());
  for (const auto& [target, level] : targets) filter.directives_.push_back({std::string(target), level});
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest directive that is a prefix of the target decides. Targets are
  // the program's own short module names, so trying each prefix is cheaper
  // than looking at every directive, of which a filter may have many.
  for (std::size_t length = target.size(); length > 0; --length) {
    const std::string_view prefix = target.substr(0, length);
    const auto found = std::lower_bound(directives_.begin(), directives_.end(), prefix,
                                        [](const Directive& d, std::string_view t) { return d.target < t; });
    if (found != directives_.end() && found->target == prefix) return level <= found->level;
  }
  return level <= default_level_.value_or(Level::Off);
}

void install(Filter filter, Format format) {
  logger().filter = std::move(filter);
  logger().format = format;
}

void init_tracing() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::optional<Filter> filter;
  if (const char* text = std::getenv("ZUV_LOG")) filter = Filter::parse(text);
  const char* format = std::getenv("ZUV_LOG_FORMAT");
  install(filter ? *filter : *Filter::parse("info"),
          format && std::string_view(format) == "json" ? Format::Json : Format::Human);
}

bool enabled(Level level, std::string_view target) {
  return logger().filter.enabled(level, target);
}

std::string format_event(Format format, std::string_view timestamp, Level level, std::string_view message,
                         std::initializer_list<Field> fields) {
  if (format == Format::Json) {
    nlohmann::ordered_json object;
    object["timestamp"] = timestamp;
    object["level"] = level_name(level);
    nlohmann::ordered_json& body = object["fields"];
    body["message"] = message;
    for (const Field& field : fields) {
      std::visit([&](const auto& v) { body[std::string(field.name)] = v; }, field.value);
    }
    // Replace invalid UTF-8 rather than failing to log.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::string line = fmt::format("{} {:>5} {}", timestamp, level_name(level), message);
  for (const Field& field : fields) {
    line += fmt::format(" {}={}", field.name, human_value(field.value));
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = format_event(logger().format, timestamp_now(), level, message, fields);
  line += '\n';
  write_stdout_quietly(line);
}

}  // namespace zuv::log
