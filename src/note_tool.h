// append_note: append one line to today's daily note.
#pragma once

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

extern const char kAppendNoteDescription[];

// Checks text, then asks the app to append it to today's note.
ToolResult run_append_note(const ApiCall& api, const json::Object& args, const Source& source);

}  // namespace kavo
