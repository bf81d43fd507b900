// change_clipboard: put back, star, unstar or delete a clipboard entry once the user allows it.
#pragma once

#include <string>

#include "json.h"
#include "tool_args.h"

namespace kavo {

// The tool description listed at position 7 of the catalogue.
json::Value change_clipboard_description();

// Checks id and action, then asks the app to act on the entry, which holds the request open
// until the user allows, declines or nobody answers (up to 135 seconds).
ToolResult run_change_clipboard(const std::string& settings_path, const json::Object& args,
                                const Source& source);
// The same, sending its one request through api.
ToolResult run_change_clipboard(const ApiCall& api, const json::Object& args, const Source& source);

}  // namespace kavo
