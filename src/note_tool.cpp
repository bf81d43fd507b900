// append_note: append one line to today's daily note.
#include <utility>

#include "builtin_tool.h"
#include "json_writer.h"
#include "tool_description.h"

namespace kavo {
namespace {

// The text the tool is announced with; kAppendNoteTool takes its name from it, so the name cannot
// differ from what is announced.
constexpr char kDescription[] = R"json({
  "name": "append_note",
  "title": "Append to today's note in Kavo",
  "description": "Append one line to today's daily note in Kavo. Needs \"Allow changes\" in Kavo > Settings > Local API.",
  "inputSchema": {
    "type": "object",
    "required": ["text"],
    "properties": {"text": {"type": "string", "description": "The line to append."}}
  }
})json";

// Checks text, then asks the app to append it to today's note.
ToolResult run_append_note(const ApiCall& api, const json::Object& args, const Source& /*source*/) {
  // No length limit is passed (std::nullopt), unlike notify's title and body; a text that fails
  // the check ends the call as invalid before the app is asked.
  auto line = text_argument(args, "text", std::nullopt, true);
  if (!line) return ToolResult::invalid_call(line.message());

  // The body is {"append": <text>}; the text is moved in because nothing reads it afterwards.
  ApiOutcome outcome =
      api("PUT", "/v1/note", json::write_compact(json::Object{{"append", std::move(**line)}}),
          Permission::Changes, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success("Appended to today's note in Kavo.");
}

}  // namespace

// constinit: the tool is built at compile time, before any code runs.
constinit const BuiltinTool kAppendNoteTool{description::tool_name(kDescription), kDescription,
                                            run_append_note};

}  // namespace kavo
