// The built-in tools as one table, and the dispatch of a tool call by name.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

// What a built-in tool does with one call: checks the arguments, sends its requests through api
// and says how it went.
using ToolFunction = ToolResult (*)(const ApiCall& api, const json::Object& args,
                                    const Source& source);

// What a call with these arguments will wait for; the arguments may still be refused.
using WaitFunction = ToolWait (*)(const json::Object& args);

struct BuiltinTool {
  std::string_view name;
  // The description the agent gets from tools/list: one JSON object as text.
  const char* description;
  ToolFunction run;
  // nullptr: the call waits for nothing but Kavo's answer.
  WaitFunction wait = nullptr;
};

// The built-in tools in the order tools/list gives them.
std::span<const BuiltinTool> builtin_tools();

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
