// Standard output, shared by the reports and the log events.
//
// Everything the program prints to standard output goes through stdio's
// stdout, so report lines and events keep their order. stdio alone would let
// a failed write (a full disk, /dev/full, an I/O error) pass: it only sets the
// stream's error flag, and the run would still end in success. Here a report
// stops at its first failed write, a log line remembers the failure instead
// of throwing (events are also written on unwinding paths), and main's
// finish_stdout turns any failure into the run's error. A closed pipe is not
// handled here: SIGPIPE ends the process as it does for any filter.
#pragma once

#include <string_view>

namespace zuv {

// Writes the text; throws Error "write standard output" with the OsError as
// its cause when the write fails.
void write_stdout(std::string_view text);

// Writes the text and flushes; a failure is remembered for finish_stdout.
void write_stdout_quietly(std::string_view text) noexcept;

// Flushes standard output; throws like write_stdout when this flush or any
// earlier write failed.
void finish_stdout();

}  // namespace zuv
