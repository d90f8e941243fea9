// The zuv-cli entry point: .env, logging, the command line, one handler, and
// the final event or error report.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "cli/arguments.hpp"
#include "cli/handlers.hpp"
#include "common/dotenv.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/output.hpp"

namespace {

// Whether SIGPIPE was ignored when the program started (a caller that asks
// for EPIPE instead); the device commands hold it back later, which is not
// the same thing.
bool sigpipe_ignored_at_start = false;

// A reader that has gone ends the run as SIGPIPE ends a filter: quietly,
// with the status a shell shows for it. SIGPIPE reaches here only from the
// device commands, which hold every signal back until their device is put
// back; it is let through now.
[[noreturn]] void end_as_closed_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

int report_failure(const std::exception& error) {
  if (dynamic_cast<const zuv::OutputError*>(&error) != nullptr && zuv::stdout_reader_gone() &&
      !sigpipe_ignored_at_start) {
    end_as_closed_pipe();
  }
  std::fflush(stdout);
  std::fputs(zuv::format_error_report(error).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail with "File too large",
  // reported like any other failed write, rather than kill the run.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction pipe_action {};
  sigpipe_ignored_at_start = sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_IGN;
  const std::optional<std::string> dotenv_refused = zuv::load_dotenv();
  zuv::log::init_tracing();

  try {
    if (dotenv_refused) {
      zuv::log::event(zuv::log::Level::Warn, "zuv_cli", ".env not read", {{"error", *dotenv_refused}});
    }
    zuv::cli::ParseOutcome outcome = zuv::cli::parse_arguments(argc, argv);
    if (const int* status = std::get_if<int>(&outcome)) {
      // Help and version are output too: they succeed only once written.
      if (*status == 0) zuv::finish_stdout();
      return *status;
    }
    const auto& arguments = std::get<zuv::cli::Arguments>(outcome);
    std::visit([](const auto& command) { zuv::cli::run(command); }, arguments.command);
    // The report must be out before success is announced, and the
    // announcement too before the run counts as a success.
    zuv::finish_stdout();
    zuv::log::info("zuv_cli", "command completed");
    zuv::finish_stdout();
  } catch (const std::exception& error) {
    return report_failure(error);
  } catch (...) {
    std::fflush(stdout);
    std::fputs("Error: unknown error\n", stderr);
    return 1;
  }
  return 0;
}
