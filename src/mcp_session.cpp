#include "mcp_session.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "json_writer.h"
#include "line_reader.h"
#include "mcp_lines.h"
#include "plugin_tools.h"
#include "text.h"

namespace kavo::mcp {

// The members of params the server looks at, for whichever method the message names: the
// members of a message may come in any order, so the method may only be known after its params.
// Absent ones are null; each is kept as sent, and the method decides what it takes.
struct Params {
  std::optional<std::string> name;  // tools/call, when it is a string
  json::Value arguments;            // tools/call
  json::Value progress_token;       // tools/call: _meta.progressToken
  json::Value client_info;          // initialize
  json::Value protocol_version;     // initialize
  json::Value request_id;           // notifications/cancelled
};

namespace {

using json::Object;
using json::Value;

constexpr std::size_t kMaxSourceIdChars = 32;
constexpr std::size_t kMaxSourceNameChars = 40;
constexpr const char* kDefaultProtocolVersion = "2025-06-18";
// Progress goes out about this often during a call, the first this long after it started.
constexpr std::chrono::seconds kProgressEvery{5};
// Calls whose progress falls due this close together are told in one tick.
constexpr std::chrono::milliseconds kProgressSlack{250};
constexpr std::size_t kProgressLinesPerWrite = 32;

// The members of a message the server looks at.
struct Message {
  bool is_object = false;
  Value id;                           // null when absent
  std::optional<std::string> method;  // when it is a string
  Params params;
};

// Which members of a message are built; the others are only checked.
enum class Kept { kIdMethodParams, kIdOnly };

// A member of an object, read into where it is kept. A later duplicate replaces the earlier
// member, as in any parsed object.
Status read_into(Value& kept, json::Cursor& member) {
  Result<Value> read = member.read();
  if (!read) return read.failure();
  kept = std::move(read).value();
  return ok_status();
}

// A member kept only when it is a string: without a value around it, the name of a method or a
// tool costs no allocation.
Status read_string_member(std::optional<std::string>& kept, json::Cursor& member) {
  Result<json::Cursor::Kind> kind = member.kind();
  if (!kind) return kind.failure();
  if (*kind != json::Cursor::Kind::kString) {
    kept.reset();
    return member.check();
  }
  return member.read_string(kept.emplace());
}

// The members of an object, each to on_member(key, member); any other value is only checked.
template <typename OnMember>
Status members_if_object(json::Cursor& value, OnMember&& on_member) {
  Result<json::Cursor::Kind> kind = value.kind();
  if (!kind) return kind.failure();
  if (*kind != json::Cursor::Kind::kObject) return value.check();
  return value.members(std::forward<OnMember>(on_member));
}

Status read_meta(Value& progress_token, json::Cursor& meta) {
  // A later _meta replaces the earlier one, token and all.
  progress_token = Value();
  return members_if_object(meta, [&](std::string_view key, json::Cursor& member) -> Status {
    if (key == "progressToken") return read_into(progress_token, member);
    return member.check();
  });
}

Status read_params(Params& params, json::Cursor& value) {
  params = Params();
  return members_if_object(value, [&](std::string_view key, json::Cursor& member) -> Status {
    if (key == "name") return read_string_member(params.name, member);
    Value* kept = key == "arguments"         ? &params.arguments
                  : key == "clientInfo"      ? &params.client_info
                  : key == "protocolVersion" ? &params.protocol_version
                  : key == "requestId"       ? &params.request_id
                                             : nullptr;
    if (kept != nullptr) return read_into(*kept, member);
    if (key == "_meta") return read_meta(params.progress_token, member);
    return member.check();
  });
}

// Reads one line as JSON, refusing exactly what json::parse refuses, but keeps only the members
// of an object that matter, and those of its params: a ping then costs no tree of members, and
// a line that is not an object costs no tree at all.
Result<Message> read_message(std::string_view line, Kept kept_members) {
  Message message;
  Status read = json::read_text(line, [&](json::Cursor& value) -> Status {
    Result<json::Cursor::Kind> kind = value.kind();
    if (!kind) return kind.failure();
    if (*kind != json::Cursor::Kind::kObject) return value.check();
    message.is_object = true;
    return value.members([&](std::string_view key, json::Cursor& member) -> Status {
      if (key == "id") return read_into(message.id, member);
      if (kept_members == Kept::kIdOnly) return member.check();
      if (key == "method") return read_string_member(message.method, member);
      if (key == "params") return read_params(message.params, member);
      return member.check();
    });
  });
  if (!read) return read.failure();
  return message;
}

// The token when it is one a host may send (a string or an integer), else null: the call then
// reports no progress.
Value progress_token(Value token) {
  if (!(token.is_string() || token.is_int() || token.is_uint())) return Value();
  return token;
}

// Adds a call's progress line to out when one is due at now; the call's next due time.
Clock::time_point append_due_progress(Progress& call, Clock::time_point now, std::string& out) {
  if (call.next > now + kProgressSlack) return call.next;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
      now - call.started + std::chrono::milliseconds(500));
  const auto seconds = static_cast<std::uint64_t>(waited.count());
  // A late tick (the machine slept) says how long it really was and skips what it missed.
  call.next = call.started + kProgressEvery * (waited / kProgressEvery + 1);
  const bool within_total = !call.waiting.most_seconds || seconds <= *call.waiting.most_seconds;
  if (seconds > call.last_told && within_total) {
    call.last_told = seconds;
    append_progress(
        call.token,
        "Waiting for " + call.waiting.what + " (" + text::duration_words(seconds) + ").", seconds,
        call.waiting.most_seconds, out);
  }
  return call.next;
}

std::string out_of_memory_line(const json::Value& id) {
  std::string line;
  append_error(-32603, kOutOfMemory, id, line);
  return line;
}

}  // namespace

