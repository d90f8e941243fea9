// The program's logging facility: events only, each with a fixed message and
// named fields, filtered by target and level, written to standard output.
//
// The filter comes from ZUV_LOG: comma-separated directives, each a level
// ("debug") or target=level ("zuv_driver=trace"). A target directive applies
// to every target that starts with it; the longest one wins, then the bare
// level. Of two directives for the same target (or two bare levels) the later
// counts. Levels: off, error, warn, info, debug, trace. An unset or unreadable
// filter is "info". ZUV_LOG_FORMAT=json selects one JSON object per line.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  template <class T>
  Field(std::string_view field_name, T&& field_value)
      : name(field_name), value(to_value(std::forward<T>(field_value))) {}

  std::string_view name;
  Value value;

 private:
  template <class T>
  static Value to_value(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::same_as<D, bool>) {
      return v;
    } else if constexpr (std::signed_integral<D>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::unsigned_integral<D>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::floating_point<D>) {
      return static_cast<double>(v);
    } else {
      return std::string(std::forward<T>(v));
    }
  }
};

class Filter {
 public:
  // Parses a directive list; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::optional<Level> default_level_;
  std::vector<Directive> directives_;  // sorted by target, one per target
};

enum class Format { Human, Json };

// Installs the process-wide logger once, reading ZUV_LOG and ZUV_LOG_FORMAT.
void init_tracing();

// Installs a logger explicitly; used by init_tracing and by tests.
void install(Filter filter, Format format);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Formats one event line (without the newline); exposed for tests.
std::string format_event(Format format, std::string_view timestamp, Level level, std::string_view message,
                         std::initializer_list<Field> fields);

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

}  // namespace zuv::log
