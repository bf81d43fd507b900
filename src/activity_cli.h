// The kavo activity command line: its usage text, parser and runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json_value.h"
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

// The value words of --progress and --button.
// "0.6", "60%", " 60 % ", "1e-1" and the like; the failure quotes the text as typed. Any bytes.
Result<double> parse_progress(std::string_view typed);
struct Button {
  std::string id;
  std::string label;
};
// "id=Label" into its id and label, both sides trimmed. REQUIRES: word is valid UTF-8.
Result<Button> parse_button(std::string_view word);

// What a run leaves for the front end to print: the result for standard output and the message
// for standard error (empty when there is none), and the exit status.
struct ActivityReport {
  int status = 0;
  std::string out;
  std::string err;
};

// Makes the requests and reports their outcome. While a wait runs, a live line shows on
// terminal_fd when that is a terminal; it is erased before this returns.
ActivityReport run_activity(const ApiCall& api, const ActivityCommand& command, int terminal_fd);

}  // namespace kavo