ToolCall::ToolCall(std::string tool_name, json::Object arguments, json::Value request_id,
                   std::shared_ptr<const Source> from, const ApiCall& app, Output& out,
                   Progress progress_to_tell, bool large_line)
    : name(std::move(tool_name)),
      args(std::move(arguments)),
      id(std::move(request_id)),
      source(std::move(from)),
      api(app),
      output(out),
      out_of_memory(out_of_memory_line(id)),
      large(large_line),
      progress(std::move(progress_to_tell)) {}

void run_tool_call(ToolCall& call) noexcept {
  std::string answer;
  bool composed = false;
  try {
    const ToolResult result = call_tool(call.api, call.name, call.args, *call.source);
    append_tool_answer(call.id, result, answer);
    composed = true;
  } catch (...) {
    // Only allocation fails in a call: everything else travels as a value.
  }
  // Nothing reads the arguments again: they go now, not when the session forgets the call.
  call.args.clear();
  {
    MutexLock lock(call.output.mu);
    if (!call.cancelled)
      call.output.write(composed ? std::string_view(answer) : call.out_of_memory);
    call.answered = true;
  }
  const bool large = call.large || answer.capacity() >= Session::kLargeLine;
  std::string().swap(answer);
  // The memory goes back to the system when the session is quiet, not here, where the calls
  // still running and the next line would fault it in again.
  if (large) call.output.large_call_ended.store(true);
  call.output.answered.fetch_add(1, std::memory_order_release);
}

Session::Session(LineSink& sink, const ApiCall& api, CallRunner& runner)
    : output_(sink), api_(api), runner_(runner), source_(std::make_shared<const Source>()) {}

void Session::send(std::string_view lines) {
  MutexLock lock(output_.mu);
  output_.write(lines);
}

void Session::send_response() {
  send(response_);
  if (response_.capacity() > kKeptLineCapacity) {
    response_.clear();
    response_.shrink_to_fit();
  }
}

void Session::send_error(int code, std::string_view message, const Value& id) {
  response_.clear();
  append_error(code, message, id, response_);
  send_response();
}

void Session::answer_lost_line() {
  reader_.check();
  send(kParseErrorLine);
}

