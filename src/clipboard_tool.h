// The clipboard history tools: read_clipboard lists recent text entries, change_clipboard puts
// one back, stars, unstars or deletes it once the user allows it.
#pragma once

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

extern const char kReadClipboardDescription[];
extern const char kChangeClipboardDescription[];

// Checks limit and query, asks the app for its recent entries and keeps at most limit of those
// whose text contains the query, compared in lower case.
ToolResult run_read_clipboard(const ApiCall& api, const json::Object& args, const Source& source);

// Checks id and action, then asks the app to act on the entry, which holds the request open
// until the user allows, declines or nobody answers (up to 135 seconds).
ToolResult run_change_clipboard(const ApiCall& api, const json::Object& args, const Source& source);

}  // namespace kavo
