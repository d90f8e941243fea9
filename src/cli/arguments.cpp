// The argument table on CLI11. Every value that needs one of our own parsers
// is taken as text, checked by a validator that runs that parser (so a bad
// value is a usage error naming the argument), and converted once parsing has
// succeeded. Integers go through the same reader, because CLI11's own integer
// conversion also accepts octal, binary and hexadecimal prefixes.
//
// Where CLI11 reads a command line differently from what we promise, the
// line is settled before CLI11 sees it (the "--" of kernel-compile, "=" after
// an option) or its error is rebuilt (unexpected words, which CLI11 lists
// backwards). Help and version are written with the reports' writer, so that
// a failure to write them fails the run.
#include "cli/arguments.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>

#include "cli/value_parsers.hpp"
#include "common/output.hpp"
#include "common/text.hpp"

namespace zuv::cli {
namespace {

constexpr std::string_view kVersion = "0.1.0";

// A validator that runs a parser for its error message only.
template <class Parse>
CLI::Validator checked_by(Parse parse) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        try {
          parse(value);
          return {};
        } catch (const ParseError& error) {
          return fmt::format("invalid value '{}': {}", value, error.message());
        }
      },
      "", "");
}

template <class T>
T decimal(std::string_view text) {
  return parse_unsigned<T>(text, 10);
}

const CLI::Validator kU32 = checked_by([](std::string_view t) { return decimal<std::uint32_t>(t); });
const CLI::Validator kU64 = checked_by([](std::string_view t) { return decimal<std::uint64_t>(t); });
const CLI::Validator kAddress = checked_by(parse_u32);
const CLI::Validator kSymbol = checked_by(parse_symbol);
const CLI::Validator kNamedPath = checked_by(parse_named_path);
const CLI::Validator kGroupBy = checked_by(profile::parse_group_by);
const CLI::Validator kSortBy = checked_by(profile::parse_sort_by);
const CLI::Validator kKind = checked_by(package::parse_profile_step_kind);
const CLI::Validator kExportFormat = checked_by(profile::parse_export_format);

template <class T, class Parse>
std::vector<T> parse_all(const std::vector<std::string>& texts, Parse parse) {
  std::vector<T> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.push_back(parse(text));
  return values;
}

std::vector<Path> paths(const std::vector<std::string>& texts) {
  return parse_all<Path>(texts, [](const std::string& t) { return Path(t); });
}

std::optional<std::string> optional_text(const CLI::Option* option, const std::string& text) {
  return option->count() > 0 ? std::optional(text) : std::nullopt;
}

// The usage error for words that no argument takes, listed in the order
// given (CLI11's own text), with a hint on the line after it when there is
// one.
CLI::ExtrasError unexpected(const std::vector<std::string>& words, const std::string& hint = "") {
  std::string message =
      words.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
  for (const std::string& word : words) message += " " + word;
  if (!hint.empty()) message += "\n" + hint;
  return CLI::ExtrasError(message, CLI::ExitCodes::ExtrasError);
}

constexpr std::string_view kCompilerFlagsHint =
    "Flags for the kernel compiler go after --: zuv-cli kernel-compile SOURCE --sdk SDK -- FLAGS...";

// An option word that the command it stands in does not take.
struct UnknownOption {
  std::string word;  // as given, "--frob=2" too
  std::string name;  // "--frob"
  const CLI::App* scope;
};

