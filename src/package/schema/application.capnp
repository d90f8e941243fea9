# The application package: one message whose root is Application.
#
# The program only reads packages (the device compiler writes them), and what
# it relies on is the compiled layout, not the names or ordinals: the comment
# beside each field gives the byte range in the data section or the pointer
# slot. Data fields are declared before pointer fields so that the layout
# algorithm packs them in declaration order; the holes it leaves (host_page
# data 4-7, host_slice data 4-7) are never read. The package tests write
# messages word by word from these offsets, so a change here that moves a
# field fails them.
@0x8dd7de26e0c30f05;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zuv::package::schema");

using Common = import "profile_common.capnp";

# 2 data words, 12 pointers.
struct Application {
  schemaVersion @0 :UInt32;     # data 0-3
  tileMemoryBase @1 :UInt32;    # data 4-7
  tileMemorySize @2 :UInt32;    # data 8-11
  compilerVersion @3 :Text;     # pointer 0
  target @4 :Text;              # pointer 1
  tiles @5 :List(TileImage);    # pointer 2
  inputs @6 :List(Binding);     # pointer 3
  outputs @7 :List(Binding);    # pointer 4
  weights @8 :List(Binding);    # pointer 5
  hostExchange @9 :HostExchange;                   # pointer 6
  entryPoints @10 :List(EntryPoint);               # pointer 7
  deviceConfigWrites @11 :List(DeviceConfigWrite); # pointer 8
  profileTiles @12 :List(TileProfilePlan);         # pointer 9
  debugSymbols @13 :List(DebugSymbol);             # pointer 10
  debugRegions @14 :List(DebugRegion);             # pointer 11
}

# 2 data words, 1 pointer.
struct TileImage {
  physicalTile @0 :UInt32;       # data 0-3
  entryPoint @1 :UInt32;         # data 4-7
  commandAddress @2 :UInt32;     # data 8-11
  diagnosticAddress @3 :UInt32;  # data 12-15
  segments @4 :List(Segment);    # pointer 0
}

# 2 data words, 1 pointer.
struct Segment {
  address @0 :UInt32;     # data 0-3
  memorySize @1 :UInt32;  # data 4-7
  flags @2 :UInt32;       # data 8-11
  data @3 :Data;          # pointer 0
}

# 0 data words, 4 pointers.
struct Binding {
  name @0 :Text;                 # pointer 0
  dtype @1 :Text;                # pointer 1
  shape @2 :List(UInt32);        # pointer 2
  slices @3 :List(RegionSlice);  # pointer 3
}

# 3 data words, 0 pointers.
struct RegionSlice {
  tile @0 :UInt32;         # data 0-3
  tileAddress @1 :UInt32;  # data 4-7
  fileOffset @2 :UInt64;   # data 8-15
  size @3 :UInt64;         # data 16-23
}

# 2 data words, 3 pointers.
struct HostExchange {
  startupMark @0 :UInt32;     # data 0-3
  commandPage @1 :UInt32;     # data 4-7
  commandOffset @2 :UInt64;   # data 8-15
  pages @3 :List(HostPage);   # pointer 0
  attachOrder @4 :List(UInt32);  # pointer 1
  calls @5 :List(HostCall);   # pointer 2
}

# 2 data words, 0 pointers.
struct HostPage {
  index @0 :UInt32;  # data 0-3
  size @1 :UInt64;   # data 8-15
}

# 2 data words, 5 pointers. The default of invocations makes the stored word
# the value XOR 1, which is how existing packages encode it.
struct HostCall {
  command @0 :UInt32;          # data 0-3
  phases @1 :UInt32;           # data 4-7
  invocations @2 :UInt32 = 1;  # data 8-11
  name @3 :Text;               # pointer 0
  inputs @4 :List(HostSlice);  # pointer 1
  outputs @5 :List(HostSlice); # pointer 2
  inputBatchEnds @6 :List(UInt32);   # pointer 3
  outputBatchEnds @7 :List(UInt32);  # pointer 4
}

# 4 data words, 0 pointers.
struct HostSlice {
  page @0 :UInt32;        # data 0-3
  pageOffset @1 :UInt64;  # data 8-15
  fileOffset @2 :UInt64;  # data 16-23
  size @3 :UInt64;        # data 24-31
}

# 1 data word, 1 pointer.
struct EntryPoint {
  command @0 :UInt32;        # data 0-3
  externalSyncs @1 :UInt32;  # data 4-7
  name @2 :Text;             # pointer 0
}

# 1 data word, 0 pointers.
struct DeviceConfigWrite {
  offset @0 :UInt32;  # data 0-3
  value @1 :UInt32;   # data 4-7
}

# 1 data word, 1 pointer.
struct TileProfilePlan {
  physicalTile @0 :UInt32;        # data 0-3
  steps @1 :List(Common.Step);    # pointer 0
}

# 1 data word, 1 pointer.
struct DebugSymbol {
  address @0 :UInt32;  # data 0-3
  name @1 :Text;       # pointer 0
}

# 2 data words, 1 pointer.
struct DebugRegion {
  physicalTile @0 :UInt32;  # data 0-3
  address @1 :UInt32;       # data 4-7
  size @2 :UInt32;          # data 8-11
  name @3 :Text;            # pointer 0
}
