// notify: show a short message on the island.
#pragma once

#include "http.h"
#include "json.h"
#include "tool_args.h"

namespace kavo {

extern const char kNotifyDescription[];

// Checks title, body and durationMs, then asks the app to show the message as coming from
// source; says whether the app showed it or kept it quiet.
ToolResult run_notify(const ApiCall& api, const json::Object& args, const Source& source);

}  // namespace kavo