// Every name an option of the command takes, "--long" and "-s".
std::vector<std::string> option_names(const CLI::App& scope) {
  std::vector<std::string> names;
  for (const CLI::Option* option : scope.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

std::string did_you_mean(const std::vector<std::string>& names) {
  return names.empty() ? "" : fmt::format("Did you mean {}?", either(names));
}

// A hint for the first unknown option that has one: the option of that
// command it was most likely meant to be, or where an option of the top
// level belongs.
std::string hint_for(const std::vector<UnknownOption>& unknown, const CLI::App& top) {
  for (const UnknownOption& option : unknown) {
    if (option.scope != &top && top.get_option_no_throw(option.name) != nullptr) {
      return fmt::format("{} is an option of zuv-cli itself, before any command: zuv-cli {}", option.name, option.name);
    }
    const std::vector<std::string> names = option_names(*option.scope);
    std::vector<std::string> meant;
    if (option.name.size() == 2 && option.name[1] != '-') {
      // A short option nothing has: the one long option of that letter.
      for (const std::string& name : names) {
        if (name.size() > 3 && name.starts_with("--") && name[2] == option.name[1]) meant.push_back(name);
      }
      if (meant.size() != 1) meant.clear();
    } else {
      meant = closest_names(option.name, names);
    }
    if (!meant.empty()) return did_you_mean(meant);
    if (option.scope->get_name() == "kernel-compile") return std::string(kCompilerFlagsHint);
  }
  return {};
}

// The words CLI11 left over, in command-line order. Each command keeps the
// words it could not place in order, but a subcommand hands what follows a
// "--" to the top level once its own positionals are full, so the lists are
// merged back along the command line. The "--" itself is no argument.
std::vector<std::string> left_over(const CLI::App& app, const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> lists{app.remaining(false)};
  for (const CLI::App* sub : app.get_subcommands()) lists.push_back(sub->remaining(true));
  std::vector<std::size_t> next(lists.size(), 0);
  std::vector<std::string> ordered;
  for (const std::string& word : words) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (next[i] < lists[i].size() && lists[i][next[i]] == word) {
        ++next[i];
        if (word != "--") ordered.push_back(word);
        break;
      }
    }
  }
  // Anything CLI11 made up itself (a part of a cluster of short options)
  // goes last.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (; next[i] < lists[i].size(); ++next[i]) {
      if (lists[i][next[i]] != "--") ordered.push_back(lists[i][next[i]]);
    }
  }
  return ordered;
}

// The options that choose, group and order the samples of a profile, in the
// same words for every command that queries one; each command registers them
// in its help's order, around its own options.
struct Selection {
  explicit Selection(std::string default_sort) : sort_by(std::move(default_sort)) {}

  std::string group_by = "kernel", sort_by, kind, kernel, operation_contains, at_offset, limit = "20";
  std::vector<std::string> tile, phase;
  bool shared_clock = false, json = false;
  const CLI::Option *kind_option = nullptr, *kernel_option = nullptr, *operation_option = nullptr,
                    *at_offset_option = nullptr;

  void add_filters(CLI::App* sub, const char* sort_help = "") {
    sub->add_option("--group-by", group_by)->type_name("GROUP_BY")->check(kGroupBy)->capture_default_str();
    sub->add_option("--sort-by", sort_by, sort_help)->type_name("SORT_BY")->check(kSortBy)->capture_default_str();
    kind_option = sub->add_option("--kind", kind)->type_name("KIND")->check(kKind);
    kernel_option = sub->add_option("--kernel", kernel)->type_name("KERNEL");
    operation_option = sub->add_option("--operation-contains", operation_contains)->type_name("OPERATION_CONTAINS");
    sub->add_option("--tile", tile)->type_name("TILE")->allow_extra_args(false)->check(kU32);
    sub->add_option("--phase", phase)->type_name("PHASE")->allow_extra_args(false)->check(kU32);
  }
  // The time axis, the limit and --json, which come last.
  void add_axis_and_form(CLI::App* sub) {
    at_offset_option =
        sub->add_option("--at-offset", at_offset, "Restrict matches to samples active at this normalized cycle offset")
            ->type_name("AT_OFFSET")
            ->check(kU64);
    sub->add_flag("--shared-clock", shared_clock,
                  "Preserve the leading shared-clock interval before every tile has entered profiling");
    sub->add_option("--limit", limit)->type_name("LIMIT")->check(kU64)->capture_default_str();
    sub->add_flag("--json", json);
  }

  void fill(ProfileSelection& command) const {
    command.group_by = profile::parse_group_by(group_by);
    command.sort_by = profile::parse_sort_by(sort_by);
    if (kind_option->count() > 0) command.kind = package::parse_profile_step_kind(kind);
    command.kernel = optional_text(kernel_option, kernel);
    command.operation_contains = optional_text(operation_option, operation_contains);
    command.tile = parse_all<std::uint32_t>(tile, decimal<std::uint32_t>);
    command.phase = parse_all<std::uint32_t>(phase, decimal<std::uint32_t>);
    if (at_offset_option->count() > 0) command.at_offset = decimal<std::uint64_t>(at_offset);
    command.shared_clock = shared_clock;
    command.limit = decimal<std::uint64_t>(limit);
    command.json = json;
  }
};