void Session::handle_line(std::string_view line) {
  reader_.check();
  // White space around the value is any Unicode white space, as everywhere else in kavo; the
  // JSON grammar itself knows only four ASCII bytes.
  std::string_view value = text::trim(line);
  if (value.empty()) return;
  try {
    dispatch(value, line.size() >= kLargeLine);
  } catch (const std::bad_alloc&) {
    answer_out_of_memory(value);
  }
}

void Session::answer_out_of_memory(std::string_view line) {
  try {
    // Checking takes no memory to speak of, so the id can still be found, wherever it stands.
    Result<Message> message = read_message(line, Kept::kIdOnly);
    if (!message) return send_error(-32700, "Parse error", Value());
    if (!message->is_object || message->id.is_null()) return;  // would get no answer anyway
    send_error(-32603, kOutOfMemory, message->id);
  } catch (const std::bad_alloc&) {
    // Not even the id could be kept: the answer a request without a readable id gets.
    send(kParseErrorLine);
  }
}

void Session::dispatch(std::string_view value, bool large) {
  Result<Message> message = read_message(value, Kept::kIdMethodParams);
  if (!message) return send_error(-32700, "Parse error", Value());
  if (!message->is_object) return;  // batches are not taken: no answer at all
  const Value& id = message->id;
  const std::optional<std::string>& method = message->method;
  Params& params = message->params;
  if (id.is_null()) {  // a notification
    if (method == "notifications/cancelled") cancel_tool_call(params);
    return;
  }
  if (!method) return send_error(-32600, "Invalid request", id);

  if (*method == "ping") {
    response_.clear();
    begin_result(id, response_);
    response_ += "{}";
    end_result(response_);
    return send_response();
  }
  if (*method == "initialize") return initialize(id, params);
  if (*method == "tools/list") return list_tools(id);
  if (*method == "tools/call") return start_tool_call(id, params, large);
  send_error(-32601, "Method not found: " + *method, id);
}

void Session::initialize(const Value& id, const Params& params) {
  source_ = std::make_shared<const Source>(source_from_initialize(params.client_info));
  const Value& requested = params.protocol_version;
  Object result{
      {"capabilities", Object{{"tools", Object{{"listChanged", false}}}}},
      {"instructions", kToolInstructions},
      {"protocolVersion", requested.is_string() ? requested : Value(kDefaultProtocolVersion)},
      {"serverInfo", Object{{"name", "kavo"}, {"title", "Kavo"}, {"version", KAVO_VERSION}}},
  };
  response_.clear();
  begin_result(id, response_);
  json::write_compact(Value(std::move(result)), response_);
  end_result(response_);
  send_response();
}

void Session::list_tools(const Value& id) {
  const json::Array plugin_tools = list_plugin_tools(api_);
  response_.clear();
  begin_result(id, response_);
  response_ += "{\"tools\":[";
  response_ += builtin_tool_list_text();
  for (const Value& plugin_tool : plugin_tools) {
    response_ += ',';
    json::write_compact(plugin_tool, response_);
  }
  response_ += "]}";
  end_result(response_);
  send_response();
}

void Session::start_tool_call(const Value& id, Params& params, bool large) {
  if (!params.name) return send_error(-32602, "tools/call needs a tool name", id);
  Object args;
  if (!params.arguments.is_null()) {
    if (!params.arguments.is_object()) {
      return send_error(-32602, "arguments must be an object", id);
    }
    // The message is thrown away after this, so its arguments can be taken over.
    args = std::move(params.arguments.as_object());
  }

  Progress progress;
  progress.token = progress_token(std::move(params.progress_token));
  const bool wants_progress = !progress.token.is_null();
  if (wants_progress) {
    progress.waiting = describe_wait(*params.name, args);
    progress.started = runner_.now();
    progress.next = progress.started + kProgressEvery;
  }
  const Clock::time_point first_progress = progress.next;
  auto call = std::make_shared<ToolCall>(std::move(*params.name), std::move(args), id, source_,
                                         api_, output_, std::move(progress), large);
  forget_answered_calls();
  {
    MutexLock lock(output_.mu);
    calls_.push_back(call);
  }
  if (wants_progress) runner_.wake_at(first_progress);
  bool started = false;
  try {
    started = runner_.start(call);
  } catch (const std::bad_alloc&) {
    // Not started, and already in the list: it is answered and forgotten below like any call
    // that could not start, so no progress is ever told of it.
  }
  if (!started) {
    // Running the call here instead would stop every other request for as long as it takes (an
    // ask_user waits for minutes), so it is refused like a call that ran out of memory.
    MutexLock lock(output_.mu);
    output_.write(call->out_of_memory);
    holds_lock_of(*call);
    call->answered = true;
    calls_.pop_back();
  }
}

