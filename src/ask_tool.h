// ask_user: put a question to the user on the island and wait for the answer.
#pragma once

#include <optional>
#include <string>

#include "json.h"
#include "tool_args.h"

namespace kavo {

// The tool description listed at position 6 of the catalogue.
json::Value ask_user_description();

// Reads the working directory, checks the arguments, then asks the app, which holds the request
// open until the user answers, puts the question aside or timeoutSeconds pass.
ToolResult run_ask_user(const std::string& settings_path, const json::Object& args,
                        const Source& source);
// The same with the working directory as read (nullopt when unreadable), sending its one request
// through api. A cwd that is not valid UTF-8 is not sent.
ToolResult run_ask_user(const ApiCall& api, const json::Object& args, const Source& source,
                        const std::optional<std::string>& cwd);

}  // namespace kavo
