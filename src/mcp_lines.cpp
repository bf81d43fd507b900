/*
 * Composes the server's JSON-RPC lines into the caller's string, appending to what is already
 * there and ending each with a newline. Members are written by hand in key order, with ids and
 * tokens going through json::write_compact and text through json::write_string. A tool answer
 * wraps its text in a content array, or becomes an error line when the call was invalid.
 */
#include "mcp_lines.h"

#include <charconv>

#include "json_writer.h"

namespace kavo::mcp {

namespace {

template <typename Integer>
void append_integer(Integer n, std::string& out) {
  // 24 bytes hold any 64-bit integer (at most 20 digits, or 19 and a sign), so to_chars never runs
  // out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

void begin_result(const json::Value& id, std::string& out) {
  out += "{\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
}

void end_result(std::string& out) { out += "}\n"; }

void append_error(int code, std::string_view message, const json::Value& id, std::string& out) {
  out += "{\"error\":{\"code\":";
  append_integer(code, out);
  out += ",\"message\":";
  json::write_string(message, out);
  out += "},\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\"}\n";
}

void append_tool_answer(const json::Value& id, const ToolResult& result, std::string& out) {
  // The envelope and the id take far less than this: one allocation for the whole line.
  out.reserve(out.size() + result.text.size() + 128);
  // An invalid call gets a -32602 error line instead of a result.
  if (result.kind == ToolResult::Kind::InvalidCall) {
    append_error(-32602, result.text, id, out);
    return;
  }
  begin_result(id, out);
  out += "{\"content\":[{\"text\":";
  json::write_string(result.text, out);
  out += ",\"type\":\"text\"}]";
  // Only a Failure carries isError; a success leaves the member out.
  if (result.kind == ToolResult::Kind::Failure) out += ",\"isError\":true";
  out += '}';
  end_result(out);
}

void append_progress(const json::Value& token, std::string_view message, std::uint64_t progress,
                     std::optional<std::uint64_t> total, std::string& out) {
  out += "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"message\":";
  json::write_string(message, out);
  out += ",\"progress\":";
  append_integer(progress, out);
  out += ",\"progressToken\":";
  json::write_compact(token, out);
  // An unknown total is left out rather than written as null.
  if (total) {
    out += ",\"total\":";
    append_integer(*total, out);
  }
  out += "}}\n";
}

}  // namespace kavo::mcp
