#include "tools.h"

#include <chrono>
#include <string>
#include <utility>

#include "activity_tool.h"
#include "ask_tool.h"
#include "clipboard_tool.h"
#include "http.h"
#include "plugin_tools.h"
#include "text.h"

namespace kavo {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::chrono::seconds kReadTimeout{20};
// The app is always asked for this many entries; limit and query are applied here.
constexpr std::uint64_t kClipboardFetch = 50;
constexpr std::uint64_t kClipboardDefaultLimit = 20;

Value notify_description() {
  return Object{
      {"name", "notify"},
      {"title", "Show a message on the Kavo island"},
      {"description",
       "Show a short message on the Kavo floating island, for example when a long task "
       "finishes. Needs \"Allow messages\" in Kavo > Settings > Local API."},
      {"inputSchema",
       Object{
           {"type", "object"},
           {"required", Array{"title"}},
           {"properties",
            Object{
                {"title", Object{{"type", "string"},
                                 {"maxLength", 120},
                                 {"description", "Message title (up to 120 characters)."}}},
                {"body", Object{{"type", "string"},
                                {"maxLength", 500},
                                {"description", "Optional message body (up to 500 characters)."}}},
                {"durationMs", Object{{"type", "integer"},
                                      {"minimum", 1000},
                                      {"maximum", 30000},
                                      {"description",
                                       "How long it stays, in milliseconds (default 5000)."}}}}}}}};
}

Value add_todo_description() {
  return Object{
      {"name", "add_todo"},
      {"title", "Add a todo in Kavo"},
      {"description",
       "Add a todo to the top of today's list in Kavo, or to the later list when date is after "
       "today. Needs \"Allow changes\" in Kavo > Settings > Local API."},
      {"inputSchema",
       Object{
           {"type", "object"},
           {"required", Array{"title"}},
           {"properties",
            Object{{"title",
                    Object{{"type", "string"}, {"maxLength", 500}, {"description", "Todo title."}}},
                   {"date", Object{{"type", "string"},
                                   {"pattern", R"(^\d{4}-\d{2}-\d{2}$)"},
                                   {"description",
                                    "Optional YYYY-MM-DD; a later date puts it on the later "
                                    "list."}}},
                   {"project", described("string", "Optional project name.")}}}}}};
}

Value append_note_description() {
  return Object{
      {"name", "append_note"},
      {"title", "Append to today's note in Kavo"},
      {"description",
       "Append one line to today's daily note in Kavo. Needs \"Allow changes\" in Kavo > "
       "Settings > Local API."},
      {"inputSchema",
       Object{{"type", "object"},
              {"required", Array{"text"}},
              {"properties", Object{{"text", described("string", "The line to append.")}}}}}};
}

Value read_clipboard_description() {
  return Object{
      {"name", "read_clipboard"},
      {"title", "Read Kavo's clipboard history"},
      {"annotations", Object{{"readOnlyHint", true}}},
      {"description",
       "Recent text entries of Kavo's clipboard history, newest first, each with an id for "
       "change_clipboard; masked secrets stay masked. Read only. Needs \"Allow the local API to "
       "read history\" in Kavo > Settings > Clipboard."},
      {"inputSchema",
       Object{{"type", "object"},
              {"properties",
               Object{{"limit", Object{{"type", "integer"},
                                       {"minimum", 1},
                                       {"maximum", 50},
                                       {"description", "How many entries (default 20)."}}},
                      {"query", described("string",
                                          "Only entries containing this text "
                                          "(case-insensitive).")}}}}}};
}

ToolResult notify(const ApiCall& api, const Object& args, const Source& source) {
  auto title = text_argument(args, "title", 120, true);
  if (!title) return ToolResult::invalid_call(title.message());
  auto body_text = text_argument(args, "body", 500, false);
  if (!body_text) return ToolResult::invalid_call(body_text.message());
  auto duration = whole_number_argument(args, "durationMs", 1000, 30000);
  if (!duration) return ToolResult::invalid_call(duration.message());

  Object body{{"source", source.id}, {"name", source.name}, {"title", std::move(**title)}};
  if (*body_text) body.emplace("body", std::move(**body_text));
  if (*duration) body.emplace("durationMs", **duration);
  ApiOutcome outcome =
      api("POST", "/v1/notify", Value(std::move(body)), Permission::Messages, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());

  const Value* shown = outcome->find("shown");
  if (shown != nullptr && shown->is_bool() && shown->as_bool()) {
    return ToolResult::success("Shown on the Kavo island.");
  }
  return ToolResult::success("Kavo received the message but did not show it: the source \"" +
                             source.name +
                             "\" is muted in Kavo > Settings > Local API, or Do Not Disturb or "
                             "game mode is on.");
}

ToolResult add_todo(const ApiCall& api, const Object& args) {
  auto title = text_argument(args, "title", 500, true);
  if (!title) return ToolResult::invalid_call(title.message());
  auto date = text_argument(args, "date", 500, false);
  if (!date) return ToolResult::invalid_call(date.message());
  auto project = text_argument(args, "project", 500, false);
  if (!project) return ToolResult::invalid_call(project.message());

  Object body{{"title", std::move(**title)}};
  if (*date) body.emplace("date", std::move(**date));
  if (*project) body.emplace("project", std::move(**project));
  ApiOutcome outcome =
      api("POST", "/v1/todos", Value(std::move(body)), Permission::Changes, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success("Added to Kavo's todos: " + json::write_compact(*outcome));
}

ToolResult append_note(const ApiCall& api, const Object& args) {
  auto line = text_argument(args, "text", std::nullopt, true);
  if (!line) return ToolResult::invalid_call(line.message());

  ApiOutcome outcome = api("PUT", "/v1/note", Value(Object{{"append", std::move(**line)}}),
                           Permission::Changes, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success("Appended to today's note in Kavo.");
}

// The five members an agent gets of each entry, copied whatever their type; null when missing.
Value clipboard_entry(const Value& item) {
  Object entry;
  for (const char* key : {"copiedAt", "favorite", "id", "text", "truncated"}) {
    const Value* member = item.find(key);
    entry.emplace(key, member != nullptr ? *member : Value());
  }
  return entry;
}

ToolResult read_clipboard(const ApiCall& api, const Object& args) {
  auto limit = whole_number_argument(args, "limit", 1, 50);
  if (!limit) return ToolResult::invalid_call(limit.message());
  auto query = text_argument(args, "query", std::nullopt, false);
  if (!query) return ToolResult::invalid_call(query.message());

  ApiOutcome outcome = api("GET", "/v1/clipboard?limit=" + std::to_string(kClipboardFetch),
                           std::nullopt, Permission::ClipboardHistory, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());

  // text_argument has trimmed the query already, and a blank one is absent.
  const std::string needle = *query ? text::to_lower(**query) : std::string();
  const std::uint64_t wanted = limit->value_or(kClipboardDefaultLimit);
  Array kept;
  const Value* items = outcome->find("items");
  if (items != nullptr && items->is_array()) {
    for (const Value& item : items->as_array()) {
      if (kept.size() >= wanted) break;
      if (!needle.empty()) {
        const std::string* text = item.find_string("text");
        if (text == nullptr || text::to_lower(*text).find(needle) == std::string::npos) continue;
      }
      kept.push_back(clipboard_entry(item));
    }
  }
  if (kept.empty()) return ToolResult::success("No matching text in Kavo's clipboard history.");
  return ToolResult::success(json::write_pretty(Value(std::move(kept))));
}

}  // namespace

json::Array tool_catalogue() {
  return Array{notify_description(),          add_todo_description(),
               append_note_description(),     read_clipboard_description(),
               activity_tool_description(),   ask_user_description(),
               change_clipboard_description()};
}

ToolResult call_tool(const std::string& settings_path, std::string_view name,
                     const json::Object& args, const Source& source) {
  // The order matters: the named tools before the plugin test, so "change_clipboard" can never
  // be forwarded to a plugin.
  if (name == "change_clipboard") return run_change_clipboard(settings_path, args, source);
  if (name == "activity") return run_activity_tool(settings_path, args, source);
  if (name == "ask_user") return run_ask_user(settings_path, args, source);
  if (is_plugin_tool_name(name)) return call_plugin_tool(settings_path, name, args);
  return run_builtin_tool(api_call_for(settings_path), name, args, source);
}

ToolResult run_builtin_tool(const ApiCall& api, std::string_view name, const json::Object& args,
                            const Source& source) {
  if (name == "notify") return notify(api, args, source);
  if (name == "add_todo") return add_todo(api, args);
  if (name == "append_note") return append_note(api, args);
  if (name == "read_clipboard") return read_clipboard(api, args);
  return ToolResult::invalid_call("Unknown tool: " + std::string(name));
}

}  // namespace kavo