// Owns the text storage that CLI11 writes into and the functions that turn a
// parsed subcommand into its Command.
class Table {
 public:
  Table();
  CLI::App& app() { return app_; }
  // The Command of the subcommand that was parsed.
  Command finish(const CLI::App* chosen) const;
  CLI::App* help_subcommand() const { return help_; }
  bool has_subcommand(std::string_view name) const {
    for (const CLI::App* sub : app_.get_subcommands({})) {
      if (sub->get_name() == name) return true;
    }
    return false;
  }
  std::vector<std::string> subcommand_names() const {
    std::vector<std::string> names;
    for (const CLI::App* sub : app_.get_subcommands({})) names.push_back(sub->get_name());
    return names;
  }
  const std::vector<std::string>& help_topic() const { return help_topic_; }
  const std::vector<std::string>& stray_flags() const { return stray_flags_; }
  void set_separator_flags(std::vector<std::string> flags) { separator_flags_ = std::move(flags); }

 private:
  CLI::App* subcommand(const char* name, const char* about = "") { return app_.add_subcommand(name, about); }
  template <class T>
  CLI::Option* positional(CLI::App* sub, const char* value_name, T& storage) {
    return sub->add_option(value_name, storage)->type_name("");
  }
  template <class T>
  CLI::Option* option(CLI::App* sub, const char* flags, const char* value_name, T& storage, const char* help = "") {
    return sub->add_option(flags, storage, help)->type_name(value_name);
  }
  void add(CLI::App* sub, std::function<Command()> make) { makers_.emplace_back(sub, std::move(make)); }

  CLI::App app_{"Low-level Vantrel ZUV tools", "zuv-cli"};
  std::vector<std::pair<CLI::App*, std::function<Command()>>> makers_;
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_topic_;
  std::vector<std::string> stray_flags_;
  std::vector<std::string> separator_flags_;
  // Raw texts, one holder per subcommand, kept alive with the table.
  std::vector<std::shared_ptr<void>> storage_;

  template <class T>
  T& hold() {
    auto held = std::make_shared<T>();
    storage_.push_back(held);
    return *held;
  }
};

