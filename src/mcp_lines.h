// The lines kavo mcp writes: compact JSON with the members in key order, one line each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.h"
#include "tool_args.h"

namespace kavo::mcp {

// Written as it stands when there is no memory left to compose it.
inline constexpr std::string_view kParseErrorLine =
    "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
inline constexpr std::string_view kOutOfMemory = "kavo ran out of memory";

// A response carrying result, which the caller writes between the two.
void begin_result(const json::Value& id, std::string& out);
void end_result(std::string& out);

void append_error(int code, std::string_view message, const json::Value& id, std::string& out);

// The answer to a tools/call: the result's text as content, or the invalid call as -32602.
void append_tool_answer(const json::Value& id, const ToolResult& result, std::string& out);

// A notifications/progress line for the host that sent token: `progress` whole seconds waited,
// out of at most `total` where that is known.
void append_progress(const json::Value& token, std::string_view message, std::uint64_t progress,
                     std::optional<std::uint64_t> total, std::string& out);

}  // namespace kavo::mcp
