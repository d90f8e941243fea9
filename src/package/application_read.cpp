// Application::read: one package file to a validated model.
//
// The file is read once into one block (see MessageFile) and read in place by
// a flat-array message reader; segment data stay in that block as shares.
// Reading costs time and memory in proportion to the file, whatever its
// pointers claim (see wire_read.hpp). The header is checked before any table
// is touched, the tables are read in a fixed order and the model is validated
// before it is returned. Nothing is kept on failure. This never writes
// packages.
#include <capnp/serialize.h>

#include "common/log.hpp"
#include "package/application.hpp"
#include "package/message_file.hpp"
#include "package/package_error.hpp"
#include "package/wire_read.hpp"

namespace zuv::package {
namespace {

void check_header(schema::Application::Reader root, ModelBudget& budget) {
  // The target is read as text before anything is compared, so a malformed
  // target pointer is reported as such even when the version is wrong too.
  const std::string target = read_text(root.getTarget(), budget);
  const bool compatible = root.getSchemaVersion() == kPackageSchemaVersion && target == kPackageTarget &&
                          root.getTileMemoryBase() == kTileMemoryBase && root.getTileMemorySize() == kTileMemorySize;
  if (!compatible) throw PackageError::invalid("incompatible package header");
}

Application read_model(schema::Application::Reader root, const std::shared_ptr<const void>& message,
                       ModelBudget& budget, Progress* progress) {
  Application application;
  application.compiler_version = read_text(root.getCompilerVersion(), budget);
  application.tiles = read_tiles(root.getTiles(), message, budget);
  application.inputs = read_bindings(root.getInputs(), budget);
  application.outputs = read_bindings(root.getOutputs(), budget);
  application.weights = read_bindings(root.getWeights(), budget);
  application.host_exchange = read_host_exchange(root.getHostExchange(), budget);
  application.entry_points = read_entry_points(root.getEntryPoints(), budget);
  application.device_config_writes = read_device_config_writes(root.getDeviceConfigWrites(), budget);
  TextInterner interner;
  application.profile_tiles = read_profile_tiles(root.getProfileTiles(), budget, interner, progress);
  application.debug_symbols = read_debug_symbols(root.getDebugSymbols(), budget);
  application.debug_regions = read_debug_regions(root.getDebugRegions(), budget);
  return application;
}

}  // namespace

Application Application::read(FileDescriptor file, Progress* progress, Events events) {
  const bool logged = events == Events::Logged;
  if (logged) log::info("zuv_package", "reading application package");
  Application application = convert_capnp_failure([&] {
    const MessageFile message = MessageFile::read(std::move(file), MessageFile::kStreamLimitBytes, progress);
    capnp::FlatArrayMessageReader reader(message.words(), capnp_reader_options(message.words().size()));
    ModelBudget budget(message.words().size() * sizeof(capnp::word));
    const auto root = reader.getRoot<schema::Application>();
    check_header(root, budget);
    return read_model(root, message.owner(), budget, progress);
  });
  application.validate();
  if (logged) {
    log::info("zuv_package", "application package read",
              {{"tiles", application.tiles.size()}, {"compiler", application.compiler_version}});
  }
  return application;
}

}  // namespace zuv::package
