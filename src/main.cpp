#include <csignal>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"

int main(int argc, char** argv) {
  // A peer or host that goes away must give an error value, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Started without standard output, kavo mcp would otherwise write its answers into whichever
  // connection to the app took descriptor 1.
  kavo::platform::fill_missing_standard_descriptors();
  kavo::platform::tune_allocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return kavo::run_cli(args, 0, 1, 2);
  } catch (const std::bad_alloc&) {
    // A reply or a settings file too large for the memory kavo may take (ulimit -v): a message
    // and a failed status, not an abort. kavo mcp answers such requests itself and goes on.
    static_cast<void>(kavo::platform::write_all(2, "kavo: ran out of memory\n"));
    return 1;
  }
}
