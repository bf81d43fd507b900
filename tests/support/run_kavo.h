// Runs the built kavo binary as a child process with pipes for its standard streams.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavo::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                                  // written to standard input, then closed
  std::map<std::string, std::string> env;             // the whole environment of the child
  std::optional<std::string> cwd;
  std::optional<std::string> binary;                  // default: the kavo under test
  std::chrono::seconds timeout{60};                   // killed after this (status 128 + 9)
};

// The path of the kavo binary under test.
std::string kavo_binary();

RunResult run_kavo(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavo::testing
