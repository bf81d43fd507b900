#include "standin.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

#include "json_reader.h"
#include "json_writer.h"
#include "text.h"

namespace kavo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One answer: the status and the envelope it carries.
struct Reply {
  int status = 200;
  // The compact JSON envelope made by ok or error; http_bytes sends it as is.
  std::string body;
};

// Wraps data as {"ok":true,"data":...} with status 200; every successful handler returns through
// here.
Reply ok(json::Value data) {
  json::Object envelope;
  envelope["ok"] = true;
  envelope["data"] = std::move(data);
  return Reply{200, json::write_compact(json::Value(std::move(envelope)))};
}

// Wraps a message as {"ok":false,"error":...}; StandinApp::press parses this same envelope back to
// get the message.
Reply error(int status, std::string message) {
  json::Object envelope;
  envelope["ok"] = false;
  envelope["error"] = std::move(message);
  return Reply{status, json::write_compact(json::Value(std::move(envelope)))};
}

// Covers the statuses the handlers here produce; any other status only gets "Unknown" in the
// status line.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Content-Length counts the body's bytes, not its characters. Connection: close matches handle,
// which answers one request per connection.
std::string http_bytes(const Reply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
}

// Counts go into JSON as unsigned 64-bit values.
json::Value number(std::size_t n) { return json::Value(static_cast<std::uint64_t>(n)); }

