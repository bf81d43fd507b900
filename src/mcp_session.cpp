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
// While detached calls exist, the session looks this often for kept answers past their time.
constexpr std::chrono::seconds kSweepEvery{10};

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

std::uint64_t whole_seconds_since(Clock::time_point started, Clock::time_point now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        now - started + std::chrono::milliseconds(500))
                                        .count());
}

// Adds a call's progress line to out when one is due at now; the call's next due time.
Clock::time_point append_due_progress(Progress& call, Clock::time_point started,
                                      const ToolWait& waiting, Clock::time_point now,
                                      std::string& out) {
  if (call.next > now + kProgressSlack) return call.next;
  const std::uint64_t seconds = whole_seconds_since(started, now);
  // A late tick (the machine slept) says how long it really was and skips what it missed.
  call.next = started + kProgressEvery * static_cast<std::chrono::seconds::rep>(
                                             seconds / kProgressEvery.count() + 1);
  const bool within_total = !waiting.most_seconds || seconds <= *waiting.most_seconds;
  if (seconds > call.last_told && within_total) {
    call.last_told = seconds;
    append_progress(call.token,
                    "Waiting for " + waiting.what + " (" + text::duration_words(seconds) + ").",
                    seconds, waiting.most_seconds, out);
  }
  return call.next;
}

// The answer to a request that reached KAVO_MAX_CALL_SECONDS while its call still waits: an
// ordinary result, so that the agent reads it and calls again, which takes the same call over.
std::string hand_back_text(const ToolCall& call, std::uint64_t waited) {
  std::string text = "Nothing has been answered or pressed yet: still waiting for " +
                     call.waiting.what + " (" + text::duration_words(waited);
  if (call.waiting.most_seconds) {
    text += " of at most " + text::duration_words(*call.waiting.most_seconds);
  }
  text += "). The call goes on: call " + call.name +
          " again with exactly the same arguments to keep waiting for it.";
  return text;
}

Source with_max_call(Source source, std::optional<std::chrono::seconds> max_call) {
  if (max_call) source.max_call_seconds = static_cast<std::uint64_t>(max_call->count());
  return source;
}

std::string out_of_memory_line(const json::Value& id) {
  std::string line;
  append_error(-32603, kOutOfMemory, id, line);
  return line;
}

}  // namespace

ToolCall::ToolCall(std::string tool_name, json::Object arguments, json::Value request_id,
                   std::shared_ptr<const Source> from, const ApiCall& app, OutputAndTallies& out,
                   Clock::time_point started_at, ToolWait waits_for, bool large_line)
    : name(std::move(tool_name)),
      args(std::move(arguments)),
      source(std::move(from)),
      api(app),
      output(out),
      started(started_at),
      waiting(std::move(waits_for)),
      large(large_line),
      id(std::move(request_id)),
      out_of_memory(out_of_memory_line(id)) {}

void run_tool_call(ToolCall& call) noexcept {
  std::optional<ToolResult> result;
  try {
    result = call_tool(call.api, call.name, call.args, *call.source);
  } catch (...) {
    // Only allocation fails in a call: everything else travels as a value.
  }
  // The answer is composed without the lock, for the id of the request that waits at that
  // moment; should a later call take this one over meanwhile, it is composed again for that id.
  std::string answer;
  Value answer_id;
  bool composed = false;
  bool written = false;
  for (;;) {
    {
      MutexLock lock(call.output.mu);
      if (call.detached || !result || (composed && answer_id == call.id)) {
        if (call.detached) {
          if (!call.forgotten) call.outcome = std::move(result);
        } else {
          call.output.write(result ? std::string_view(answer) : call.out_of_memory);
          call.answered = true;
          written = true;
        }
        call.finished = true;
        call.output.changed.notify_all();
        break;
      }
      try {
        answer_id = call.id;
      } catch (const std::bad_alloc&) {
        result.reset();
        continue;
      }
    }
    try {
      answer.clear();
      append_tool_answer(answer_id, *result, answer);
      composed = true;
    } catch (const std::bad_alloc&) {
      result.reset();
    }
  }
  // Nothing reads the arguments of an answered call again: they go now, not when the session
  // forgets the call. Those of a detached one are what a later call is matched against.
  if (written) call.args.clear();
  const bool large = call.large || answer.capacity() >= Session::kLargeLine;
  std::string().swap(answer);
  // The memory goes back to the system when the session is quiet, not here, where the calls
  // still running and the next line would fault it in again.
  if (large) call.output.large_call_ended.store(true);
  call.output.ended.fetch_add(1, std::memory_order_release);
}

