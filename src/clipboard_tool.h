// change_clipboard: put back, star, unstar or delete a clipboard entry once the user allows it.
#pragma once

#include <string>

#include "json.h"
#include "tool_args.h"

namespace kavo {

json::Value change_clipboard_description();
ToolResult run_change_clipboard(const std::string& settings_path, const json::Object& args,
                                const Source& source);

}  // namespace kavo