// A cancel names the request by its id as the host sent it; one that names no running call
// (it ended already, or never was) changes nothing.
void Session::cancel_tool_call(const Params& params) {
  MutexLock lock(output_.mu);
  for (const auto& call : calls_) {
    holds_lock_of(*call);
    if (call->id == params.request_id) call->cancelled = true;
  }
}

// During a burst of slow calls nothing is answered, and walking every call for every new one
// would cost time quadratic in the burst: the list is walked only when some call was answered.
void Session::forget_answered_calls() {
  if (output_.answered.exchange(0, std::memory_order_acquire) == 0) return;
  MutexLock lock(output_.mu);
  std::erase_if(calls_, [this](const std::shared_ptr<ToolCall>& call) REQUIRES(output_.mu) {
    holds_lock_of(*call);
    return call->answered;
  });
}

std::optional<Clock::time_point> Session::tick(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  auto keep_earliest = [&next](Clock::time_point due) {
    if (!next || due < *next) next = due;
  };
  std::vector<std::shared_ptr<ToolCall>> due;
  {
    MutexLock lock(output_.mu);
    for (const auto& call : calls_) {
      holds_lock_of(*call);
      if (call->progress.token.is_null() || call->answered || call->cancelled) continue;
      if (call->progress.next <= now + kProgressSlack) {
        due.push_back(call);
      } else {
        keep_earliest(call->progress.next);
      }
    }
  }
  // A few lines a write, each batch under the lock of its own: an answer or a ping waits for
  // one batch at most, never for the progress of a thousand calls.
  std::string lines;
  for (std::size_t first = 0; first < due.size(); first += kProgressLinesPerWrite) {
    const std::size_t end = std::min(due.size(), first + kProgressLinesPerWrite);
    lines.clear();
    MutexLock lock(output_.mu);
    for (std::size_t i = first; i < end; ++i) {
      ToolCall& call = *due[i];
      holds_lock_of(call);
      // Answered or cancelled since it was found due: nothing more for it.
      if (call.answered || call.cancelled) continue;
      keep_earliest(append_due_progress(call.progress, now, lines));
    }
    if (!lines.empty()) output_.write(lines);
  }
  return next;
}

Source source_from_initialize(const json::Value& client_info) {
  Source source;
  const std::string* client_name = client_info.find_string("name");
  std::string_view name = client_name != nullptr ? std::string_view(*client_name) : "";

  // Starting from "mcp-" makes "slug empty" and "slug ends in -" the same test: the last byte is
  // '-'. Every byte of a non-ASCII character is a separator, and separators collapse, so going
  // byte by byte gives the same slug as going character by character.
  std::string id = "mcp-";
  for (char c : text::to_lower(name)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      id += c;
    } else if (id.back() != '-') {
      id += '-';
    }
  }
  // The id is ASCII, so bytes are characters here.
  auto drop_trailing_hyphens = [&id] {
    while (!id.empty() && id.back() == '-') id.pop_back();
  };
  drop_trailing_hyphens();
  if (id.size() > kMaxSourceIdChars) id.resize(kMaxSourceIdChars);
  drop_trailing_hyphens();
  source.id = std::move(id);

  std::string_view display;
  if (const std::string* title = client_info.find_string("title")) display = text::trim(*title);
  if (display.empty()) display = text::trim(name);
  if (!display.empty())
    source.name = std::string(text::first_scalars(display, kMaxSourceNameChars));
  return source;
}

}  // namespace kavo::mcp
