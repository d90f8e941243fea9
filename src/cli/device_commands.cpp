// Handlers of the commands that drive the device.
#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "cli/handlers.hpp"
#include "cli/terminal_progress.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "driver/device.hpp"
#include "driver/driver_error.hpp"
#include "package/file_kind.hpp"
#include "runtime/device_node.hpp"
#include "runtime/runtime.hpp"

namespace zuv::cli {
namespace {

// Bounds on the files a device command reads whole: a configuration image
// and a bootloader's ELF file are small, so anything this large is a mistake.
constexpr std::size_t kMaxConfigurationBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxBootloaderFileBytes = std::size_t{256} << 20;

// A configuration image is read no further than its header says it goes,
// and one byte more to show a longer file for what it is; a file that does
// not start with such a header is read no further than that, for the device
// to refuse. Either way the device's own checks decide.
std::vector<std::uint8_t> read_configuration(const std::filesystem::path& path) {
  const FileDescriptor file = FileDescriptor::open_read(path);
  std::vector<std::uint8_t> image;
  read_up_to(file, image, driver::kConfigurationHeaderBytes);
  const std::optional<std::uint64_t> length = driver::configuration_image_bytes(image);
  if (!length) return image;
  if (*length < kMaxConfigurationBytes) {
    read_up_to(file, image, static_cast<std::size_t>(*length) + 1);
  } else {
    read_rest_named(file, image, kMaxConfigurationBytes, "configuration image", path);
  }
  return image;
}

// A bootloader's ELF file: one that does not start as ELF is read no further
// than that, for the loader to refuse.
std::vector<std::uint8_t> read_bootloader(const std::filesystem::path& path) {
  const FileDescriptor file = FileDescriptor::open_read(path);
  std::vector<std::uint8_t> bytes;
  read_up_to(file, bytes, SELFMAG);
  if (bytes.size() == SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0) {
    read_rest_named(file, bytes, kMaxBootloaderFileBytes, "bootloader", path);
  }
  return bytes;
}

// A call's input file. One longer than the call takes is read only as far as
// needed to show that, so the call's length check reports it.
std::vector<std::uint8_t> read_call_input(const std::filesystem::path& path, std::uint64_t required) {
  const FileDescriptor file = FileDescriptor::open_read(path);
  const std::size_t limit =
      required < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(required) + 1 : required;
  std::vector<std::uint8_t> input;
  try {
    read_rest(file, input, limit);
  } catch (const OsError& error) {
    if (error.code() != EFBIG) throw;
    read_up_to(file, input, limit);
  }
  return input;
}

struct Loaded {
  package::Application application;
  runtime::Runtime runtime;
};

// Every call named on the command line must be one of the package's, which
// is checked before the device is touched: a misspelt name would otherwise
// be found only once the whole package was on the device.
void check_call_names(std::span<const std::string> calls, const package::HostExchange& exchange) {
  // A package may have many calls; a few are enough to list, and a thousand
  // to look for the one meant.
  constexpr std::size_t kListed = 10;
  constexpr std::size_t kSearched = 1000;
  std::vector<std::string> names;
  for (const package::HostCall& call : exchange.calls) {
    if (names.size() == kSearched) break;
    if (std::find(names.begin(), names.end(), call.name) == names.end()) names.push_back(call.name);
  }
  const auto quoted = [](const std::vector<std::string>& texts, std::size_t most) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts.size() && i < most; ++i) out.push_back(quote(texts[i]));
    return out;
  };
  for (const std::string& name : calls) {
    if (std::any_of(exchange.calls.begin(), exchange.calls.end(),
                    [&](const package::HostCall& call) { return call.name == name; })) {
      continue;
    }
    std::string message = fmt::format("unknown host call {}", escape_controls(name));
    if (names.empty()) throw driver::DriverError::invalid(message + "; the package has no host calls");
    const std::vector<std::string> meant = closest_names(name, names);
    if (!meant.empty()) message += fmt::format(" (did you mean {}?)", either(quoted(meant, meant.size())));
    std::vector<std::string> listed = quoted(names, kListed);
    if (exchange.calls.size() > listed.size()) {
      listed.push_back(fmt::format("{} more", exchange.calls.size() - listed.size()));
    }
    throw driver::DriverError::invalid(fmt::format("{}; the package's calls are {}", message, either(listed, "and")));
  }
}

// Reads the package, opens the device and loads the package onto it with
// `final_mark` (load's), or host-run's final mark when there is none.
Loaded open_and_load(const Path& package_path, const Path& bootloader, const Path& configuration,
                     const std::string& device, std::optional<std::uint32_t> final_mark, TerminalProgress& progress,
                     std::span<const std::string> calls = {}) {
  package::Application application = package::Application::read(
      package::open_expecting(package_path, package::FileKind::ApplicationPackage), progress.about(package_path));
  check_call_names(calls, application.host_exchange);
  const std::vector<std::uint8_t> image = read_configuration(configuration);
  runtime::Runtime runtime = runtime::Runtime::open(device, image);
  const std::vector<std::uint8_t> bootloader_file = read_bootloader(bootloader);
  runtime.load(application, bootloader_file, final_mark ? *final_mark : runtime::host_run_final_mark(application),
               progress.get());
  return {std::move(application), std::move(runtime)};
}

// Runs the calls of the command in one session, which puts its pages back
// when it ends.
void run_calls(const HostRun& command, Loaded& loaded, Progress* progress) {
  // The last pair of a name wins.
  std::map<std::string, Path, std::less<>> input_paths;
  for (const auto& [name, path] : command.input) input_paths.insert_or_assign(name, path);
  std::map<std::string, Path, std::less<>> outputs;
  for (const auto& [name, path] : command.output) outputs.insert_or_assign(name, path);

  driver::HostSession session = loaded.runtime.host_session(loaded.application);
  session.start();
  ProgressStage stage(progress, "running", ProgressUnit::Calls, command.calls.size());
  for (const std::string& name : command.calls) {
    std::vector<std::uint8_t> input;
    if (const auto path = input_paths.find(name); path != input_paths.end()) {
      const package::HostCall* call = session.find_call(name);
      input = read_call_input(path->second, call != nullptr ? driver::host_image_bytes(call->inputs) : 0);
    }
    const std::vector<std::uint8_t> output = session.invoke(name, input);
    if (const auto path = outputs.find(name); path != outputs.end()) {
      write_file(path->second, std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
    } else if (!output.empty()) {
      throw Error(fmt::format("call {} produced output without --output {}=PATH", quote(name), name));
    }
    stage.advance(1);
  }
}

}  // namespace

void run(const DeviceProbe& command) {
  driver::block_device_interrupt_signals();
  driver::Device device = driver::Device::open(command.device, runtime::open_device_node);
  device.initialize();
  // Closing can still fail the run (a transcript that could not be kept), so
  // PASS is only printed after it.
  device.close();
  write_stdout("deviceProbe=PASS\n");
}

void run(const Load& command) {
  TerminalProgress progress;
  Loaded loaded = open_and_load(command.package, command.bootloader, command.configuration, command.device,
                                command.final_mark, progress);
  loaded.runtime.close();
  write_stdout(fmt::format("tiles={} load=PASS\n", loaded.application.tiles.size()));
}

void run(const HostRun& command) {
  TerminalProgress progress;
  Loaded loaded = open_and_load(command.package, command.bootloader, command.configuration, command.device, {},
                                progress, command.calls);
  run_calls(command, loaded, progress.get());
  loaded.runtime.close();
  write_stdout(fmt::format("calls={} hostRun=PASS\n", command.calls.size()));
}

}  // namespace zuv::cli
