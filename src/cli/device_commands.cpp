// Handlers of the commands that drive the device.
#include <elf.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "cli/handlers.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "driver/device.hpp"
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

Loaded open_and_load(const Path& package_path, const Path& bootloader, const Path& configuration,
                     const std::string& device, std::optional<std::uint32_t> final_mark) {
  package::Application application =
      package::Application::read(package::open_expecting(package_path, package::FileKind::ApplicationPackage));
  const std::vector<std::uint8_t> image = read_configuration(configuration);
  runtime::Runtime runtime = runtime::Runtime::open(device, image);
  const std::vector<std::uint8_t> bootloader_file = read_bootloader(bootloader);
  runtime.load(application, bootloader_file, final_mark.value_or(application.host_exchange.startup_mark));
  return {std::move(application), std::move(runtime)};
}

// Runs the calls of the command in one session, which puts its pages back
// when it ends.
void run_calls(const HostRun& command, Loaded& loaded) {
  // The last pair of a name wins.
  std::map<std::string, Path, std::less<>> input_paths;
  for (const auto& [name, path] : command.input) input_paths.insert_or_assign(name, path);
  std::map<std::string, Path, std::less<>> outputs;
  for (const auto& [name, path] : command.output) outputs.insert_or_assign(name, path);

  driver::HostSession session = loaded.runtime.host_session(loaded.application);
  session.start();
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
  Loaded loaded =
      open_and_load(command.package, command.bootloader, command.configuration, command.device, command.final_mark);
  loaded.runtime.close();
  write_stdout(fmt::format("tiles={} load=PASS\n", loaded.application.tiles.size()));
}

void run(const HostRun& command) {
  Loaded loaded = open_and_load(command.package, command.bootloader, command.configuration, command.device, {});
  run_calls(command, loaded);
  loaded.runtime.close();
  write_stdout(fmt::format("calls={} hostRun=PASS\n", command.calls.size()));
}

}  // namespace zuv::cli
