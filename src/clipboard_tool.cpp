#include "clipboard_tool.h"

#include <chrono>
#include <string_view>

#include "text.h"

namespace kavo {

namespace {

constexpr std::size_t kMaxIdBytes = 128;
// The app keeps its consent prompt open for about two minutes; the extra seconds let its own
// answer arrive before the read gives up.
constexpr std::chrono::seconds kReadTimeout{135};

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The id goes into the request path unescaped, which is safe only because these checks leave
// nothing in it but letters, digits, "-" and "_".
Result<std::string> read_id(const json::Object& args) {
  const auto length_message =
      "id must be a non-empty string of at most " + std::to_string(kMaxIdBytes) + " characters";
  auto found = args.find("id");
  if (found == args.end() || !found->second.is_string()) return fail(length_message);
  const std::string_view id = text::trim(found->second.as_string());
  if (id.empty() || id.size() > kMaxIdBytes) return fail(length_message);
  for (char c : id) {
    if (!is_id_character(c)) return fail("id must come from read_clipboard");
  }
  return std::string(id);
}

Result<std::string> read_action(const json::Object& args) {
  auto found = args.find("action");
  if (found != args.end() && found->second.is_string()) {
    const std::string& action = found->second.as_string();
    if (action == "copy" || action == "pin" || action == "unpin" || action == "delete") {
      return action;
    }
  }
  return fail("action must be copy, pin, unpin or delete");
}

std::string decision_text(const json::Value& data) {
  const std::string* status = data.find_string("status");
  if (status != nullptr && *status == "denied") {
    return "The user declined on the Kavo island; nothing was changed.";
  }
  if (status != nullptr && *status == "allowed") {
    return "Done: the user allowed it on the Kavo island.";
  }
  return "Nobody answered on the Kavo island in time; nothing was changed.";
}

}  // namespace

json::Value change_clipboard_description() {
  json::Object id = described("string", "Entry id from read_clipboard.");
  id["maxLength"] = static_cast<int>(kMaxIdBytes);
  json::Object action = described(
      "string", "copy puts it back on the clipboard; pin / unpin stars it; delete removes it.");
  action["enum"] = json::Array{"copy", "pin", "unpin", "delete"};
  return json::Object{
      {"name", "change_clipboard"},
      {"title", "Change an entry in Kavo's clipboard history"},
      {"description",
       "Put an entry from Kavo's clipboard history back on the clipboard, star or unstar it, or "
       "delete it. Take the id from read_clipboard. Every call asks the user on the Kavo island "
       "first and waits up to two minutes; if they decline or nobody answers, nothing changes, so "
       "do not retry without asking them. Needs \"Allow the local API to read history\" in Kavo > "
       "Settings > Clipboard."},
      {"inputSchema", json::Object{{"type", "object"},
                                   {"properties", json::Object{{"id", id}, {"action", action}}},
                                   {"required", json::Array{"id", "action"}}}},
      {"annotations", json::Object{{"destructiveHint", true}}},
  };
}

ToolResult run_change_clipboard(const std::string& settings_path, const json::Object& args,
                                const Source& source) {
  return run_change_clipboard(api_call_for(settings_path), args, source);
}

ToolResult run_change_clipboard(const ApiCall& api, const json::Object& args,
                                const Source& source) {
  auto id = read_id(args);
  if (!id) return ToolResult::invalid_call(id.message());
  auto action = read_action(args);
  if (!action) return ToolResult::invalid_call(action.message());

  // The id travels only in the path; the body says what to do and who asks.
  json::Value body = json::Object{
      {"action", *action},
      {"source", source.id},
      {"name", source.name},
  };
  ApiOutcome outcome =
      api("POST", "/v1/clipboard/" + *id, body, Permission::ClipboardHistory, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success(decision_text(*outcome));
}

}  // namespace kavo
