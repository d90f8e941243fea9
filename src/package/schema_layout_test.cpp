// The compiled section sizes of every wire struct. The profile writer
// allocates exactly these sections, so a field added to a schema (which the
// reading tests cannot see, since they only read the fields they know) would
// silently change what it writes.
#include <gtest/gtest.h>

#include "package/schema/application.capnp.h"
#include "package/schema/profile.capnp.h"
#include "package/schema/profile_common.capnp.h"

namespace zuv::package {
namespace {

struct Sections {
  const char* name;
  std::uint16_t data_words;
  std::uint16_t pointers;
  std::uint16_t want_data_words;
  std::uint16_t want_pointers;
};

template <class S>
Sections sections(const char* name, std::uint16_t data_words, std::uint16_t pointers) {
  return {name, S::_capnpPrivate::dataWordSize, S::_capnpPrivate::pointerCount, data_words, pointers};
}

TEST(SchemaLayout, SectionSizesMatchTheWireTables) {
  const Sections all[] = {
      sections<schema::Application>("application", 2, 12),
      sections<schema::TileImage>("tile_image", 2, 1),
      sections<schema::Segment>("segment", 2, 1),
      sections<schema::Binding>("binding", 0, 4),
      sections<schema::RegionSlice>("region_slice", 3, 0),
      sections<schema::HostExchange>("host_exchange", 2, 3),
      sections<schema::HostPage>("host_page", 2, 0),
      sections<schema::HostCall>("host_call", 2, 5),
      sections<schema::HostSlice>("host_slice", 4, 0),
      sections<schema::EntryPoint>("entry_point", 1, 1),
      sections<schema::DeviceConfigWrite>("device_config_write", 1, 0),
      sections<schema::TileProfilePlan>("tile_profile_plan", 1, 1),
      sections<schema::DebugSymbol>("debug_symbol", 1, 1),
      sections<schema::DebugRegion>("debug_region", 2, 1),
      sections<schema::Step>("step", 3, 4),
      sections<schema::Metadata>("metadata", 0, 2),
      sections<schema::ExchangeActivity>("exchange_activity", 2, 0),
      sections<schema::Profile>("profile", 2, 1),
      sections<schema::TileProfile>("tile_profile", 1, 1),
      sections<schema::CycleSample>("cycle_sample", 1, 1),
  };
  for (const Sections& s : all) {
    EXPECT_EQ(s.data_words, s.want_data_words) << s.name;
    EXPECT_EQ(s.pointers, s.want_pointers) << s.name;
  }
}

}  // namespace
}  // namespace zuv::package
