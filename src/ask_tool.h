// ask_user: put a question to the user on the island and wait for the answer.
#pragma once

#include <string>

#include "json.h"
#include "tool_args.h"

namespace kavo {

json::Value ask_user_description();
ToolResult run_ask_user(const std::string& settings_path, const json::Object& args,
                        const Source& source);

}  // namespace kavo
