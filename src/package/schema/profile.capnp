# Profile files: the cycle samples of one application run.
#
# As with the other schemas, only the compiled layout is the file format and
# the sizes are exact: the profile writer allocates exactly these sections.
# Profile data byte 4-7 and tile_profile data bytes 4-7 are holes.
@0xbb468c768ab72bee;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zuv::package::schema");

using Common = import "profile_common.capnp";

# 2 data words, 1 pointer. The root.
struct Profile {
  schemaVersion @0 :UInt32;      # data 0-3
  clockHz @1 :UInt64;            # data 8-15
  tiles @2 :List(TileProfile);   # pointer 0
}

# 1 data word, 1 pointer.
struct TileProfile {
  physicalTile @0 :UInt32;         # data 0-3
  samples @1 :List(CycleSample);   # pointer 0
}

# 1 data word, 1 pointer.
struct CycleSample {
  startCycle @0 :UInt32;   # data 0-3
  endCycle @1 :UInt32;     # data 4-7
  step @2 :Common.Step;    # pointer 0
}