Session::Session(LineSink& sink, const ApiCall& api, CallRunner& runner,
                 std::optional<std::chrono::seconds> max_call)
    : output_(sink),
      api_(api),
      runner_(runner),
      max_call_(max_call),
      source_(std::make_shared<const Source>(with_max_call(Source(), max_call))) {}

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
  source_ = std::make_shared<const Source>(
      with_max_call(source_from_initialize(params.client_info), max_call_));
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

  const Clock::time_point now = runner_.now();
  Progress progress;
  progress.token = progress_token(std::move(params.progress_token));
  if (!progress.token.is_null()) progress.next = now + kProgressEvery;
  forget_ended_calls(now);
  if (take_over(*params.name, args, id, progress, now)) return;

  const bool wants_progress = !progress.token.is_null();
  ToolWait waiting = describe_wait(*params.name, args);
  auto call = std::make_shared<ToolCall>(std::move(*params.name), std::move(args), id, source_,
                                         api_, output_, now, std::move(waiting), large);
  std::optional<Clock::time_point> first_due;
  {
    MutexLock lock(output_.mu);
    holds_lock_of(*call);
    call->progress = std::move(progress);
    if (wants_progress) first_due = call->progress.next;
    if (max_call_) {
      call->hand_back_at = now + *max_call_;
      if (!first_due || *call->hand_back_at < *first_due) first_due = call->hand_back_at;
    }
    calls_.push_back(call);
    if (calls_.size() >= kBurstCalls) burst_ = true;
  }
  if (first_due) runner_.wake_at(*first_due);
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
    holds_lock_of(*call);
    output_.write(call->out_of_memory);
    call->answered = true;
    call->finished = true;
    calls_.pop_back();
  }
}

// A call for the same tool with the same arguments as a detached one takes that one over instead
// of asking the app again: a host that cut the call short, or got it handed back, and calls again
// gets the answer the first call brings, without a second question on the island. Two identical
// calls a request waits for stay two calls. False when there is none to take over.
bool Session::take_over(const std::string& name, const Object& args, const Value& id,
                        Progress& progress, Clock::time_point now) {
  {
    MutexLock lock(output_.mu);
    if (detached_ == 0) return false;
  }
  // Composed before the lock is taken, as for a new call.
  std::string out_of_memory = out_of_memory_line(id);
  Value taking_id = id;
  std::shared_ptr<ToolCall> taken;
  std::optional<ToolResult> outcome;
  std::optional<Clock::time_point> due;
  {
    MutexLock lock(output_.mu);
    for (const auto& call : calls_) {
      holds_lock_of(*call);
      if (!call->detached || call->forgotten || (call->kept_until && *call->kept_until <= now) ||
          call->name != name || call->args != args) {
        continue;
      }
      // One that has finished answers at once; otherwise the oldest goes on.
      if (!taken || call->finished) taken = call;
      if (call->finished) break;
    }
    if (!taken) return false;
    ToolCall& call = *taken;
    holds_lock_of(call);
    call.detached = false;
    --detached_;
    call.id = std::move(taking_id);
    call.out_of_memory.swap(out_of_memory);
    call.kept_until.reset();
    if (call.finished) {
      outcome = std::move(call.outcome);
      call.outcome.reset();
      call.answered = true;
      call.output.ended.fetch_add(1, std::memory_order_relaxed);
      if (!outcome) call.output.write(call.out_of_memory);
    } else {
      // The taking request hears progress of the call it joined, from when that call started,
      // and is handed back in its turn.
      call.progress = std::move(progress);
      if (!call.progress.token.is_null()) due = call.progress.next;
      if (max_call_) {
        call.hand_back_at = now + *max_call_;
        if (!due || *call.hand_back_at < *due) due = call.hand_back_at;
      }
    }
  }
  if (outcome) {
    // Only this thread could cancel the request that now holds the call, and it is here.
    response_.clear();
    append_tool_answer(id, *outcome, response_);
    send_response();
  }
  if (due) runner_.wake_at(*due);
  return true;
}

