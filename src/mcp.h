// The MCP server: JSON-RPC 2.0, one message per line on standard input and output.
#pragma once

#include "http.h"

namespace kavo::mcp {

// Serves requests read from in_fd and writes responses to out_fd until the input ends, waits for
// the running tool calls, then returns 0. Writes nothing but responses and the progress a host
// asks for, and only to out_fd. A tools/call that the host cancels (notifications/cancelled)
// while it runs still runs to its end, but its answer is not written. Every request to the app
// goes through api, from the main thread and the tool calls' threads at once.
int serve_mcp(int in_fd, int out_fd, const ApiCall& api);

}  // namespace kavo::mcp
