// The MCP server: JSON-RPC 2.0, one message per line on standard input and output.
#pragma once

#include <string>

namespace kavo {

// Serves requests read from in_fd and writes responses to out_fd until the input ends, waits for
// the running tool calls, then returns 0.
int serve_mcp(int in_fd, int out_fd, const std::string& settings_path);

}  // namespace kavo
