// Tools offered by the app's plugins, named "<plugin>__<tool>" and forwarded to the app.
#pragma once

#include <string_view>

#include "http.h"
#include "json_value.h"
#include "tool_args.h"

namespace kavo {

// True when the name contains "__" anywhere.
bool is_plugin_tool_name(std::string_view name);

// The plugin tools the app lists, as tool descriptions in the app's order. Never fails: any
// trouble gives an empty list.
json::Array list_plugin_tools(const ApiCall& api);

// Forwards one call to the app; yields success or failure, never an invalid call.
ToolResult call_plugin_tool(const ApiCall& api, std::string_view name, const json::Object& args);

}  // namespace kavo
