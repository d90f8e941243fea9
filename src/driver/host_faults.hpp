// Deliberate host faults: switches that make the host side of loading and of
// a host session break the device protocol in one known way each, so that a
// test can show the simulated device notices. Each is looked up with
// host_fault at the one place where it acts, and costs one call there.
//
// The program never switches one on. The definition in the driver library is
// weak and answers false; only the test program zuv-cli-host-faults links a
// strong one, which takes the fault to switch on from ZUV_HOST_FAULT.
#pragma once

namespace zuv::driver {

enum class HostFault {
  NoHostAccess,          // the loader leaves register 0x3044 alone before the transport buffer is used
  PrimaryLeftInLoader,   // exchange buffers 0 to 7 stay in the loader setting during the batches
  CcsrBitsKept,          // the loader setting keeps CCSR bits 1 and 10
  UnpaddedImages,        // tile images are framed without their zero padding to 16692 bytes
  FirstByteFlipped,      // every tile image's first byte goes out inverted
  StaleFrames,           // a shorter batch leaves the previous batch's frames after its own
  BatchCountMark,        // host-run starts the application with the number of batches as its mark
  AcknowledgeTwo,        // acknowledgements write 2
  NoDetachAll,           // the session attaches its pages without detaching all host buffers first
  PhaseSkipsWait,        // a call's phase acknowledges without first waiting for the register to clear
  SentinelSkipsWait,     // the execute sentinel's mark goes out without the wait before it
  FramesAfterMark,       // a batch's table and frames are written after its mark
  ShortSentinel,         // the execute sentinel fills only the first half of the transport buffer
  NoAutoloaderReadback,  // the bootloader's words go out without a control read-back every 32
  ReplaysHspWrite,       // the configuration replay applies the image's HSP register writes
};

// Whether `fault` is switched on; always false in the program itself.
bool host_fault(HostFault fault);

}  // namespace zuv::driver
