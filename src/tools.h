// The built-in tool catalogue, the dispatch by tool name, and the notify, add_todo, append_note
// and read_clipboard tools.
#pragma once

#include <string>
#include <string_view>

#include "json.h"
#include "tool_args.h"

namespace kavo {

// The seven built-in tool descriptions in their fixed order, built afresh on every call.
json::Array tool_catalogue();

// Runs one tool by name; may block for as long as the tool's request takes.
ToolResult call_tool(const std::string& settings_path, std::string_view name,
                     const json::Object& args, const Source& source);

// Runs notify, add_todo, append_note or read_clipboard, sending its one request through api; any
// other name is the invalid call "Unknown tool: {name}".
ToolResult run_builtin_tool(const ApiCall& api, std::string_view name, const json::Object& args,
                            const Source& source);

}  // namespace kavo
