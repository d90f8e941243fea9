// The zuv-cli entry point: .env, logging, the command line, one handler, and
// the final event or error report.
#include <cstdio>
#include <exception>

#include "cli/arguments.hpp"
#include "cli/handlers.hpp"
#include "common/dotenv.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

int main(int argc, char** argv) {
  zuv::load_dotenv();
  zuv::log::init_tracing();

  zuv::cli::ParseOutcome outcome = zuv::cli::parse_arguments(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) return *status;
  const auto& arguments = std::get<zuv::cli::Arguments>(outcome);

  try {
    std::visit([](const auto& command) { zuv::cli::run(command); }, arguments.command);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fputs(zuv::format_error_report(error).c_str(), stderr);
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("Error: unknown error\n", stderr);
    return 1;
  }
  zuv::log::info("zuv_cli", "command completed");
  return 0;
}
