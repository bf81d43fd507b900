#include "cli.h"

#include "platform.h"

namespace kavo {

const char* const kVersionText = "kavo 0.1.0\n";

int run_cli(const std::vector<std::string>& args, int /*in_fd*/, int out_fd, int /*err_fd*/) {
  if (!args.empty() && args[0] == "--version") {
    platform::write_all(out_fd, kVersionText);
    return 0;
  }
  return 2;
}

}  // namespace kavo