Table::Table() {
  app_.get_formatter()->column_width(44);
  app_.set_version_flag("-V,--version", fmt::format("zuv-cli {}", kVersion));
  app_.require_subcommand(1);
  app_.failure_message([](const CLI::App*, const CLI::Error& e) {
    return fmt::format("error: {}\nRun with --help for more information.\n", e.what());
  });

  {
    struct Raw {
      std::string source_directory;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("kernel-build-id", "Hash kernel sources to identify compatible cycle measurements");
    positional(sub, "SOURCE_DIRECTORY", raw.source_directory)->required();
    add(sub, [&raw] { return KernelBuildId{raw.source_directory}; });
  }
  {
    struct Raw {
      std::string source, name, sdk;
      const CLI::Option* name_option;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("kernel-compile");
    positional(sub, "SOURCE", raw.source)->required();
    raw.name_option = option(sub, "--name", "NAME", raw.name);
    option(sub, "--sdk", "SDK", raw.sdk)->required()->envname("QANDOR_SDK_ENABLED");
    // Shown in the help; words only reach it from after the "--" separator,
    // which parse_arguments takes off before CLI11 sees the line.
    positional(sub, "FLAGS", stray_flags_)->expected(0, -1)->description("Flags for the kernel compiler, after --");
    add(sub, [this, &raw] {
      return KernelCompile{raw.source, optional_text(raw.name_option, raw.name), raw.sdk, separator_flags_};
    });
  }
  {
    struct Raw {
      std::string object;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("object-inspect");
    positional(sub, "OBJECT", raw.object)->required();
    add(sub, [&raw] { return ObjectInspect{raw.object}; });
  }
  {
    struct Raw {
      std::vector<std::string> objects, symbol;
      std::string output, base = "0x4c000", entry;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("object-link");
    positional(sub, "OBJECTS", raw.objects)->required();
    option(sub, "-o,--output", "OUTPUT", raw.output)->required();
    option(sub, "--base", "BASE", raw.base)->check(kAddress)->capture_default_str();
    option(sub, "--entry", "ENTRY", raw.entry)->required();
    option(sub, "--symbol", "SYMBOL", raw.symbol)->allow_extra_args(false)->check(kSymbol);
    add(sub, [&raw] {
      return ObjectLink{paths(raw.objects), raw.output, parse_u32(raw.base), raw.entry,
                        parse_all<std::pair<std::string, std::uint32_t>>(raw.symbol, parse_symbol)};
    });
  }
  {
    struct Raw {
      std::string package, tile;
      bool bindings = false;
      const CLI::Option* tile_option;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("package-inspect");
    positional(sub, "PACKAGE", raw.package)->required();
    sub->add_flag("--bindings", raw.bindings);
    raw.tile_option = option(sub, "--tile", "TILE", raw.tile)->allow_extra_args(false)->check(kU32);
    add(sub, [&raw] {
      std::optional<std::uint32_t> tile;
      if (raw.tile_option->count() > 0) tile = decimal<std::uint32_t>(raw.tile);
      return PackageInspect{raw.package, raw.bindings, tile};
    });
  }
  {
    struct Raw {
      std::string profile;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("profile-inspect");
    positional(sub, "PROFILE", raw.profile)->required();
    add(sub, [&raw] { return ProfileInspect{raw.profile}; });
  }
  {
    struct Raw {
      std::string package, device_output, output, clock_hz = "1500000000";
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("profile-extract");
    positional(sub, "PACKAGE", raw.package)->required();
    positional(sub, "DEVICE_OUTPUT", raw.device_output)->required();
    option(sub, "-o,--output", "OUTPUT", raw.output)->required();
    option(sub, "--clock-hz", "CLOCK_HZ", raw.clock_hz)->check(kU64)->capture_default_str();
    add(sub, [&raw] {
      return ProfileExtract{raw.package, raw.device_output, raw.output, decimal<std::uint64_t>(raw.clock_hz)};
    });
  }
  {
    struct Raw {
      std::string profile, output;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("profile-render");
    positional(sub, "PROFILE", raw.profile)->required();
    option(sub, "-o,--output", "OUTPUT", raw.output)->required();
    add(sub, [&raw] { return ProfileRender{raw.profile, raw.output}; });
  }
  {
    struct Raw {
      std::vector<std::string> profiles;
      std::string output, target = "zuv21", build_id;
    };
    auto& raw = hold<Raw>();
    auto* sub =
        subcommand("profile-calibrate", "Collate profiled local work into a machine-readable estimator database");
    positional(sub, "PROFILES", raw.profiles)->required();
    option(sub, "-o,--output", "OUTPUT", raw.output)->required();
    option(sub, "--target", "TARGET", raw.target)->capture_default_str();
    option(sub, "--build-id", "BUILD_ID", raw.build_id,
           "Kernel/runtime build identity used to reject stale measurements")
        ->required();
    add(sub, [&raw] { return ProfileCalibrate{paths(raw.profiles), raw.output, raw.target, raw.build_id}; });
  }
  {
    struct Raw {
      std::string profile;
      Selection selection{"phase-cycles"};
      std::string samples = "0";
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("profile-query");
    positional(sub, "PROFILE", raw.profile)->required();
    raw.selection.add_filters(sub);
    option(sub, "--samples", "SAMPLES", raw.samples, "Include the longest matching individual samples")
        ->check(kU64)
        ->capture_default_str();
    raw.selection.add_axis_and_form(sub);
    add(sub, [&raw] {
      ProfileQuery query;
      query.profile = raw.profile;
      raw.selection.fill(query);
      query.samples = decimal<std::uint64_t>(raw.samples);
      return query;
    });
  }
  {
    struct Raw {
      std::string base, next;
      Selection selection{"work-cycles"};
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("profile-diff", "Compare the groups of two profiles: what was added, removed or changed");
    positional(sub, "BASE", raw.base)->required()->description("The profile compared against");
    positional(sub, "NEW", raw.next)->required()->description("The profile compared with it");
    raw.selection.add_filters(sub,
                              "Order by the absolute change of this amount, largest first, then by name (name: by "
                              "name alone)");
    raw.selection.add_axis_and_form(sub);
    add(sub, [&raw] {
      ProfileDiff diff;
      diff.base_profile = raw.base;
      diff.new_profile = raw.next;
      raw.selection.fill(diff);
      return diff;
    });
  }
  {
    struct Raw {
      std::string profile, output, format = "chrome-trace";
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("profile-export", "Write a profile for Perfetto UI, chrome://tracing or speedscope");
    positional(sub, "PROFILE", raw.profile)->required();
    option(sub, "-o,--output", "OUTPUT", raw.output)->required();
    option(sub, "--format", "FORMAT", raw.format, "{chrome-trace,speedscope}: Trace Event Format JSON or speedscope's file format")
        ->check(kExportFormat)
        ->capture_default_str();
    add(sub, [&raw] { return ProfileExport{raw.profile, raw.output, profile::parse_export_format(raw.format)}; });
  }
  {
    struct Raw {
      std::string device = "/dev/zuv0";
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("device-probe");
    option(sub, "--device", "DEVICE", raw.device)->capture_default_str();
    add(sub, [&raw] { return DeviceProbe{raw.device}; });
  }
  {
    struct Raw {
      std::string package, bootloader, configuration, final_mark = "0", device = "/dev/zuv0";
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("load");
    positional(sub, "PACKAGE", raw.package)->required();
    positional(sub, "BOOTLOADER", raw.bootloader)->required();
    positional(sub, "CONFIGURATION", raw.configuration)->required();
    option(sub, "--final-mark", "FINAL_MARK", raw.final_mark)->check(kU32)->capture_default_str();
    option(sub, "--device", "DEVICE", raw.device)->capture_default_str();
    add(sub, [&raw] {
      return Load{raw.package, raw.bootloader, raw.configuration, decimal<std::uint32_t>(raw.final_mark), raw.device};
    });
  }
  {
    struct Raw {
      std::string package, bootloader, configuration, device = "/dev/zuv0";
      std::vector<std::string> input, output, calls;
    };
    auto& raw = hold<Raw>();
    auto* sub = subcommand("host-run");
    positional(sub, "PACKAGE", raw.package)->required();
    positional(sub, "BOOTLOADER", raw.bootloader)->required();
    positional(sub, "CONFIGURATION", raw.configuration)->required();
    option(sub, "--device", "DEVICE", raw.device)->capture_default_str();
    option(sub, "--input", "INPUT", raw.input)->allow_extra_args(false)->check(kNamedPath);
    option(sub, "--output", "OUTPUT", raw.output)->allow_extra_args(false)->check(kNamedPath);
    positional(sub, "CALLS", raw.calls)->required();
    add(sub, [&raw] {
      using Named = std::pair<std::string, Path>;
      return HostRun{raw.package,
                     raw.bootloader,
                     raw.configuration,
                     raw.device,
                     parse_all<Named>(raw.input, parse_named_path),
                     parse_all<Named>(raw.output, parse_named_path),
                     raw.calls};
    });
  }

  help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand");
  help_->add_option("COMMAND", help_topic_)->type_name("")->expected(0, 1);
}

Command Table::finish(const CLI::App* chosen) const {
  for (const auto& [sub, make] : makers_) {
    if (sub == chosen) return make();
  }
  throw unexpected({chosen->get_name()});
}

// Settles a value attached with "=" before CLI11 sees the line. CLI11 reads
// "--name=" as "--name" followed by the next word, so an empty attached value
// becomes a word of its own; and it reads a value given to an option that
// takes none ("--json=false" even turns the flag off), so that is refused.
// Words that an option takes as its value are passed over, as CLI11 does, and
// so is everything after a "--" separator. Options that the command they
// stand in does not take are noted in `unknown`, for the usage error: CLI11
// may report something else first (a missing argument) when one was meant
// for another.
std::vector<std::string> settle_attached_values(Table& table, const std::vector<std::string>& words,
                                                std::vector<UnknownOption>& unknown) {
  std::vector<std::string> settled;
  settled.reserve(words.size() + 1);
  const CLI::App* scope = &table.app();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      settled.insert(settled.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (word.size() < 2 || word.front() != '-') {
      if (scope == &table.app() && table.has_subcommand(word)) scope = table.app().get_subcommand(word);
      settled.push_back(word);
      continue;
    }
    const std::size_t equals = word.starts_with("--") ? word.find('=') : std::string::npos;
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = scope->get_option_no_throw(name);
    const bool takes_value = option != nullptr && option->get_items_expected_max() > 0;
    // "-ofile" is "-o" with its value; "-5" is a number, not an option.
    const bool short_with_value = word[1] != '-' && scope->get_option_no_throw(word.substr(0, 2)) != nullptr;
    if (option == nullptr && !short_with_value && !(word[1] >= '0' && word[1] <= '9')) {
      unknown.push_back({word, name, scope});
    }
    if (option == nullptr || equals == std::string::npos) {
      settled.push_back(word);
      if (takes_value && i + 1 < words.size()) settled.push_back(words[++i]);
      continue;
    }
    const std::string value = word.substr(equals + 1);
    if (!takes_value) {
      throw CLI::ArgumentMismatch(fmt::format("{}: invalid value '{}': the option takes no value", name, value));
    }
    settled.push_back(value.empty() ? name : word);
    if (value.empty()) settled.emplace_back();
  }
  return settled;
}

}  // namespace

ParseOutcome parse_arguments(int argc, const char* const* argv) {
  Table table;
  CLI::App& app = table.app();
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }

  // kernel-compile takes its compiler flags only after "--". CLI11 would put
  // a stray word before the separator into the same list, so the words after
  // the separator are taken off here and anything CLI11 still puts into
  // FLAGS is refused below.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t first_word = 0;
  while (first_word < args.size() && args[first_word].starts_with("-") && args[first_word] != "--") {
    ++first_word;
  }
  if (first_word < args.size() && args[first_word] == "kernel-compile") {
    const auto separator = std::find(args.begin() + static_cast<std::ptrdiff_t>(first_word), args.end(), "--");
    if (separator != args.end()) {
      table.set_separator_flags(std::vector<std::string>(separator + 1, args.end()));
      args.erase(separator, args.end());
    }
  }

  try {
    // CLI11 would call an unknown word a missing subcommand; name it instead.
    if (first_word + 1 < static_cast<std::size_t>(argc) && !table.has_subcommand(argv[first_word + 1])) {
      const std::string word = argv[first_word + 1];
      throw unexpected({word}, did_you_mean(closest_names(word, table.subcommand_names())));
    }
    std::vector<UnknownOption> unknown;
    const std::vector<std::string> words = settle_attached_values(table, args, unknown);
    args.assign(words.rbegin(), words.rend());  // CLI11 takes a reversed vector
    try {
      app.parse(args);
    } catch (const CLI::ExtrasError&) {
      throw unexpected(left_over(app, words), hint_for(unknown, app));
    } catch (const CLI::RequiredError&) {
      // "PROFILE is required" for "profile-query --version", "A subcommand is
      // required" for "--verison": the unknown option is what went wrong.
      if (unknown.empty()) throw;
      std::vector<std::string> unknown_words;
      for (const UnknownOption& option : unknown) unknown_words.push_back(option.word);
      throw unexpected(unknown_words, hint_for(unknown, app));
    }
    if (!table.stray_flags().empty()) throw unexpected(table.stray_flags(), std::string(kCompilerFlagsHint));
    const auto chosen = app.get_subcommands();
    if (chosen.front() == table.help_subcommand()) {
      const auto& topic = table.help_topic();
      // App::help would describe the selected subcommand, "help" itself.
      const auto formatter = app.get_formatter();
      if (topic.empty()) {
        write_stdout(formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
      } else if (table.has_subcommand(topic.front())) {
        const CLI::App* sub = app.get_subcommand(topic.front());
        write_stdout(formatter->make_help(sub, app.get_name() + " " + sub->get_name(), CLI::AppFormatMode::Normal));
      } else {
        throw unexpected({topic.front()}, did_you_mean(closest_names(topic.front(), table.subcommand_names())));
      }
      return 0;
    }
    return Arguments{table.finish(chosen.front())};
  } catch (const CLI::ParseError& error) {
    std::ostringstream help_or_version;
    const int status = app.exit(error, help_or_version, std::cerr);
    write_stdout(help_or_version.str());
    return status == 0 ? 0 : 2;
  }
}

}  // namespace zuv::cli