// A cancel names the request by its id as the host sent it; one that names no running call
// (it ended already, or never was) changes nothing. The call goes on, detached, for a later
// identical call to take over.
void Session::cancel_tool_call(const Params& params) {
  bool detached_any = false;
  {
    MutexLock lock(output_.mu);
    for (const auto& call : calls_) {
      holds_lock_of(*call);
      if (call->answered || call->detached || call->id != params.request_id) continue;
      detach(*call);
      detached_any = true;
    }
  }
  if (detached_any) runner_.wake_at(runner_.now() + kSweepEvery);
}

void Session::detach(ToolCall& call) {
  holds_lock_of(call);
  call.detached = true;
  ++detached_;
  call.output.changed.notify_all();
  if (detached_ <= kMaxKeptCalls) return;
  // Too many kept: the oldest is forgotten; the next sweep lets go of it once it has ended (one
  // still running stays in the list meanwhile, so that the end of input knows it runs).
  for (const auto& kept : calls_) {
    holds_lock_of(*kept);
    if (!kept->detached || kept->forgotten) continue;
    kept->forgotten = true;
    kept->outcome.reset();
    --detached_;
    return;
  }
}

// During a burst of slow calls nothing ends, and walking every call for every new one would cost
// time quadratic in the burst: the list is walked only when some call ended, or now and then
// while detached calls may outlive their time.
void Session::forget_ended_calls(Clock::time_point now) {
  const bool some_ended = output_.ended.exchange(0, std::memory_order_acquire) != 0;
  MutexLock lock(output_.mu);
  if (some_ended || (detached_ != 0 && now >= next_sweep_)) sweep(now);
}

void Session::sweep(Clock::time_point now) {
  next_sweep_ = now + kSweepEvery;
  std::erase_if(calls_, [this, now](const std::shared_ptr<ToolCall>& call) REQUIRES(output_.mu) {
    holds_lock_of(*call);
    if (call->answered) return true;
    if (!call->detached || !call->finished) return false;
    if (call->forgotten) return true;
    if (!call->kept_until) call->kept_until = now + kKeepOutcome;
    if (*call->kept_until > now) return false;
    call->outcome.reset();
    --detached_;
    return true;
  });
}

bool Session::memory_let_go() {
  reader_.check();
  if (output_.large_call_ended.exchange(false)) return true;
  if (!burst_) return false;
  // Kept calls hold their answers and arguments: the memory goes back once they were taken over
  // or let go, not while they still wait minutes for a later call.
  forget_ended_calls(runner_.now());
  MutexLock lock(output_.mu);
  if (detached_ != 0) return false;
  burst_ = false;
  return true;
}

bool Session::wait_for_open_requests() {
  MutexLock lock(output_.mu);
  for (;;) {
    bool open = false;
    bool detached_running = false;
    for (const auto& call : calls_) {
      holds_lock_of(*call);
      if (call->answered) continue;
      if (!call->detached) open = true;
      if (call->detached && !call->finished) detached_running = true;
    }
    if (!open) return detached_running;
    lock.wait(output_.changed);
  }
}

std::optional<Clock::time_point> Session::tick(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  auto keep_earliest = [&next](Clock::time_point due) {
    if (!next || due < *next) next = due;
  };
  std::vector<std::shared_ptr<ToolCall>> due;
  {
    MutexLock lock(output_.mu);
    if (detached_ != 0) sweep(now);
    for (const auto& call : calls_) {
      holds_lock_of(*call);
      if (call->answered || call->detached) continue;
      if (call->hand_back_at) {
        if (*call->hand_back_at <= now) {
          // Composed under the lock: a hand-back is one short line a minute or so per call, and
          // the request it answers must not change meanwhile.
          std::string line;
          append_tool_answer(
              call->id,
              ToolResult::success(hand_back_text(*call, whole_seconds_since(call->started, now))),
              line);
          output_.write(line);
          detach(*call);
          continue;
        }
        keep_earliest(*call->hand_back_at);
      }
      if (call->progress.token.is_null()) continue;
      if (call->progress.next <= now + kProgressSlack) {
        due.push_back(call);
      } else {
        keep_earliest(call->progress.next);
      }
    }
    if (detached_ != 0) keep_earliest(now + kSweepEvery);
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
      // Answered or detached since it was found due: nothing more for it. A call taken over
      // meanwhile has the new request's progress, told from its own next time.
      if (call.answered || call.detached) continue;
      keep_earliest(append_due_progress(call.progress, call.started, call.waiting, now, lines));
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
