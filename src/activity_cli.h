// The kavo activity command line: its usage text, parser and runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http.h"
#include "json.h"
#include "result.h"

namespace kavo {

extern const char* const kActivityUsage;

struct ActivityCommand {
  enum class Kind { Put, Remove, Wait, List };
  enum class WaitMode { None, UntilPressed };
  Kind kind = Kind::List;
  std::string id;
  json::Object fields;
  WaitMode wait = WaitMode::None;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> config_path;
};

// Parses the words after "activity"; the failure is the one-line message.
Result<ActivityCommand> parse_activity_args(const std::vector<std::string>& words);

// Writes a command's result to out_fd and returns status; when it cannot be written whole, says so
// in one line on err_fd and returns 1, so that a script never takes a result it did not get for
// a success.
int print_result(int out_fd, int err_fd, std::string_view text, int status);

// Makes the requests, prints the outcome on out_fd / err_fd and returns the exit status.
int run_activity(const ApiCall& api, const ActivityCommand& command, int out_fd, int err_fd);

}  // namespace kavo
