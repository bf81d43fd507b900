// The clipboard history tools: read_clipboard lists recent text entries, change_clipboard puts
// one back, stars, unstars or deletes it once the user allows it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "builtin_tool.h"
#include "json_writer.h"
#include "text.h"
#include "tool_description.h"

namespace kavo {

namespace {

constexpr std::size_t kMaxIdBytes = 128;
// The app keeps its consent prompt open for about two minutes; the extra seconds let its own
// answer arrive before the read gives up.
constexpr std::chrono::seconds kConsentReadTimeout{135};
// The app is always asked for this many entries, the most limit can be; limit and query are
// applied here.
constexpr std::uint64_t kClipboardFetch = 50;
constexpr std::uint64_t kClipboardDefaultLimit = 20;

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

// The five members an agent gets of each entry, copied whatever their type; null when missing.
json::Value clipboard_entry(const json::Value& item) {
  json::Object entry;
  for (const char* key : {"copiedAt", "favorite", "id", "text", "truncated"}) {
    const json::Value* member = item.find(key);
    entry.emplace(key, member != nullptr ? *member : json::Value());
  }
  return entry;
}

constexpr char kReadDescription[] = R"json({
  "name": "read_clipboard",
  "title": "Read Kavo's clipboard history",
  "description": "Recent text entries of Kavo's clipboard history, newest first, each with an id for change_clipboard; masked secrets stay masked. Read only. Needs \"Allow the local API to read history\" in Kavo > Settings > Clipboard.",
  "annotations": {"readOnlyHint": true},
  "inputSchema": {
    "type": "object",
    "properties": {
      "limit": {
        "type": "integer",
        "minimum": 1,
        "maximum": 50,
        "description": "How many entries (default 20)."
      },
      "query": {"type": "string", "description": "Only entries containing this text (case-insensitive)."}
    }
  }
})json";

constexpr char kChangeDescription[] = R"json({
  "name": "change_clipboard",
  "title": "Change an entry in Kavo's clipboard history",
  "description": "Put an entry from Kavo's clipboard history back on the clipboard, star or unstar it, or delete it. Take the id from read_clipboard. Every call asks the user on the Kavo island first and waits up to two minutes; if they decline or nobody answers, nothing changes, so do not retry without asking them. Needs \"Allow the local API to read history\" in Kavo > Settings > Clipboard.",
  "annotations": {"destructiveHint": true},
  "inputSchema": {
    "type": "object",
    "required": ["id", "action"],
    "properties": {
      "id": {"type": "string", "maxLength": 128, "description": "Entry id from read_clipboard."},
      "action": {
        "type": "string",
        "enum": ["copy", "pin", "unpin", "delete"],
        "description": "copy puts it back on the clipboard; pin / unpin stars it; delete removes it."
      }
    }
  }
})json";

static_assert(description::announces(kReadDescription, "limit", "minimum", 1));
static_assert(description::announces(kReadDescription, "limit", "maximum", kClipboardFetch));
static_assert(description::says(description::argument(kReadDescription, "limit"), "(default ",
                                kClipboardDefaultLimit, ")"));
static_assert(description::announces(kChangeDescription, "id", "maxLength", kMaxIdBytes));

// Checks limit and query, asks the app for its recent entries and keeps at most limit of those
// whose text contains the query, compared in lower case.
ToolResult run_read_clipboard(const ApiCall& api, const json::Object& args,
                              const Source& /*source*/) {
  auto limit = whole_number_argument(args, "limit", 1, kClipboardFetch);
  if (!limit) return ToolResult::invalid_call(limit.message());
  auto query = text_argument(args, "query", std::nullopt, false);
  if (!query) return ToolResult::invalid_call(query.message());

  ApiOutcome outcome = api("GET", "/v1/clipboard?limit=" + std::to_string(kClipboardFetch),
                           std::nullopt, Permission::ClipboardHistory, kReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());

  // text_argument has trimmed the query already, and a blank one is absent.
  const std::string needle = *query ? text::to_lower(**query) : std::string();
  // An entry may be megabytes long and so may the query.
  const text::Finder finder(needle);
  const std::uint64_t wanted = limit->value_or(kClipboardDefaultLimit);
  json::Array kept;
  const json::Value* items = outcome->find("items");
  if (items != nullptr && items->is_array()) {
    for (const json::Value& item : items->as_array()) {
      if (kept.size() >= wanted) break;
      if (!needle.empty()) {
        const std::string* text = item.find_string("text");
        if (text == nullptr) continue;
        if (!finder.found_in(text::to_lower(*text))) continue;
      }
      kept.push_back(clipboard_entry(item));
    }
  }
  if (kept.empty()) return ToolResult::success("No matching text in Kavo's clipboard history.");
  return ToolResult::success(json::write_pretty(json::Value(std::move(kept))));
}

// Checks id and action, then asks the app to act on the entry, which holds the request open
// until the user allows, declines or nobody answers (up to 135 seconds).
ToolResult run_change_clipboard(const ApiCall& api, const json::Object& args,
                                const Source& source) {
  auto id = read_id(args);
  if (!id) return ToolResult::invalid_call(id.message());
  auto action = read_action(args);
  if (!action) return ToolResult::invalid_call(action.message());

  // The id travels only in the path; the body says what to do and who asks.
  const std::string body = json::write_compact(json::Object{
      {"action", *action},
      {"source", source.id},
      {"name", source.name},
  });
  ApiOutcome outcome =
      api("POST", "/v1/clipboard/" + *id, body, Permission::ClipboardHistory, kConsentReadTimeout);
  if (!outcome) return ToolResult::failure(outcome.message());
  return ToolResult::success(decision_text(*outcome));
}

}  // namespace

constinit const BuiltinTool kReadClipboardTool{description::tool_name(kReadDescription),
                                               kReadDescription, run_read_clipboard};
constinit const BuiltinTool kChangeClipboardTool{description::tool_name(kChangeDescription),
                                                 kChangeDescription, run_change_clipboard};

}  // namespace kavo
