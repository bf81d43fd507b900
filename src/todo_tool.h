// add_todo: add a todo to today's list or, for a later date, the later list.
#pragma once

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

extern const char kAddTodoDescription[];

// Checks title, date and project, then asks the app to add the todo; the success quotes the
// app's answer.
ToolResult run_add_todo(const ApiCall& api, const json::Object& args, const Source& source);

}  // namespace kavo
