// The built-in tools: the table of them in the order tools/list gives them, what the server tells
// the agent about them, and the dispatch of a tool call by name. Each tool's file defines its row
// (builtin_tool.h), and nothing else of a tool is seen outside its file.
#pragma once

#include <string>
#include <string_view>

#include "builtin_tool.h"
#include "http.h"
#include "json_value.h"
#include "tool_args.h"

namespace kavo {

// The built-in tools in the order tools/list gives them.
inline constexpr const BuiltinTool* kBuiltinTools[] = {
    &kNotifyTool,   &kAddTodoTool, &kAppendNoteTool,      &kReadClipboardTool,
    &kActivityTool, &kAskUserTool, &kChangeClipboardTool,
};

// What initialize tells the agent about the tools: what each built-in tool is for, where plugin
// tools come from, and who decides what is allowed.
inline constexpr const char* kToolInstructions =
    "Tools for the Kavo floating island on this computer: show a message on the island, show a "
    "long task as a live activity with progress and buttons, ask the user a question and wait "
    "for the answer, add a todo, append to today's note, read recent clipboard text and, once "
    "the user allows it on the island, put back, star or delete a clipboard entry. Tools named "
    "<plugin>__<tool> come from Kavo plugins the user installed. Each tool goes through Kavo's "
    "local API, so the user decides in Kavo > Settings > Local API what is allowed; when a tool "
    "says it is turned off, tell the user which switch to turn on instead of retrying.";

// The built-in descriptions in the compact form, comma-separated in table order: the fixed part
// of every tools/list answer. Made once, on first use; safe from any thread.
const std::string& builtin_tool_list_text();

// Runs one tool by name: a built-in tool, or a plugin tool forwarded to the app; any other name
// is the invalid call "Unknown tool: {name}". May block for as long as the tool's requests take.
ToolResult call_tool(const ApiCall& api, std::string_view name, const json::Object& args,
                     const Source& source);

// What a call of the tool by this name waits for: a built-in tool's own account, the plugin for
// a plugin tool, else Kavo.
ToolWait describe_wait(std::string_view name, const json::Object& args);

}  // namespace kavo
