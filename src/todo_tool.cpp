// add_todo: add a todo to today's list or, for a later date, the later list.
#include <string>
#include <utility>

#include "builtin_tool.h"
#include "json_writer.h"
#include "tool_description.h"

namespace kavo {
namespace {

// The longest title, date or project, in characters.
constexpr std::size_t kMaxText = 500;

constexpr char kDescription[] = R"json({
  "name": "add_todo",
  "title": "Add a todo in Kavo",
  "description": "Add a todo to the top of today's list in Kavo, or to the later list when date is after today. Needs \"Allow changes\" in Kavo > Settings > Local API.",
  "inputSchema": {
    "type": "object",
    "required": ["title"],
    "properties": {
      "title": {"type": "string", "maxLength": 500, "description": "Todo title."},
      "date": {
        "type": "string",
        "pattern": "^\\d{4}-\\d{2}-\\d{2}$",
        "description": "Optional YYYY-MM-DD; a later date puts it on the later list."
      },
      "project": {"type": "string", "description": "Optional project name."}
    }
  }
})json";

static_assert(description::announces(kDescription, "title", "maxLength", kMaxText));

// Checks title, date and project, then asks the app to add the todo; the success quotes the
// app's answer.
ToolResult run_add_todo(const ApiCall& api, const json::Object& args, const Source& /*source*/) {
  auto title = text_argument(args, "title", kMaxText, true);
  if (!title) return ToolResult::invalid_call(title.message());
  auto date = text_argument(args, "date", kMaxText, false);
  if (!date) return ToolResult::invalid_call(date.message());
  auto project = text_argument(args, "project", kMaxText, false);
  if (!project) return ToolResult::invalid_call(project.message());

  json::Object body{{"title", std::move(**title)}};
  if (*date) body.emplace("date", std::move(**date));
  if (*project) body.emplace("project", std::move(**project));
  ApiOutcome outcome = api("POST", "/v1/todos", json::write_compact(json::Value(std::move(body))),
                           Permission::Changes, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success("Added to Kavo's todos: " + json::write_compact(*outcome));
}

}  // namespace

constinit const BuiltinTool kAddTodoTool{description::tool_name(kDescription), kDescription,
                                         run_add_todo};

}  // namespace kavo
