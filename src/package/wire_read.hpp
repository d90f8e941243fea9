// Turning the wire structs of a package or profile message into the model.
// Each reader reads its fields in model order, so the first fault of an
// element is the one reported, and reads every pointer exactly once, so an
// honest message is traversed once. Pointer faults surface as kj::Exception;
// the caller of the message reader converts them (convert_capnp_failure).
#pragma once

#include <capnp/message.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "package/application.hpp"
#include "package/package_error.hpp"
#include "package/profile_step.hpp"
#include "package/schema/application.capnp.h"
#include "package/schema/profile_common.capnp.h"

namespace zuv::package {

// Nesting limit 64, and a traversal limit of 8 words per word of the message
// (plus a little room for tiny ones). Each word of an honest message is
// traversed once; the limit refuses messages whose pointers share their
// targets to make a reader copy far more than the file holds.
capnp::ReaderOptions capnp_reader_options(std::size_t message_words);

// The text as a string; throws PackageError Utf8 when it is not UTF-8.
std::string read_text(capnp::Text::Reader text);

ProfileStep read_profile_step(schema::Step::Reader step);

// Segment data become shares of the message block, which `message` owns.
std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader tiles,
                                  const std::shared_ptr<const void>& message);
std::vector<Binding> read_bindings(capnp::List<schema::Binding>::Reader bindings);
HostExchange read_host_exchange(schema::HostExchange::Reader exchange);
std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader slices);
std::vector<TileProfilePlan> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader plans);
std::vector<EntryPoint> read_entry_points(capnp::List<schema::EntryPoint>::Reader entries);
std::vector<DeviceConfigWrite> read_device_config_writes(capnp::List<schema::DeviceConfigWrite>::Reader writes);
std::vector<DebugSymbol> read_debug_symbols(capnp::List<schema::DebugSymbol>::Reader symbols);
std::vector<DebugRegion> read_debug_regions(capnp::List<schema::DebugRegion>::Reader regions);

// PackageError Capnp with the library's description of the fault. The
// description can quote the offending bytes (a NUL among them), so control
// characters are escaped to keep the report one readable line.
PackageError capnp_failure(const kj::Exception& exception);

// Runs f, turning a kj::Exception from the message layer into PackageError
// Capnp.
template <class F>
auto convert_capnp_failure(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kj::Exception& exception) {
    throw capnp_failure(exception);
  }
}

}  // namespace zuv::package
