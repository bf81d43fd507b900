// The activity MCP tool: start, update, end, remove or wait once on a live activity.
#pragma once

#include <string>

#include "json.h"
#include "tool_args.h"

namespace kavo {

json::Value activity_tool_description();
ToolResult run_activity_tool(const std::string& settings_path, const json::Object& args,
                             const Source& source);

}  // namespace kavo
