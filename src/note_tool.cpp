#include "note_tool.h"

#include <utility>

namespace kavo {

const char kAppendNoteDescription[] = R"json({
  "name": "append_note",
  "title": "Append to today's note in Kavo",
  "description": "Append one line to today's daily note in Kavo. Needs \"Allow changes\" in Kavo > Settings > Local API.",
  "inputSchema": {
    "type": "object",
    "required": ["text"],
    "properties": {"text": {"type": "string", "description": "The line to append."}}
  }
})json";

ToolResult run_append_note(const ApiCall& api, const json::Object& args, const Source& /*source*/) {
  auto line = text_argument(args, "text", std::nullopt, true);
  if (!line) return ToolResult::invalid_call(line.message());

  ApiOutcome outcome =
      api("PUT", "/v1/note", json::Value(json::Object{{"append", std::move(**line)}}),
          Permission::Changes, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success("Appended to today's note in Kavo.");
}

}  // namespace kavo
