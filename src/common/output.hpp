// Standard output, shared by the reports and the log events.
//
// Everything the program prints to standard output goes through stdio's
// stdout, so report lines and events keep their order. stdio alone would let
// a failed write (a full disk, /dev/full, an I/O error) pass: it only sets the
// stream's error flag, and the run would still end in success. Here a report
// stops at its first failed write, a log line remembers the failure instead
// of throwing (events are also written on unwinding paths), and main's
// finish_stdout turns any failure into the run's error. A reader that closes
// the pipe ends a run as SIGPIPE ends any filter: at once, or for device
// commands (which hold SIGPIPE back with every other signal) through the
// failed write's error, once the device is closed and put back, when main
// ends the run quietly by the same signal (stdout_reader_gone).
//
// Standard output is the process's, so what goes with it is too: the first
// failure, and the progress meter whose line is erased before each write.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace zuv {

class Progress;

// What write_stdout and finish_stdout throw: "write standard output" with
// the OsError as its cause.
class OutputError : public Error {
 public:
  using Error::Error;
};

// Whether a write failed because standard output's reader had gone (EPIPE).
bool stdout_reader_gone() noexcept;

// Writes the text; throws OutputError when the write fails.
void write_stdout(std::string_view text);

// Writes the text and flushes; a failure is remembered for finish_stdout.
void write_stdout_quietly(std::string_view text) noexcept;

// Flushes standard output; throws like write_stdout when this flush or any
// earlier write failed.
void finish_stdout();

// While set, the meter's line (on standard error) is erased before anything
// is written to standard output, so that report lines and events start on a
// clean line when both streams show on one terminal; nullptr unsets it.
void erase_progress_before_stdout(Progress* progress) noexcept;

}  // namespace zuv
