# The profiled step, shared by the profiling plans of application packages and
# by the samples of profile files.
#
# Only the compiled layout is part of the file format: these sizes are exact
# (the profile writer allocates exactly these sections), so a field added here
# would change what every writer produces. Ordinals are chosen to make the
# compiler place each field at its wire offset; the unlisted bytes (step data
# 14-15 and 20-23, exchange_activity data 2-3 and 12-15) are holes that the
# layout leaves behind and nothing reads.
@0xe2285aa4c816204e;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zuv::package::schema");

enum StepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

enum ExchangeActivityKind {
  send @0;
  receive @1;
  partnerBusy @2;
}

# 3 data words, 4 pointers.
struct Step {
  localIndex @0 :UInt32;           # data 0-3
  phase @1 :UInt32;                # data 4-7
  epoch @2 :UInt32;                # data 8-11
  kind @3 :StepKind;               # data 12-13
  exchangeEventCycles @4 :UInt32;  # data 16-19
  operation @5 :Text;              # pointer 0
  kernel @6 :Text;                 # pointer 1
  metadata @7 :List(Metadata);     # pointer 2
  exchangeActivities @8 :List(ExchangeActivity);  # pointer 3
}

# 0 data words, 2 pointers.
struct Metadata {
  name @0 :Text;   # pointer 0
  value @1 :Text;  # pointer 1
}

# 2 data words, 0 pointers.
struct ExchangeActivity {
  kind @0 :ExchangeActivityKind;  # data 0-1
  startCycle @1 :UInt32;          # data 4-7
  endCycle @2 :UInt32;            # data 8-11
}
