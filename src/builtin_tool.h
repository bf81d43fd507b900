// What a built-in tool offers, and the row each tool file defines: all that a tool file needs to
// know of the rest of the server.
#pragma once

#include <string_view>

#include "http.h"
#include "json_value.h"
#include "tool_args.h"

namespace kavo {

// What a built-in tool does with one call: checks the arguments, sends its requests through api
// and says how it went.
using ToolFunction = ToolResult (*)(const ApiCall& api, const json::Object& args,
                                    const Source& source);

// What a call with these arguments will wait for; the arguments may still be refused.
using WaitFunction = ToolWait (*)(const json::Object& args);

struct BuiltinTool {
  // Taken from the description's "name" (description::tool_name), so it is written once.
  std::string_view name;
  // The description the agent gets from tools/list: one JSON object as text.
  const char* description;
  ToolFunction run;
  // nullptr: the call waits for nothing but Kavo's answer.
  WaitFunction wait = nullptr;
};

// The rows, one per tool file.
extern const BuiltinTool kNotifyTool;
extern const BuiltinTool kAddTodoTool;
extern const BuiltinTool kAppendNoteTool;
extern const BuiltinTool kReadClipboardTool;
extern const BuiltinTool kActivityTool;
extern const BuiltinTool kAskUserTool;
extern const BuiltinTool kChangeClipboardTool;

}  // namespace kavo
