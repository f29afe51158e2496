#include <string>
#include <vector>

#include "cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts: Ctrl-C, SIGTERM and SIGHUP end the program the way they end a
  // console program, its engines and unfinished outputs with it.
  vantorix::platform::handle_ending_signals();
  // A reader that goes away (`vantorix routes | head`) must not kill the program midway.
  vantorix::platform::ignore_sigpipe();
  // A closed standard stream (`>&-`) stays closed to writes instead of landing in a file.
  vantorix::platform::reserve_standard_streams();
  std::vector<std::string> args(argv, argv + argc);
  const int status = vantorix::cli::run_cli(args);
  // A signal's ending that began meanwhile ends the program by the signal, before any static
  // object is destroyed.
  vantorix::platform::wait_for_an_ending();
  return status;
}
