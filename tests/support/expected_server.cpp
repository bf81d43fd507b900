/*
 * Loads the expected server instructions and built-in tool names from text files in the test
 * support directory. Each file is read once, on first use, into a function-local static. A file
 * that cannot be read, or an instructions file of the wrong shape, aborts the whole test program
 * with the path and reason on stderr.
 */
#include "expected_server.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kavo::testing {
namespace {

[[noreturn]] void stop(const std::string& path, const char* why) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), why);
  std::abort();
}

// The lines of a file in this directory; a file that cannot be read stops the test program.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) stop(path, "cannot be read");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string support_file(const char* name) {
  return std::string(KAVO_TEST_SUPPORT_DIR) + "/" + name;
}

}  // namespace

const std::string& expected_instructions() {
  static const std::string text = [] {
    const std::string path = support_file("instructions.txt");
    std::vector<std::string> lines = read_lines(path);
    // The instructions file must hold exactly one line; getline drops the line's newline, so the
    // returned text has none.
    if (lines.size() != 1) stop(path, "must be one line");
    return lines[0];
  }();
  return text;
}

const std::vector<std::string>& builtin_tool_names() {
  static const std::vector<std::string> names = read_lines(support_file("builtin_tools.txt"));
  return names;
}

}  // namespace kavo::testing
