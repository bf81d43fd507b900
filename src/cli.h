// The command line front end: dispatch, usage and version texts, and the health command.
#pragma once

#include <string>
#include <vector>

namespace kavo {

extern const char* const kUsage;
extern const char* const kVersionText;

// Runs the program for the arguments after its name and returns the exit status. Writes only to
// the given descriptors (standard input is read by kavo mcp).
int run_cli(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd);

}  // namespace kavo
