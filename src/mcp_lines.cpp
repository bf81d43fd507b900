#include "mcp_lines.h"

namespace kavo::mcp {

void begin_result(const json::Value& id, std::string& out) {
  out += "{\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
}

void end_result(std::string& out) { out += "}\n"; }

void append_error(int code, std::string_view message, const json::Value& id, std::string& out) {
  out += "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::write_string(message, out);
  out += "},\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\"}\n";
}

void append_tool_answer(const json::Value& id, const ToolResult& result, std::string& out) {
  if (result.kind == ToolResult::Kind::InvalidCall) {
    append_error(-32602, result.text, id, out);
    return;
  }
  begin_result(id, out);
  out += "{\"content\":[{\"text\":";
  json::write_string(result.text, out);
  out += ",\"type\":\"text\"}]";
  if (result.kind == ToolResult::Kind::Failure) out += ",\"isError\":true";
  out += '}';
  end_result(out);
}

void append_progress(const json::Value& token, std::string_view message, std::uint64_t progress,
                     std::optional<std::uint64_t> total, std::string& out) {
  out += "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"message\":";
  json::write_string(message, out);
  out += ",\"progress\":";
  out += std::to_string(progress);
  out += ",\"progressToken\":";
  json::write_compact(token, out);
  if (total) {
    out += ",\"total\":";
    out += std::to_string(*total);
  }
  out += "}}\n";
}

}  // namespace kavo::mcp
