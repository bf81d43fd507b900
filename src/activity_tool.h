// The activity MCP tool: start, update, end, remove or wait once on a live activity.
#pragma once

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

extern const char kActivityDescription[];

// Checks the action and id, then makes the action's one request: a put of the agent's fields
// (start, update, end), a removal, or one wait of up to 300 seconds.
ToolResult run_activity_tool(const ApiCall& api, const json::Object& args, const Source& source);

// What an activity call waits for: a wait waits for a button, for its timeoutSeconds and the
// slack of its read; the other actions wait for Kavo only.
ToolWait activity_tool_wait(const json::Object& args);

}  // namespace kavo
