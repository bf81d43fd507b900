// notify: show a short message on the island.
#include <cstdint>
#include <string>
#include <utility>

#include "builtin_tool.h"
#include "json_writer.h"
#include "tool_description.h"

namespace kavo {
namespace {

constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxBody = 500;
constexpr std::uint64_t kMinDurationMs = 1000;
constexpr std::uint64_t kMaxDurationMs = 30000;

constexpr char kDescription[] = R"json({
  "name": "notify",
  "title": "Show a message on the Kavo island",
  "description": "Show a short message on the Kavo floating island, for example when a long task finishes. Needs \"Allow messages\" in Kavo > Settings > Local API.",
  "inputSchema": {
    "type": "object",
    "required": ["title"],
    "properties": {
      "title": {"type": "string", "maxLength": 120, "description": "Message title (up to 120 characters)."},
      "body": {
        "type": "string",
        "maxLength": 500,
        "description": "Optional message body (up to 500 characters)."
      },
      "durationMs": {
        "type": "integer",
        "minimum": 1000,
        "maximum": 30000,
        "description": "How long it stays, in milliseconds (default 5000)."
      }
    }
  }
})json";

// The limits above are the ones the description announces.
static_assert(description::announces(kDescription, "title", "maxLength", kMaxTitle));
static_assert(description::says(description::argument(kDescription, "title"), "up to ", kMaxTitle,
                                " characters"));
static_assert(description::announces(kDescription, "body", "maxLength", kMaxBody));
static_assert(description::says(description::argument(kDescription, "body"), "up to ", kMaxBody,
                                " characters"));
static_assert(description::announces(kDescription, "durationMs", "minimum", kMinDurationMs));
static_assert(description::announces(kDescription, "durationMs", "maximum", kMaxDurationMs));

// Checks title, body and durationMs, then asks the app to show the message as coming from
// source; says whether the app showed it or kept it quiet.
ToolResult run_notify(const ApiCall& api, const json::Object& args, const Source& source) {
  auto title = text_argument(args, "title", kMaxTitle, true);
  if (!title) return ToolResult::invalid_call(title.message());
  auto body_text = text_argument(args, "body", kMaxBody, false);
  if (!body_text) return ToolResult::invalid_call(body_text.message());
  auto duration = whole_number_argument(args, "durationMs", kMinDurationMs, kMaxDurationMs);
  if (!duration) return ToolResult::invalid_call(duration.message());

  // Written as text at once: this is the call agents make most, and a tree of values for five
  // members would cost more than the rest of the call.
  std::string body;
  body.reserve(96 + source.id.size() + source.name.size() + (*title)->size() +
               (*body_text ? (*body_text)->size() : 0));
  json::ObjectWriter members(body);
  if (*body_text) members.string("body", **body_text);
  if (*duration) members.number("durationMs", **duration);
  members.string("name", source.name);
  members.string("source", source.id);
  members.string("title", **title);
  members.end();
  ApiOutcome outcome = api("POST", "/v1/notify", body, Permission::Messages, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());

  const json::Value* shown = outcome->find("shown");
  if (shown != nullptr && shown->is_bool() && shown->as_bool()) {
    return ToolResult::success("Shown on the Kavo island.");
  }
  return ToolResult::success("Kavo received the message but did not show it: the source \"" +
                             source.name +
                             "\" is muted in Kavo > Settings > Local API, or Do Not Disturb or "
                             "game mode is on.");
}

}  // namespace

constinit const BuiltinTool kNotifyTool{description::tool_name(kDescription), kDescription,
                                        run_notify};

}  // namespace kavo
