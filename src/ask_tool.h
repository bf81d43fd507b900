// The ask_user tool with the working directory given, for tests: the tool itself is the row
// kAskUserTool (tools.h), which reads the directory of the process.
#pragma once

#include <optional>
#include <string>

#include "http.h"
#include "json_value.h"
#include "tool_args.h"

namespace kavo {

// Runs ask_user as if cwd were the working directory (nullopt: it could not be read); one that
// is not valid UTF-8 is not sent.
ToolResult run_ask_user_in(const std::optional<std::string>& cwd, const ApiCall& api,
                           const json::Object& args, const Source& source);

}  // namespace kavo
