// The activity MCP tool: start, update, end, remove or wait once on a live activity.
#include <algorithm>
#include <string_view>
#include <utility>

#include "activity.h"
#include "builtin_tool.h"
#include "text.h"
#include "tool_description.h"

namespace kavo {

namespace {

// Used when a wait has no timeoutSeconds. It is the same value as the "(default 60)" that the
// static_assert below checks in the description.
constexpr std::uint64_t kDefaultWaitSeconds = 60;
// Under KAVO_MAX_CALL_SECONDS a wait asks the app for this much less, so that the app's own
// "timeout" (and its "Call wait again") reaches the agent before kavo would hand the call back.
constexpr std::uint64_t kWaitMarginSeconds = 2;

// Gives a pointer into args only when the member exists and holds a string. A missing member and a
// non-string value both give nullptr, so callers treat them alike. The pointer stays valid only
// while args is unchanged.
const std::string* string_argument(const json::Object& args, std::string_view name) {
  auto it = args.find(name);
  return it != args.end() && it->second.is_string() ? &it->second.as_string() : nullptr;
}

// The fields of a start, update or end call: the agent's values as given (the app judges them),
// plus what the action adds. The failure is the invalid-call message.
Result<json::Object> build_fields(const json::Object& args, std::string_view action,
                                  const Source& source) {
  json::Object fields;
  // Only these six members are copied, unchecked and including nulls. So action, id and
  // timeoutSeconds never reach the put body.
  for (const char* name : {"title", "body", "progress", "state", "icon", "buttons"}) {
    auto it = args.find(name);
    if (it != args.end()) fields[name] = it->second;
  }
  // Only a string state is checked here, and check_state's failure becomes the result. A state of
  // any other type passes through for the app to judge.
  const std::string* state = string_argument(fields, "state");
  if (state != nullptr) {
    if (Status s = check_state(*state); !s) return s.failure();
  }
  // An absent or non-string state ends as "success". An explicit "running" or "waiting" is refused
  // before complete_end_fields is called with the chosen state.
  if (action == "end") {
    const std::string end_state = state != nullptr ? *state : "success";
    if (end_state == "running" || end_state == "waiting") {
      return fail("end takes state success or failed");
    }
    complete_end_fields(fields, end_state);
    fields["source"] = json::Value(source.id);
  } else if (action == "start") {
    const std::string* title = string_argument(fields, "title");
    if (title == nullptr || text::is_blank(*title)) return fail("start needs a title");
    fields["source"] = json::Value(source.id);
    fields["name"] = json::Value(source.name);
  } else if (!fields.empty()) {  // update
    fields["source"] = json::Value(source.id);
  }
  return fields;
}

ToolResult put_fields(const ApiCall& api, const std::string& id, const std::string& action,
                      const json::Object& args, const Source& source) {
  Result<json::Object> fields = build_fields(args, action, source);
  if (!fields) return ToolResult::invalid_call(fields.message());
  // Only an update can arrive here empty, because start and end always add source.
  if (fields->empty()) return ToolResult::invalid_call("update needs at least one field to change");
  ApiOutcome put = put_activity(api, id, *fields);
  if (!put) return ToolResult::failure(put.message());

  // The state in the message comes from the reply's activity.state. When the reply lacks it, the
  // message says "running".
  const json::Value* activity = put->find("activity");
  const std::string* state_text = activity != nullptr ? activity->find_string("state") : nullptr;
  const std::string state = state_text != nullptr ? *state_text : "running";
  const std::string quoted_id = "\"" + id + "\"";
  if (action == "start") {
    const json::Value* created = put->find("created");
    // A reply with created set to false means the id was already on the island. An absent or true
    // created reads as a new activity.
    if (created != nullptr && created->is_bool() && !created->as_bool()) {
      return ToolResult::success("Updated the existing activity " + quoted_id +
                                 " on the Kavo island (" + state + ").");
    }
    return ToolResult::success("Showing " + quoted_id + " on the Kavo island.");
  }
  if (action == "update") return ToolResult::success("Updated " + quoted_id + " (" + state + ").");
  // Only "end" reaches this line, since run_activity calls put_fields with start, update or end
  // alone.
  return ToolResult::success("Ended " + quoted_id + " (" + state +
                             "); it leaves the island in a few seconds.");
}

ToolResult wait(const ApiCall& api, const std::string& id, const json::Object& args,
                const Source& source) {
  // A missing timeoutSeconds gives an empty optional and so the default of 60. Anything outside 1
  // to kMaxWaitSeconds, or not whole, is refused with the range message.
  Result<std::optional<std::uint64_t>> seconds =
      whole_number_argument(args, "timeoutSeconds", 1, kMaxWaitSeconds);
  if (!seconds) {
    return ToolResult::invalid_call("timeoutSeconds must be from 1 to " +
                                    std::to_string(kMaxWaitSeconds));
  }
  std::uint64_t asked = seconds->value_or(kDefaultWaitSeconds);
  // With a call limit the wait asks for the limit minus the margin, never below 1. With a limit of
  // 30, asked is min(asked, 28). With a limit of 2 or 0, the max lifts it to 3, so asked becomes
  // 1.
  if (source.max_call_seconds) {
    asked = std::min(
        asked, std::max(*source.max_call_seconds, kWaitMarginSeconds + 1) - kWaitMarginSeconds);
  }
  Result<WaitOutcome> outcome = wait_once(api, id, asked);
  if (!outcome) return ToolResult::failure(outcome.message());
  // For Pressed the text is the button, and for Ended it is how the activity ended. For TimedOut
  // it is the state the activity is still in, used after the switch.
  switch (outcome->kind) {
    case WaitOutcome::Kind::Pressed:
      return ToolResult::success("The user pressed the button \"" + outcome->text + "\".");
    case WaitOutcome::Kind::Ended:
      return ToolResult::success("The activity ended (" + outcome->text +
                                 ") before a button was pressed.");
    case WaitOutcome::Kind::TimedOut:
      break;
  }
  return ToolResult::success("No button was pressed in time; the activity is still " +
                             outcome->text + ". Call wait again to keep waiting.");
}

// This is the schema the agent sees. The static_asserts below tie its numbers to the constants, so
// the two cannot drift apart.
constexpr char kDescription[] = R"json({
  "name": "activity",
  "title": "Show ongoing work on the Kavo island",
  "description": "Put a long-running task (build, download, test run, deploy) on the Kavo floating island as a live activity with progress and up to 3 buttons, update it, end it, or wait for the user to press one of its buttons. Use one id per task. Needs \"Allow live activities\" in Kavo > Settings > Local API.",
  "inputSchema": {
    "type": "object",
    "required": ["action", "id"],
    "properties": {
      "action": {
        "type": "string",
        "enum": ["start", "update", "end", "wait", "remove"],
        "description": "start creates it (title needed); update changes the given fields; end marks it success or failed and clears the buttons; wait blocks until a button is pressed, it ends, or timeoutSeconds pass; remove takes it off the island at once."
      },
      "id": {
        "type": "string",
        "pattern": "^[A-Za-z0-9._-]{1,64}$",
        "description": "Your id for this activity, e.g. build-main."
      },
      "title": {"type": "string", "maxLength": 120},
      "body": {
        "type": ["string", "null"],
        "maxLength": 500,
        "description": "Detail shown on hover; null clears it."
      },
      "progress": {
        "type": ["number", "null"],
        "minimum": 0,
        "maximum": 1,
        "description": "0 to 1; null when unknown."
      },
      "state": {
        "type": "string",
        "enum": ["running", "waiting", "success", "failed"],
        "description": "For end: success (default) or failed."
      },
      "icon": {
        "type": ["string", "null"],
        "enum": ["download", "upload", "build", "test", "deploy", "sync", "terminal", "bell", null]
      },
      "buttons": {
        "type": ["array", "null"],
        "maxItems": 3,
        "items": {
          "type": "object",
          "required": ["id", "label"],
          "properties": {
            "id": {"type": "string", "pattern": "^[a-z0-9_-]{1,32}$"},
            "label": {"type": "string", "maxLength": 24}
          }
        }
      },
      "timeoutSeconds": {
        "type": "integer",
        "minimum": 1,
        "maximum": 300,
        "description": "For wait: how long to wait (default 60)."
      }
    }
  }
})json";

