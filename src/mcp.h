// The MCP server: JSON-RPC 2.0, one message per line on standard input and output.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "http.h"

namespace kavo::mcp {

// The longest a host may let kavo take over one tools/call answer: hosts that end every call
// after a minute set it a little under their cut.
inline constexpr const char* kMaxCallSecondsVariable = "KAVO_MAX_CALL_SECONDS";
// Below this a hand-back would come before most questions could be read; no host is known to cut
// calls later than this.
inline constexpr std::chrono::seconds kShortestMaxCall{10};
inline constexpr std::chrono::seconds kLongestMaxCall{600};
// The value of KAVO_MAX_CALL_SECONDS: plain ASCII digits (leading zeros allowed) within the two
// bounds; nullopt for anything else, empty, signed, spaced or fractional.
std::optional<std::chrono::seconds> parse_max_call_seconds(std::string_view text);

// Serves requests read from in_fd and writes responses to out_fd until the input ends, waits for
// the tool calls a request still waits for, then returns 0. Writes nothing but responses and the
// progress a host asks for, and only to out_fd. A tools/call that the host cancels
// (notifications/cancelled) while it runs still runs to its end, but its answer is not written
// to that request: it is kept for a later call of the same tool with the same arguments, which
// takes the call over. With max_call, a request still waiting then is answered with a hand-back
// and its call goes on the same way. When the input ends while calls nobody can collect any more
// still run, the process ends at once with status 0 instead of returning. Every request to the
// app goes through api, from the main thread and the tool calls' threads at once.
int serve_mcp(int in_fd, int out_fd, const ApiCall& api,
              std::optional<std::chrono::seconds> max_call = std::nullopt);

}  // namespace kavo::mcp
