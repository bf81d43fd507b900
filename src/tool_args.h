// What one tool call yields, and the shared rules for reading text and whole-number arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "json_value.h"
#include "result.h"

namespace kavo {

// Which agent is calling: the source id ("mcp" or "mcp-<slug>") and the source name.
struct Source {
  std::string id = "mcp";
  std::string name = "MCP";
  // KAVO_MAX_CALL_SECONDS, when the host cuts calls after a while: a wait that the app holds and
  // that ends in an answer of its own (an activity's wait) asks for no longer.
  std::optional<std::uint64_t> max_call_seconds;
};

struct ToolResult {
  enum class Kind { Success, Failure, InvalidCall };
  Kind kind;
  std::string text;

  static ToolResult success(std::string t) { return {Kind::Success, std::move(t)}; }
  static ToolResult failure(std::string t) { return {Kind::Failure, std::move(t)}; }
  static ToolResult invalid_call(std::string t) { return {Kind::InvalidCall, std::move(t)}; }
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// What a call waits for, as the person watching reads it after "Waiting for", and the most
// seconds it can take where that is known.
struct ToolWait {
  std::string what = "Kavo";
  std::optional<std::uint64_t> most_seconds;
};

// Reads a text argument: absent, null or blank is nullopt; a non-string, or a missing required
// one, is "{name} must be a non-empty string"; longer than max_chars scalar values is
// "{name} is longer than {max} characters". The value is trimmed. No max_chars means unlimited.
Result<std::optional<std::string>> text_argument(const json::Object& args, std::string_view name,
                                                 std::optional<std::size_t> max_chars,
                                                 bool required);

// Reads a whole-number argument written as plain digits within [lowest, highest]; absent or null
// is nullopt; anything else is "{name} must be a whole number from {lowest} to {highest}".
Result<std::optional<std::uint64_t>> whole_number_argument(const json::Object& args,
                                                           std::string_view name,
                                                           std::uint64_t lowest,
                                                           std::uint64_t highest);

}  // namespace kavo