// A plain decimal number of at most 9 digits (enough for every count the API takes).
std::optional<std::uint64_t> parse_count(std::string_view s) {
  // Nine digits keep n below 10^9, so the sum cannot overflow. For example, "0100" gives 100,
  // while "", "-1", "1e2" and "1234567890" give nullopt.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Scans the &-separated pairs and returns the value of the first pair whose name matches exactly,
// without percent-decoding. For "a=1&limit=5", asking for "limit" gives "5". A bare "limit" gives
// "", and an absent name gives nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      // For a pair without '=', substr(0, npos) above was the whole pair, so a bare name still
      // matches and yields an empty value.
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A string member that holds some text, as the app demands of titles.
const std::string* non_blank(const json::Object& body, std::string_view key) {
  // Null for a missing key, a non-string value or text that text::is_blank calls blank. Otherwise
  // it points into body, so it is valid only while body lives.
  auto it = body.find(key);
  if (it == body.end() || !it->second.is_string()) return nullptr;
  const std::string& s = it->second.as_string();
  return text::is_blank(s) ? nullptr : &s;
}

bool longer_than(const std::string& s, std::size_t max_chars) {
  // Compares the text::count_scalars count, not the byte size, with the limit.
  return text::count_scalars(s) > max_chars;
}

bool is_button_id(const std::string& id) {
  // One to 32 characters of lowercase letters, digits, '-' or '_'. Unlike activity ids, uppercase
  // letters are rejected.
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_activity_id(std::string_view id) {
  // One to 64 characters of letters of either case, digits, '-', '_' or '.'. answer checks this
  // before PUT and DELETE but not on the /wait path, where a malformed id is simply not found
  // (404).
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Only success and failed end an activity; running and waiting do not.
bool is_end_state(std::string_view state) { return state == "success" || state == "failed"; }

// The date in local time as YYYY-MM-DD. add_todo compares it with a given date as text, which
// orders zero-padded dates of equal width correctly.
std::string local_date(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// UTC time in ISO 8601 form with a Z suffix, as the clipboard's copiedAt shows.
std::string utc_timestamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

bool looks_like_date(const std::string& s) {
  // Checks the shape only: ten characters, dashes at 4 and 7, digits elsewhere. "9999-99-99"
  // passes.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

struct ClipboardEntry {
  std::string id;
  std::string text;
  std::string copied_at;
  bool favorite = false;
  bool truncated = false;

  // Maps the fields to the camelCase keys the API answers with.
  json::Value view() const {
    json::Object o;
    o["id"] = id;
    o["text"] = text;
    o["copiedAt"] = copied_at;
    o["favorite"] = favorite;
    o["truncated"] = truncated;
    return o;
  }
};

// Five entries, newest first as State::clipboard requires, with times relative to now. c3 is a
// favourite, and only c1 is marked truncated.
std::vector<ClipboardEntry> sample_clipboard() {
  std::time_t now = std::time(nullptr);
  // at(m) is the UTC timestamp m minutes before now.
  auto at = [now](std::time_t minutes_ago) { return utc_timestamp(now - minutes_ago * 60); };
  return {
      {"c5", "git push origin main", at(2), false, false},
      {"c4", "https://example.com/builds/1234", at(9), false, false},
      {"c3", "Hello world from the clipboard", at(30), true, false},
      {"c2", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", at(64), false, false},
      {"c1", "The quarterly report draft, first part of a long paragraph that the app shortened",
       at(200), false, true},
  };
}

// The tool list answered at /v1/mcp/tools. Its two names are the ones call_plugin_tool handles, so
// renaming one needs both places changed.
json::Value plugin_tools() {
  json::Object query;
  query["type"] = "string";
  query["description"] = "Text to look for.";
  json::Object search_properties;
  search_properties["query"] = std::move(query);
  json::Object search_schema;
  search_schema["type"] = "object";
  search_schema["properties"] = std::move(search_properties);
  search_schema["required"] = json::Array{"query"};
  json::Object search;
  search["name"] = "notes__search";
  search["title"] = "Search today's note";
  search["description"] = "Lines of today's note that contain a text.";
  search["inputSchema"] = std::move(search_schema);

  json::Object count_schema;
  count_schema["type"] = "object";
  // notes__count takes no arguments, so it has empty properties and no required list; only it
  // carries the readOnlyHint annotation.
  count_schema["properties"] = json::Object{};
  json::Object annotations;
  annotations["readOnlyHint"] = true;
  json::Object count;
  count["name"] = "notes__count";
  count["title"] = "Count the lines of today's note";
  count["description"] = "How many lines today's note has.";
  count["inputSchema"] = std::move(count_schema);
  count["annotations"] = std::move(annotations);

  json::Object data;
  data["tools"] = json::Array{std::move(search), std::move(count)};
  return data;
}

}  // namespace

struct StandinApp::State {
  struct Activity {
    // Merged from every put: a null value removed a key and any other value replaced it.
    json::Object fields;               // as last put, "state" included
    std::optional<std::string> press;  // a press no wait has taken yet
    // The waits held open on it now, by number, oldest first. A press is for the wait held
    // longest: left to whichever woken wait reaches the lock first, a wait begun just after the
    // press could take it from the wait it was meant for.
    std::deque<std::uint64_t> waits;
    // Counts waits ever begun, so each wait gets a unique number starting at 0.
    std::uint64_t waits_begun = 0;
    // Set by remove_activity just before the map drops the activity, so waits still holding its
    // shared_ptr see it as ended.
    bool removed = false;

    std::string state() const {
      auto it = fields.find("state");
      // Falls back to "running" when there is no string state, though put_activity always stores
      // one.
      return it != fields.end() && it->second.is_string() ? it->second.as_string() : "running";
    }
    bool ended() const { return removed || is_end_state(state()); }
    bool has_button(std::string_view id) const {
      auto it = fields.find("buttons");
      if (it == fields.end() || !it->second.is_array()) return false;
      for (const json::Value& b : it->second.as_array()) {
        // Looks through the stored buttons for one whose id matches; entries without a string id
        // are skipped.
        const std::string* bid = b.find_string("id");
        if (bid != nullptr && *bid == id) return true;
      }
      return false;
    }
    // The id of the first stored button, which is used for the automatic press (press_after);
    // nullopt when there are no buttons or the first has no id.
    std::optional<std::string> first_button() const {
      auto it = fields.find("buttons");
      if (it == fields.end() || !it->second.is_array() || it->second.as_array().empty()) {
        return std::nullopt;
      }
      const std::string* bid = it->second.as_array().front().find_string("id");
      return bid ? std::optional<std::string>(*bid) : std::nullopt;
    }
  };

  // Holds a reference, so the options passed in must outlive State; StandinApp passes its own
  // options_.
  explicit State(const StandinOptions& o) : options(o), clipboard(sample_clipboard()) {}

  const StandinOptions& options;

  mutable std::mutex mu;  // guards everything below
  // Signalled on every change a held request may be waiting for (presses, activity changes and
  // the stop) and on every request recorded.
  mutable std::condition_variable changed;
  // Set once, by StandinApp's destructor; every held request checks it and answers 503.
  bool stopping = false;
  std::vector<HttpRequest> requests;
  std::vector<json::Object> todos;
  std::size_t todo_count = 0;
  std::vector<std::string> note_lines;
  std::vector<ClipboardEntry> clipboard;  // newest first
  std::map<std::string, std::shared_ptr<Activity>> activities;
  // Counted when ask starts holding a question, before its answer.
  std::size_t questions = 0;  // questions put on the island so far

  // Waits for the duration unless the app stops first; true when it stopped.
  bool pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds duration) {
    // The predicate makes notifications for other changes go back to waiting for the rest of the
    // time. The lock is released meanwhile, so other requests proceed. The result is true only
    // when stopping is set.
    return changed.wait_for(lock, duration, [this] { return stopping; });
  }

  Reply answer(const HttpRequest& request);
  Reply health();
  Reply notify(const json::Object& body);
  Reply add_todo(const json::Object& body);
  Reply append_note(const json::Object& body);
  Reply list_clipboard(std::string_view query);
  Reply change_clipboard(const std::string& id, const json::Object& body);
  Reply ask(const json::Object& body);
  Reply list_activities();
  Reply put_activity(const std::string& id, const json::Object& body);
  Reply remove_activity(const std::string& id);
  Reply wait_activity(const std::string& id, std::string_view query);
  Reply call_plugin_tool(const json::Object& body);
  Reply press(const std::string& id, const std::string& button);

  json::Value view(const std::string& id, const Activity& activity) const {
    // A copy of the stored fields with id added and the effective state overriding any stored
    // value.
    json::Object o = activity.fields;
    o["id"] = id;
    o["state"] = activity.state();
    return o;
  }
};

Reply StandinApp::State::answer(const HttpRequest& request) {
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const std::string& method = request.method;

  // The token is checked first, so without it even an unknown path gets 401. The header must be
  // exactly "Bearer " followed by the token.
  auto auth = request.headers.find("authorization");
  if (auth == request.headers.end() || auth->second != "Bearer " + options.token) {
    return error(401, "The access token is not valid.");
  }
  {
    // The delay holds every authorized request, control paths included. A stop during it ends the
    // request with 503.
    std::unique_lock lock(mu);
    if (options.delay.count() > 0 && pause(lock, options.delay)) {
      return error(503, "Kavo is shutting down.");
    }
  }

  // Bodies are JSON objects wherever the API takes one.
  json::Object body;
  // body lives outside the lambda so each handler lambda can capture it by reference. A body that
  // does not parse as a JSON object gets 400 before any handler runs.
  auto with_body = [&](auto&& handler) -> Reply {
    Result<json::Value> parsed = json::parse(request.body);
    if (!parsed || !parsed->is_object()) return error(400, "The body must be a JSON object.");
    body = std::move(parsed->as_object());
    return handler();
  };
  auto not_allowed = [&] { return error(405, method + " is not allowed on " + std::string(path)); };

  if (path == "/v1/health") return method == "GET" ? health() : not_allowed();
  if (path == "/v1/notify") {
    return method == "POST" ? with_body([&] { return notify(body); }) : not_allowed();
  }
  if (path == "/v1/todos") {
    return method == "POST" ? with_body([&] { return add_todo(body); }) : not_allowed();
  }
  if (path == "/v1/note") {
    return method == "PUT" ? with_body([&] { return append_note(body); }) : not_allowed();
  }
  if (path == "/v1/clipboard") return method == "GET" ? list_clipboard(query) : not_allowed();
  if (path.starts_with("/v1/clipboard/")) {
    // The id is everything after the prefix, slashes included; an unknown id gets 404 from
    // change_clipboard once its action is valid.
    std::string id(path.substr(std::string_view("/v1/clipboard/").size()));
    return method == "POST" ? with_body([&] { return change_clipboard(id, body); }) : not_allowed();
  }
  if (path == "/v1/ask") {
    return method == "POST" ? with_body([&] { return ask(body); }) : not_allowed();
  }
  if (path == "/v1/activities") return method == "GET" ? list_activities() : not_allowed();
  if (path.starts_with("/v1/activities/")) {
    std::string_view rest = path.substr(std::string_view("/v1/activities/").size());
    // The /wait suffix is tested before the id is checked, so "a/b/wait" waits on the id "a/b".
    if (rest.ends_with("/wait")) {
      std::string id(rest.substr(0, rest.size() - std::string_view("/wait").size()));
      return method == "GET" ? wait_activity(id, query) : not_allowed();
    }
    std::string id(rest);
    // An invalid id gets 400 for every method, before any 405.
    if (!is_activity_id(id)) return error(400, "That is not a valid activity id.");
    if (method == "PUT") return with_body([&] { return put_activity(id, body); });
    if (method == "DELETE") return remove_activity(id);
    return not_allowed();
  }
  if (path == "/v1/mcp/tools") return method == "GET" ? ok(plugin_tools()) : not_allowed();
  if (path == "/v1/mcp/tools/call") {
    return method == "POST" ? with_body([&] { return call_plugin_tool(body); }) : not_allowed();
  }
  // Test-only routes; they still need the token and still go through the delay.
  if (path == "/control/waits") {
    if (method != "GET") return not_allowed();
    // A missing id becomes "", which no activity has, so the answer is 404.
    std::string id(query_value(query, "id").value_or(""));
    std::lock_guard lock(mu);
    auto it = activities.find(id);
    if (it == activities.end()) return error(404, "There is no activity " + id + ".");
    json::Object data;
    data["waits"] = number(it->second->waits.size());
    return ok(data);
  }
  if (path == "/control/questions") {
    if (method != "GET") return not_allowed();
    std::lock_guard lock(mu);
    json::Object data;
    data["asked"] = static_cast<std::uint64_t>(questions);
    return ok(data);
  }
  if (path == "/control/press") {
    if (method != "POST") return not_allowed();
    return with_body([&] {
      auto id_it = body.find("id");
      auto button_it = body.find("button");
      if (id_it == body.end() || !id_it->second.is_string() || button_it == body.end() ||
          !button_it->second.is_string()) {
        return error(400, "A press needs the activity id and the button id.");
      }
      return press(id_it->second.as_string(), button_it->second.as_string());
    });
  }
  return error(404, "There is no " + method + " " + std::string(path) + " in the local API.");
}

Reply StandinApp::State::health() {
  json::Object data;
  data["app"] = "Kavo";
  data["status"] = "ok";
  data["version"] = "1.0.0";
  return ok(data);
}

Reply StandinApp::State::notify(const json::Object& body) {
  const std::string* title = non_blank(body, "title");
  // A missing or blank title, and one over 120 characters, get 400; nothing is stored.
  if (title == nullptr) return error(400, "A message needs a title.");
  if (longer_than(*title, 120)) return error(400, "The title is longer than 120 characters.");
  json::Object data;
  data["shown"] = true;
  return ok(data);
}

Reply StandinApp::State::add_todo(const json::Object& body) {
  const std::string* title = non_blank(body, "title");
  if (title == nullptr) return error(400, "A todo needs a title.");
  std::string today = local_date(std::time(nullptr));
  json::Object todo;
  todo["title"] = *title;
  todo["list"] = "today";
  if (const std::string* date = non_blank(body, "date")) {
    if (!looks_like_date(*date)) return error(400, "The date must look like YYYY-MM-DD.");
    todo["date"] = *date;
    if (*date > today) todo["list"] = "later";
  }
  if (const std::string* project = non_blank(body, "project")) todo["project"] = *project;
  std::lock_guard lock(mu);
  todo["id"] = "todo-" + std::to_string(++todo_count);
  todos.push_back(todo);
  return ok(todo);
}

Reply StandinApp::State::append_note(const json::Object& body) {
  // Answers with the number of note lines after appending; call_plugin_tool reads the same lines.
  const std::string* line = non_blank(body, "append");
  if (line == nullptr) return error(400, "There is nothing to append.");
  std::lock_guard lock(mu);
  note_lines.push_back(*line);
  json::Object data;
  data["lines"] = number(note_lines.size());
  return ok(data);
}

Reply StandinApp::State::list_clipboard(std::string_view query) {
  // The default is 20. "limit=0", "limit=" and "limit=101" all get 400.
  std::uint64_t limit = 20;
  if (auto value = query_value(query, "limit")) {
    auto n = parse_count(*value);
    if (!n || *n < 1 || *n > 100) return error(400, "limit must be a number from 1 to 100.");
    limit = *n;
  }
  std::lock_guard lock(mu);
  json::Array items;
  for (const ClipboardEntry& entry : clipboard) {
    if (items.size() >= limit) break;
    items.push_back(entry.view());
  }
  json::Object data;
  data["items"] = std::move(items);
  return ok(data);
}

// The action is checked before the lock. The entry is looked up twice because pause releases the
// mutex, and another request may delete or move it in the meantime.
Reply StandinApp::State::change_clipboard(const std::string& id, const json::Object& body) {
  auto action_it = body.find("action");
  std::string action = action_it != body.end() && action_it->second.is_string()
                           ? action_it->second.as_string()
                           : std::string();
  if (action != "copy" && action != "pin" && action != "unpin" && action != "delete") {
    return error(400, "The action must be copy, pin, unpin or delete.");
  }
  // Searches again on each call, since an iterator taken before the pause may no longer be valid.
  auto find = [&] {
    return std::find_if(clipboard.begin(), clipboard.end(),
                        [&](const ClipboardEntry& e) { return e.id == id; });
  };
  std::unique_lock lock(mu);
  if (find() == clipboard.end()) return error(404, "There is no clipboard entry " + id + ".");
  // The user takes a moment to allow it on the island.
  if (options.clipboard_after.count() > 0 && pause(lock, options.clipboard_after)) {
    return error(503, "Kavo is shutting down.");
  }
  auto it = find();
  if (it == clipboard.end()) return error(404, "There is no clipboard entry " + id + ".");
  if (action == "pin" || action == "unpin") {
    it->favorite = action == "pin";
  } else if (action == "delete") {
    clipboard.erase(it);
  } else {
    ClipboardEntry entry = *it;
    entry.copied_at = utc_timestamp(std::time(nullptr));
    clipboard.erase(it);
    clipboard.insert(clipboard.begin(), std::move(entry));
  }
  json::Object data;
  data["status"] = "allowed";
  return ok(data);
}

Reply StandinApp::State::ask(const json::Object& body) {
  if (non_blank(body, "title") == nullptr) return error(400, "A question needs a title.");
  // Without timeoutSeconds the question waits 300 seconds.
  std::chrono::milliseconds timeout(300'000);
  if (auto it = body.find("timeoutSeconds"); it != body.end()) {
    if (!it->second.is_uint() || it->second.as_uint() < 1 || it->second.as_uint() > 600) {
      return error(400, "timeoutSeconds must be from 1 to 600.");
    }
    timeout = std::chrono::seconds(it->second.as_uint());
  }
  std::string option = "yes";
  // An options value that is not an array is ignored; only the first option's id is read and
  // required.
  if (auto it = body.find("options"); it != body.end() && it->second.is_array()) {
    const json::Array& options_given = it->second.as_array();
    if (!options_given.empty()) {
      const std::string* id = options_given.front().find_string("id");
      if (id == nullptr) return error(400, "Each option needs an id.");
      option = *id;
    }
  }
  // The outcome is settled up front. If ask_after is no longer than the timeout, the question
  // waits ask_after and answers with the first option (or "yes"); otherwise it waits the whole
  // timeout and reports timeout. For example, ask_after 2 s with timeoutSeconds 1 waits 1 s, then
  // gives "timeout".
  bool answered = options.ask_after <= timeout;
  std::unique_lock lock(mu);
  // Counted before the pause, so a test sees the question while it is still held.
  ++questions;
  if (pause(lock, answered ? options.ask_after : timeout)) {
    return error(503, "Kavo is shutting down.");
  }
  json::Object data;
  if (answered) {
    data["status"] = "answered";
    data["option"] = option;
  } else {
    data["status"] = "timeout";
  }
  return ok(data);
}

Reply StandinApp::State::list_activities() {
  std::lock_guard lock(mu);
  json::Array list;
  // std::map keeps the list sorted by id.
  for (const auto& [id, activity] : activities) list.push_back(view(id, *activity));
  return ok(list);
}

Reply StandinApp::State::put_activity(const std::string& id, const json::Object& body) {
  // The app's own checks, so that what it keeps always makes sense.
  for (const auto& [key, value] : body) {
    if (key == "title") {
      if (!value.is_string() || longer_than(value.as_string(), 120)) {
        return error(400, "The title must be text of up to 120 characters.");
      }
    } else if (key == "body" || key == "name" || key == "icon") {
      if (!value.is_null() && !value.is_string()) return error(400, key + " must be text or null.");
      if (key == "body" && value.is_string() && longer_than(value.as_string(), 500)) {
        return error(400, "The body is longer than 500 characters.");
      }
    } else if (key == "progress") {
      if (!value.is_null() && !value.is_number()) return error(400, "progress must be a number.");
      // Any kind of JSON number is read as a double, so 1 (unsigned) passes as 1.0 and 1.5 gets
      // 400. Null passes as 0.0 and removes the field below.
      double p = value.is_double() ? value.as_double()
                 : value.is_uint() ? static_cast<double>(value.as_uint())
                 : value.is_int()  ? static_cast<double>(value.as_int())
                                   : 0.0;
      if (!(p >= 0.0 && p <= 1.0)) return error(400, "progress must be from 0 to 1.");
    } else if (key == "state") {
      const std::string* s = value.is_string() ? &value.as_string() : nullptr;
      if (s == nullptr ||
          (*s != "running" && *s != "waiting" && *s != "success" && *s != "failed")) {
        return error(400, "state must be running, waiting, success or failed.");
      }
    } else if (key == "source") {
      if (!value.is_string()) return error(400, "source must be text.");
    } else if (key == "buttons") {
      if (!value.is_array() || value.as_array().size() > 3) {
        return error(400, "buttons must be a list of up to 3.");
      }
      for (const json::Value& b : value.as_array()) {
        const std::string* bid = b.find_string("id");
        const std::string* label = b.find_string("label");
        if (bid == nullptr || !is_button_id(*bid) || label == nullptr || text::is_blank(*label) ||
            longer_than(*label, 24)) {
          return error(400, "Each button needs an id of a-z, 0-9, - or _ and a short label.");
        }
      }
    }
  }

  std::lock_guard lock(mu);
  auto it = activities.find(id);
  bool created = it == activities.end();
  if (created) {
    // Only a new activity needs a non-blank title; updates may omit it.
    if (non_blank(body, "title") == nullptr) return error(400, "A new activity needs a title.");
    it = activities.emplace(id, std::make_shared<Activity>()).first;
  }
  Activity& activity = *it->second;
  // A null removes the field. Any other value replaces it whole, so a buttons list is swapped, not
  // merged.
  for (const auto& [key, value] : body) {
    if (value.is_null()) {
      activity.fields.erase(key);
    } else {
      activity.fields[key] = value;
    }
  }
  if (!activity.fields.count("state")) activity.fields["state"] = "running";
  // Wakes held waits so they re-check, for example a state now success ends them.
  changed.notify_all();

  json::Object data;
  data["created"] = created;
  data["activity"] = view(id, activity);
  return ok(data);
}

Reply StandinApp::State::remove_activity(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = activities.find(id);
  if (it == activities.end()) return error(404, "There is no activity " + id + ".");
  // The flag is set before the erase, so waits that hold the shared_ptr report it ended with its
  // last state.
  it->second->removed = true;
  activities.erase(it);
  changed.notify_all();
  json::Object data;
  data["id"] = id;
  data["removed"] = true;
  return ok(data);
}

Reply StandinApp::State::wait_activity(const std::string& id, std::string_view query) {
  // A missing timeout becomes "", which parse_count rejects, so the parameter is required.
  auto seconds = parse_count(query_value(query, "timeout").value_or(""));
  if (!seconds || *seconds < 1 || *seconds > 300) {
    return error(400, "timeout must be a whole number of seconds from 1 to 300.");
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(*seconds);

  std::unique_lock lock(mu);
  auto it = activities.find(id);
  if (it == activities.end()) return error(404, "There is no activity " + id + ".");
  // The shared_ptr keeps the activity alive for this wait even if remove_activity erases it from
  // the map.
  std::shared_ptr<Activity> activity = it->second;
  std::optional<Clock::time_point> auto_press;
  // The automatic press is timed from the start of this wait, not from the activity's creation.
  if (options.press_after) auto_press = start + *options.press_after;

  // A test that presses a button while a wait is held can first ask whether it is (waits).
  struct Held {
    // Removes this wait's number on every return after this point, so the next oldest wait becomes
    // front and /control/waits stays accurate.
    Activity& activity;
    std::uint64_t number;
    ~Held() { std::erase(activity.waits, number); }
  } held{*activity, activity->waits_begun++};
  activity->waits.push_back(held.number);

  json::Object data;
  for (;;) {
    if (stopping) return error(503, "Kavo is shutting down.");
    // Only the oldest held wait takes a press, and taking it clears it. A press left on an ended
    // activity is not taken; the wait reports ended instead.
    if (activity->press && !activity->ended() && activity->waits.front() == held.number) {
      data["event"] = "pressed";
      data["button"] = *activity->press;
      activity->press.reset();
      break;
    }
    if (activity->ended()) {
      data["event"] = "ended";
      data["state"] = activity->state();
      break;
    }
    Clock::time_point now = Clock::now();
    if (auto_press && now >= *auto_press) {
      // An automatic press answers only this wait and leaves press untouched. With no buttons it
      // is dropped, and the wait runs on to its deadline.
      if (std::optional<std::string> button = activity->first_button()) {
        data["event"] = "pressed";
        data["button"] = *button;
        break;
      }
      auto_press.reset();  // nothing to press on this activity
    }
    if (now >= deadline) {
      data["event"] = "timeout";
      data["state"] = activity->state();
      break;
    }
    // Sleeps until a notification or the earlier of the deadline and the automatic press time. The
    // loop re-checks every condition after each wake, so early or spurious wakes do no harm.
    changed.wait_until(lock, auto_press ? std::min(deadline, *auto_press) : deadline);
  }
  return ok(data);
}

// Ended activities get 409 and unknown buttons 400. A second press before any wait takes the first
// replaces it.
Reply StandinApp::State::press(const std::string& id, const std::string& button) {
  std::lock_guard lock(mu);
  auto it = activities.find(id);
  if (it == activities.end()) return error(404, "There is no activity " + id + ".");
  Activity& activity = *it->second;
  if (activity.ended()) return error(409, "The activity " + id + " has ended.");
  if (!activity.has_button(button)) {
    return error(400, "The activity " + id + " has no button " + button + ".");
  }
  activity.press = button;
  changed.notify_all();
  json::Object data;
  data["pressed"] = true;
  return ok(data);
}

Reply StandinApp::State::call_plugin_tool(const json::Object& body) {
  auto name_it = body.find("name");
  if (name_it == body.end() || !name_it->second.is_string()) {
    return error(400, "A tool call needs the tool's name.");
  }
  const std::string& name = name_it->second.as_string();
  json::Object arguments;
  if (auto it = body.find("arguments"); it != body.end() && it->second.is_object()) {
    arguments = it->second.as_object();
  }
  // The lock guards note_lines while they are read.
  std::lock_guard lock(mu);
  json::Object data;
  if (name == "notes__count") {
    data["text"] = "Today's note has " + std::to_string(note_lines.size()) + " lines.";
    return ok(data);
  }
  if (name == "notes__search") {
    const std::string* wanted = non_blank(arguments, "query");
    if (wanted == nullptr) return error(400, "notes__search needs a query.");
    std::string found;
    // A plain, case-sensitive substring match; matching lines are joined with "\n" in note order.
    for (const std::string& line : note_lines) {
      if (line.find(*wanted) == std::string::npos) continue;
      if (!found.empty()) found += "\n";
      found += line;
    }
    data["text"] = found.empty() ? "No line of today's note contains \"" + *wanted + "\"." : found;
    return ok(data);
  }
  return error(404, "No plugin offers the tool " + name + ".");
}

StandinApp::StandinApp(const std::filesystem::path& dir, StandinOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>(options_)) {
  // state_ is already built, so the server's handler can answer as soon as connections arrive. The
  // settings file then records the port the server reports.
  server_ = std::make_unique<LoopbackServer>([this](int fd) { handle(fd); }, options_.port);
  settings_path_ = write_settings_file(dir, server_->port(), options_.token, options_.enabled);
}

StandinApp::~StandinApp() {
  {
    std::lock_guard lock(state_->mu);
    // stopping is set under the lock and then announced, so held pauses and waits return 503
    // before the server is reset.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_.reset();
}

std::uint16_t StandinApp::port() const { return server_->port(); }

void StandinApp::handle(int fd) {
  std::optional<HttpRequest> request = read_request(fd);
  // A request that cannot be read gets no answer and is not recorded.
  if (!request) return;
  if (options_.record_requests) {
    std::lock_guard lock(state_->mu);
    // Recorded before it is answered, so wait_for_requests sees a request whose answer is still
    // held, such as a wait.
    state_->requests.push_back(*request);
    state_->changed.notify_all();
  }
  send_all(fd, http_bytes(state_->answer(*request)));
}

// Calls State::press directly, skipping the token and the delay, and turns an error envelope's
// message into the failure text.
Status StandinApp::press(const std::string& id, const std::string& button) {
  Reply reply = state_->press(id, button);
  if (reply.status == 200) return ok_status();
  Result<json::Value> envelope = json::parse(reply.body);
  const std::string* message = envelope ? envelope->find_string("error") : nullptr;
  return fail(message ? *message : "HTTP " + std::to_string(reply.status));
}

std::optional<json::Value> StandinApp::activity(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->activities.find(id);
  if (it == state_->activities.end()) return std::nullopt;
  return state_->view(id, *it->second);
}

std::size_t StandinApp::questions_asked() const {
  std::lock_guard lock(state_->mu);
  return state_->questions;
}

std::vector<HttpRequest> StandinApp::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// count is the total number recorded since the start, not new ones. The result is false if that
// total is not reached within timeout.
bool StandinApp::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace kavo::testing
