/*
 * Feeds word lists to parse_arguments and compares the command struct that comes back, field by
 * field, with what the words should mean. Most cases go through parse_as, which calls parse and
 * then demands one alternative of Command. The exit-status test calls parse_arguments directly,
 * because there an ended run is the expected result. The value parsers are also tested on their
 * own, without a command line around them. Together the cases pin down defaults, the order of
 * repeated options, empty values and words that merely look like options.
 */
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

#include "cli/value_parsers.hpp"
#include "common/text.hpp"

namespace zuv::cli {
namespace {

// The words leave out the program name, which is put in front here as argv[0], so {"load", "a"}
// reaches the parser with argc 3. If the parser ends the run, the test is marked as failed but
// goes on with an empty DeviceProbe, so that callers still receive a Command.
Command parse(std::initializer_list<const char*> words) {
  std::vector<const char*> argv{"zuv-cli"};
  argv.insert(argv.end(), words.begin(), words.end());
  ParseOutcome outcome = parse_arguments(static_cast<int>(argv.size()), argv.data());
  if (const int* status = std::get_if<int>(&outcome)) {
    // Not FAIL(), since gtest's fatal macros return without a value and do not compile in a
    // function that has a result.
    ADD_FAILURE() << "parser ended the run with status " << *status;
    return DeviceProbe{};
  }
  return std::get<Arguments>(outcome).command;
}

// The index in the failure message counts from 0 in the order of the Command variant, so 3 means
// ObjectLink. Index 12 right after a status failure is just the DeviceProbe that parse returned.
// The default T lets the caller's checks run on, so one bad parse can report several failures.
template <class T>
T parse_as(std::initializer_list<const char*> words) {
  Command command = parse(words);
  if (!std::holds_alternative<T>(command)) {
    ADD_FAILURE() << "parsed as alternative " << command.index();
    return T{};
  }
  return std::get<T>(command);
}

TEST(ValueParsers, U32DecimalAndHexadecimal) {
  // 4 * 65536 + 12 * 4096 = 311296, so this line and the next give one number in both notations.
  EXPECT_EQ(parse_u32("0x4c000"), 311296u);
  EXPECT_EQ(parse_u32("311296"), 311296u);
  EXPECT_EQ(parse_u32("0xFFFFffff"), 0xffffffffu);
  // A plus sign is accepted even after the prefix, and the digits are still read as hexadecimal:
  // 0x+10 is 16.
  EXPECT_EQ(parse_u32("0x+10"), 16u);
  // The prefix must be a lower-case 0x, although the digits after it may mix cases, as in
  // 0xFFFFffff.
  EXPECT_THROW(parse_u32("0X4c000"), ParseError);
}

TEST(ValueParsers, SymbolAndNamedPathSplitAtFirstEquals) {
  EXPECT_EQ(parse_symbol("main=0x100"), (std::pair<std::string, std::uint32_t>{"main", 256}));
  // An empty name is not refused at this level.
  EXPECT_EQ(parse_symbol("=0x100"), (std::pair<std::string, std::uint32_t>{"", 256}));
  EXPECT_EQ(parse_named_path("data=in.bin"), (std::pair<std::string, Path>{"data", "in.bin"}));
  // Later equals signs belong to the path, so a file name may contain them.
  EXPECT_EQ(parse_named_path("data=dir/a=b"), (std::pair<std::string, Path>{"data", "dir/a=b"}));
}

TEST(Arguments, ObjectLinkDefaultsAndRepeatedSymbolsInOrder) {
  // In "--symbol=a=0x10" the first equals sign ends the option name and the second splits the
  // symbol from its address, which gives {"a", 16}.
  const auto link = parse_as<ObjectLink>(
      {"object-link", "a.o", "b.o", "-o", "out.bin", "--entry", "main", "--symbol", "z=1", "--symbol=a=0x10"});
  EXPECT_EQ(link.objects, (std::vector<Path>{"a.o", "b.o"}));
  EXPECT_EQ(link.output, "out.bin");
  EXPECT_EQ(link.base, 0x4c000u);
  EXPECT_EQ(link.entry, "main");
  // z stays ahead of a: sorting the list would change which address wins when a name is repeated.
  EXPECT_EQ(link.symbol, (std::vector<std::pair<std::string, std::uint32_t>>{{"z", 1}, {"a", 16}}));
  EXPECT_EQ(parse_as<ObjectLink>({"object-link", "a.o", "--output=x", "--entry", "e", "--base=311296"}).base, 0x4c000u);
}

TEST(Arguments, KernelCompileCollectsFlagsAfterSeparator) {
  // The separator hands over everything behind it, so this --name is a compiler flag and leaves
  // the command's own name unset.
  const auto compile =
      parse_as<KernelCompile>({"kernel-compile", "src.c", "--sdk", "/opt/sdk", "--", "-O2", "-g", "--name"});
  EXPECT_EQ(compile.source, "src.c");
  EXPECT_EQ(compile.sdk, "/opt/sdk");
  EXPECT_FALSE(compile.name);
  EXPECT_EQ(compile.flags, (std::vector<std::string>{"-O2", "-g", "--name"}));

  ::setenv("QANDOR_SDK_ENABLED", "/from/env", 1);
  // Both parses happen while the variable is set, and it is removed before the checks so that it
  // does not leak into later tests. It fills sdk when --sdk is missing and loses to an explicit
  // --sdk.
  const auto from_env = parse_as<KernelCompile>({"kernel-compile", "--name", "k", "src.c"});
  const auto given = parse_as<KernelCompile>({"kernel-compile", "src.c", "--sdk", "/given"});
  ::unsetenv("QANDOR_SDK_ENABLED");
  EXPECT_EQ(from_env.sdk, "/from/env");
  EXPECT_EQ(from_env.name, std::optional<std::string>("k"));
  EXPECT_TRUE(from_env.flags.empty());
  EXPECT_EQ(given.sdk, "/given");
}

// profile-diff takes profile-query's selection with a sort of its own, two
// profiles in order, and no sample listing.
TEST(Arguments, ProfileDiffTakesTheQuerySelection) {
  const auto defaults = parse_as<ProfileDiff>({"profile-diff", "a.prof", "b.prof"});
  EXPECT_EQ(defaults.base_profile, "a.prof");
  EXPECT_EQ(defaults.new_profile, "b.prof");
  EXPECT_EQ(defaults.group_by, profile::GroupBy::Kernel);
  // ProfileSelection itself starts with PhaseCycles, so this holds only if the parser sets a
  // separate default for profile-diff.
  EXPECT_EQ(defaults.sort_by, profile::SortBy::WorkCycles);
  // Tests presence, not content: an option wrongly set to empty text or to 0 would fail here as
  // well.
  EXPECT_FALSE(defaults.kind || defaults.kernel || defaults.operation_contains || defaults.at_offset);
  EXPECT_EQ(defaults.limit, 20u);
  EXPECT_FALSE(defaults.shared_clock || defaults.json);

  // The two bare words stand among the options, and their position decides their role: new.prof
  // comes first and so becomes the base profile, whatever its name suggests.
  const auto diff = parse_as<ProfileDiff>({"profile-diff",
                                           "--tile",
                                           "4",
                                           "new.prof",
                                           "--tile=2",
                                           "--phase",
                                           "9",
                                           "--kind",
                                           "idle",
                                           "--group-by",
                                           "tile",
                                           "--sort-by",
                                           "samples",
                                           "--kernel=",
                                           "--operation-contains",
                                           "x",
                                           "--at-offset",
                                           "3",
                                           "--shared-clock",
                                           "--limit",
                                           "0",
                                           "--json",
                                           "old.prof"});
  EXPECT_EQ(diff.base_profile, "new.prof");
  EXPECT_EQ(diff.new_profile, "old.prof");
  EXPECT_EQ(diff.tile, (std::vector<std::uint32_t>{4, 2}));
  EXPECT_EQ(diff.phase, (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(diff.kind, package::ProfileStepKind::Idle);
  EXPECT_EQ(diff.group_by, profile::GroupBy::Tile);
  EXPECT_EQ(diff.sort_by, profile::SortBy::Samples);
  // An unset optional does not equal "", so this also proves that the option was recorded as
  // given.
  EXPECT_EQ(diff.kernel, "");
  EXPECT_EQ(diff.operation_contains, "x");
  EXPECT_EQ(diff.at_offset, 3u);
  EXPECT_TRUE(diff.shared_clock);
  // An explicit 0 must replace the default of 20 and not be taken for a missing option.
  EXPECT_EQ(diff.limit, 0u);
  EXPECT_TRUE(diff.json);
}

TEST(Arguments, ProfileQueryDefaultsAndCollectedLists) {
  const auto defaults = parse_as<ProfileQuery>({"profile-query", "p.prof"});
  EXPECT_EQ(defaults.group_by, profile::GroupBy::Kernel);
  EXPECT_EQ(defaults.sort_by, profile::SortBy::PhaseCycles);
  EXPECT_FALSE(defaults.kind || defaults.kernel || defaults.operation_contains || defaults.at_offset);
  EXPECT_EQ(defaults.samples, 0u);
  EXPECT_EQ(defaults.limit, 20u);
  EXPECT_FALSE(defaults.shared_clock || defaults.json);

  const auto query = parse_as<ProfileQuery>({"profile-query",
                                             "p.prof",
                                             "--tile",
                                             "3",
                                             "--tile",
                                             "1",
                                             "--tile=3",
                                             "--phase",
                                             "7",
                                             "--kind",
                                             "sync",
                                             "--group-by",
                                             "metadata",
                                             "--sort-by",
                                             "name",
                                             "--kernel",
                                             "",
                                             "--operation-contains",
                                             "mat mul",
                                             "--samples",
                                             "5",
                                             "--at-offset",
                                             "18446744073709551615",
                                             "--limit",
                                             "0",
                                             "--shared-clock",
                                             "--json"});
  // Repeats are neither merged nor sorted, whether written with a space or with an equals sign.
  EXPECT_EQ(query.tile, (std::vector<std::uint32_t>{3, 1, 3}));
  EXPECT_EQ(query.phase, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(query.kind, package::ProfileStepKind::Synchronization);
  EXPECT_EQ(query.group_by, profile::GroupBy::Metadata);
  EXPECT_EQ(query.sort_by, profile::SortBy::Name);
  // Here the empty text arrives as a word of its own, and it must be consumed as the value of
  // --kernel.
  EXPECT_EQ(query.kernel, std::optional<std::string>(""));
  EXPECT_EQ(query.operation_contains, std::optional<std::string>("mat mul"));
  EXPECT_EQ(query.samples, 5u);
  // 18446744073709551615 is 2^64 - 1, so the full unsigned range has to parse without overflow.
  EXPECT_EQ(query.at_offset, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(query.limit, 0u);
  EXPECT_TRUE(query.shared_clock && query.json);
}

TEST(Arguments, DeviceCommandsAndNamedPaths) {
  // The first three bare words fill package, bootloader and configuration; those that follow are
  // calls, even with options in between. An --input takes a single pair, so "first" is not
  // swallowed by the one before it.
  const auto run = parse_as<HostRun>({"host-run", "app.pkg", "boot.elf", "cfg.bin", "--input", "data=dir/a=b",
                                      "--output", "out=o.bin", "--input", "w=w.bin", "first", "second"});
  EXPECT_EQ(run.device, "/dev/zuv0");
  using Named = std::vector<std::pair<std::string, Path>>;
  EXPECT_EQ(run.input, (Named{{"data", "dir/a=b"}, {"w", "w.bin"}}));
  EXPECT_EQ(run.output, (Named{{"out", "o.bin"}}));
  EXPECT_EQ(run.calls, (std::vector<std::string>{"first", "second"}));

  const auto load = parse_as<Load>({"load", "a", "b", "c", "--device", "sim:", "--final-mark", "7"});
  EXPECT_EQ(load.device, "sim:");
  EXPECT_EQ(load.final_mark, 7u);
  EXPECT_EQ(parse_as<Load>({"load", "a", "b", "c"}).final_mark, 0u);

  const auto inspect = parse_as<PackageInspect>({"package-inspect", "app.pkg", "--bindings", "--tile", "4294967295"});
  EXPECT_TRUE(inspect.bindings);
  // The largest 32-bit value is an ordinary tile number here. A missing --tile shows as an empty
  // optional, not as a reserved number.
  EXPECT_EQ(inspect.tile, std::optional<std::uint32_t>(4294967295u));
  EXPECT_FALSE(parse_as<PackageInspect>({"package-inspect", "app.pkg"}).tile);

  // The struct starts clock_hz at 0, so the 1500000000 has to come from the parser.
  EXPECT_EQ(parse_as<ProfileExtract>({"profile-extract", "p", "d", "-o", "x"}).clock_hz, 1500000000u);
  EXPECT_EQ(parse_as<ProfileCalibrate>({"profile-calibrate", "a", "b", "-o", "x", "--build-id", "id"}).target, "zuv21");
}

TEST(Arguments, EmptyValueAfterEqualsIsTheValue) {
  // "--name=" must not reach for the next word: if it did, src.c would become the name and the
  // source would be missing.
  const auto compile = parse_as<KernelCompile>({"kernel-compile", "--name=", "src.c", "--sdk="});
  EXPECT_EQ(compile.name, std::optional<std::string>(""));
  EXPECT_EQ(compile.source, "src.c");
  EXPECT_EQ(compile.sdk, "");

  const auto query =
      parse_as<ProfileQuery>({"profile-query", "--kernel=", "p.prof", "--operation-contains=", "--json"});
  EXPECT_EQ(query.profile, "p.prof");
  EXPECT_EQ(query.kernel, std::optional<std::string>(""));
  EXPECT_EQ(query.operation_contains, std::optional<std::string>(""));
  EXPECT_TRUE(query.json);

  // The same rule at the end of the line: b follows an empty --build-id= and still counts as the
  // second profile.
  const auto calibrate =
      parse_as<ProfileCalibrate>({"profile-calibrate", "a", "--output=", "--target=", "--build-id=", "b"});
  EXPECT_EQ(calibrate.profiles, (std::vector<Path>{"a", "b"}));
  EXPECT_EQ(calibrate.output, "");
  EXPECT_EQ(calibrate.target, "");
  EXPECT_EQ(calibrate.build_id, "");
  EXPECT_EQ(parse_as<DeviceProbe>({"device-probe", "--device="}).device, "");

  // A word the option takes as its value is not read as an option, with or
  // without "=" in it; after "--" nothing is.
  const auto taken =
      parse_as<ProfileQuery>({"profile-query", "p", "--kernel", "--json=1", "--operation-contains", "--x="});
  EXPECT_EQ(taken.kernel, std::optional<std::string>("--json=1"));
  EXPECT_EQ(taken.operation_contains, std::optional<std::string>("--x="));
  EXPECT_FALSE(taken.json);
  EXPECT_EQ(parse_as<ObjectInspect>({"object-inspect", "--", "--json="}).object, "--json=");
}

TEST(Arguments, ParserEndsTheRunWithItsStatus) {
  // Returns -1 when the words parse into a command, which matches neither of the statuses expected
  // below.
  const auto status = [](std::initializer_list<const char*> words) {
    std::vector<const char*> argv{"zuv-cli"};
    argv.insert(argv.end(), words.begin(), words.end());
    const ParseOutcome outcome = parse_arguments(static_cast<int>(argv.size()), argv.data());
    return std::holds_alternative<int>(outcome) ? std::get<int>(outcome) : -1;
  };
  // The parser prints its help and usage text itself, so both streams are captured to keep it out
  // of the test output. gtest allows one capture per stream at a time, so each must be ended
  // before the test returns.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // No words still means argc 1, as the program name is present.
  EXPECT_EQ(status({}), 2);
  EXPECT_EQ(status({"--help"}), 0);
  EXPECT_EQ(status({"help", "load"}), 0);
  EXPECT_EQ(status({"-V"}), 0);
  EXPECT_EQ(status({"profile-query"}), 2);
  // Value words are matched with their case: "tile" and "metadata" are accepted elsewhere, but the
  // capital in "Kernel" makes this a usage error.
  EXPECT_EQ(status({"profile-query", "p", "--group-by", "Kernel"}), 2);
  EXPECT_EQ(status({"profile-query", "p", "--json=true"}), 2);
  // A flag accepts no value at all, so "=no" is refused and cannot be mistaken for switching the
  // flag on.
  EXPECT_EQ(status({"package-inspect", "p", "--bindings=no"}), 2);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace zuv::cli