// Each of these fails the build if the description's id length bound, timeoutSeconds minimum,
// maximum or "(default N)" differs from the constant the code enforces.
static_assert(description::says(description::member(description::argument(kDescription, "id"),
                                                    "pattern"),
                                "{1,", kMaxActivityIdBytes, "}$"));
static_assert(description::announces(kDescription, "timeoutSeconds", "minimum", 1));
static_assert(description::announces(kDescription, "timeoutSeconds", "maximum", kMaxWaitSeconds));
static_assert(description::says(description::argument(kDescription, "timeoutSeconds"), "(default ",
                                kDefaultWaitSeconds, ")"));

// What an activity call waits for: a wait waits for a button, for its timeoutSeconds and the
// slack of its read; the other actions wait for Kavo only.
ToolWait activity_wait(const json::Object& args) {
  const std::string* action = string_argument(args, "action");
  if (action == nullptr || *action != "wait") return ToolWait{};
  // A bad timeoutSeconds falls back to the default here instead of failing, since run_activity
  // reports that error itself. The estimate uses the asked value before any call-limit cap: 60
  // plus kHeldReplySlack when none is given.
  auto seconds = whole_number_argument(args, "timeoutSeconds", 1, kMaxWaitSeconds);
  const std::uint64_t most =
      (seconds ? seconds->value_or(kDefaultWaitSeconds) : kDefaultWaitSeconds) +
      static_cast<std::uint64_t>(kHeldReplySlack.count());
  return ToolWait{"a button on the Kavo island", most};
}

// Checks the action and id, then makes the action's one request: a put of the agent's fields
// (start, update, end), a removal, or one wait of up to kMaxWaitSeconds.
ToolResult run_activity(const ApiCall& api, const json::Object& args, const Source& source) {
  // The action and id are both checked before any request is made. An invalid id never reaches the
  // app, whatever the action.
  const std::string* action = string_argument(args, "action");
  if (action == nullptr) {
    return ToolResult::invalid_call("action must be start, update, end, wait or remove");
  }
  const std::string* id = string_argument(args, "id");
  if (id == nullptr) return ToolResult::invalid_call("id is required");
  if (Status s = check_activity_id(*id); !s) return ToolResult::invalid_call(s.message());

  if (*action == "remove") {
    ApiOutcome removed = remove_activity(api, *id);
    if (!removed) return ToolResult::failure(removed.message());
    return ToolResult::success("Removed \"" + *id + "\" from the Kavo island.");
  }
  if (*action == "wait") return wait(api, *id, args, source);
  if (*action == "start" || *action == "update" || *action == "end") {
    return put_fields(api, *id, *action, args, source);
  }
  // This is reached for a string action outside the five names, such as "stop".
  return ToolResult::invalid_call("unknown action " + *action);
}

}  // namespace

// The tool name is read from the description's "name" at compile time, so the registered name and
// the schema always agree.
constinit const BuiltinTool kActivityTool{description::tool_name(kDescription), kDescription,
                                          run_activity, activity_wait};

}  // namespace kavo
