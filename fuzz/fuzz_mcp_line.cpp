// The MCP server on whole sessions of arbitrary lines, driven through its synchronous session as
// kavo mcp drives it, with no thread and no file descriptor. The clock moves 2 s before every
// line; tool calls wait in a queue and run after every third line, so that calls outlive lines,
// get cancelled, and tick progress. The app answers every request at once, alternately with data
// and with a failure.
//
// Checks: every line written is one whole JSON line, either a JSON-RPC 2.0 response or a
// progress notification; no line gets more than one answer, and exactly the lines whose value
// (without the Unicode white space around it) the JSON reader refuses get a parse error; a call
// the host cancelled before it ran gets no answer, any other call exactly one with its id;
// progress comes only in ticks, only for a running call with that token that was not
// cancelled, and says the seconds that call has waited, more each time and never past its total.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json.h"
#include "mcp_session.h"
#include "text.h"

namespace {

using kavo::fuzz::check;
using kavo::json::Value;
using kavo::mcp::Clock;
using kavo::mcp::ToolCall;

// What the target knows of a queued call: cancelled by the host, and the progress seen.
struct Queued {
  std::shared_ptr<ToolCall> call;
  bool cancelled = false;
  std::uint64_t progress = 0;
};

// The output and the queue keep their room from one input to the next: under AddressSanitizer
// fresh memory for every input costs more than the server's work.
struct Kept {
  std::string output;
  std::vector<Queued> queue;
};

class StringSink final : public kavo::mcp::LineSink {
 public:
  explicit StringSink(std::string& out) : text(out) { text.clear(); }
  void write(std::string_view lines) override { text.append(lines); }
  std::string& text;
};

// Runs calls when the target says so; refuses every eighth, as a system out of threads would.
class QueueRunner final : public kavo::mcp::CallRunner {
 public:
  explicit QueueRunner(std::vector<Queued>& q) : queue(q) { queue.clear(); }
  bool start(const std::shared_ptr<ToolCall>& call) override {
    if (++started_ % 8 == 0) return false;
    queue.push_back({call});
    return true;
  }
  Clock::time_point now() override { return clock; }
  void wake_at(Clock::time_point /*when*/) override {}

  Clock::time_point clock{};
  std::vector<Queued>& queue;

 private:
  std::size_t started_ = 0;
};

kavo::ApiOutcome answer_at_once(std::size_t& requests) {
  if (++requests % 2 == 0) return kavo::fail("Kavo is not running.");
  return Value(kavo::json::Object{});
}

// One line written, read as JSON with its members but for "result", which is only checked:
// the tools/list and initialize results are large and say nothing to these checks.
Value read_written_line(std::string_view line) {
  kavo::json::Object members;
  bool is_object = false;
  kavo::Status read = kavo::json::read_text(line, [&](kavo::json::Cursor& value) -> kavo::Status {
    auto kind = value.kind();
    if (!kind) return kind.failure();
    if (*kind != kavo::json::Cursor::Kind::kObject) return value.check();
    is_object = true;
    return value.members([&](std::string_view key, kavo::json::Cursor& member) -> kavo::Status {
      if (key == "result") {
        members[std::string(key)] = true;
        return member.check();
      }
      kavo::Result<Value> read_member = member.read();
      if (!read_member) return read_member.failure();
      members[std::string(key)] = std::move(read_member).value();
      return kavo::ok_status();
    });
  });
  check(read.ok(), "a line written is not JSON", line);
  check(is_object, "a line written is not a JSON object", line);
  return Value(std::move(members));
}

bool is_json(std::string_view text) {
  return kavo::json::read_text(text, [](kavo::json::Cursor& value) { return value.check(); }).ok();
}

// Each line of out from offset on, read; the output must end in a whole line.
std::vector<Value> lines_from(const std::string& out, std::size_t offset) {
  check(out.empty() || out.back() == '\n', "output ends in a partial line", out);
  std::vector<Value> lines;
  std::string_view rest = std::string_view(out).substr(offset);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    Value parsed = read_written_line(line);
    const std::string* version = parsed.find_string("jsonrpc");
    check(version != nullptr && *version == "2.0", "a line without \"jsonrpc\":\"2.0\"", line);
    lines.push_back(std::move(parsed));
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

bool is_progress(const Value& line) {
  const std::string* method = line.find_string("method");
  return method != nullptr && *method == "notifications/progress";
}

// Checks a response; true when it is a parse error.
bool check_response(const Value& line) {
  check(line.find("id") != nullptr, "a response without an id");
  const bool has_result = line.find("result") != nullptr;
  const Value* error = line.find("error");
  check(has_result != (error != nullptr), "a response needs exactly one of result and error");
  if (error == nullptr) return false;
  const Value* code = error->find("code");
  check(code != nullptr && code->is_int() && code->as_int() < 0, "an error without a code");
  check(error->find_string("message") != nullptr, "an error without a message");
  return code->as_int() == -32700;
}

struct Session {
  explicit Session(Kept& kept) : sink(kept.output), runner(kept.queue) {}
  StringSink sink;
  QueueRunner runner;
  std::size_t requests = 0;
  kavo::ApiCall api = [this](std::string_view, std::string_view, kavo::RequestBody,
                             kavo::Permission,
                             std::chrono::seconds) { return answer_at_once(requests); };
  kavo::mcp::Session session{sink, api, runner};
  std::size_t answerable = 0;
  std::size_t not_json = 0;
  std::size_t responses = 0;
  std::size_t parse_errors = 0;

  void count_responses(std::size_t from) {
    for (const Value& line : lines_from(sink.text, from)) {
      check(!is_progress(line), "progress outside a tick");
      ++responses;
      if (check_response(line)) ++parse_errors;
    }
  }

  void tick() {
    const std::size_t from = sink.text.size();
    static_cast<void>(session.tick(runner.clock));
    for (const Value& line : lines_from(sink.text, from)) {
      check(is_progress(line) && line.find("id") == nullptr, "a tick wrote something else");
      const Value* params = line.find("params");
      const Value* token = params->find("progressToken");
      const Value* progress = params->find("progress");
      const Value* total = params->find("total");
      check(params->find_string("message") != nullptr, "progress without a message");
      check(progress != nullptr && progress->is_uint(), "progress is not a whole number");
      check(total == nullptr || (total->is_uint() && total->as_uint() >= progress->as_uint()),
            "progress past its total");
      bool matched = false;
      for (Queued& q : runner.queue) {
        const auto waited =
            std::chrono::round<std::chrono::seconds>(runner.clock - q.call->started).count();
        if (q.call->progress_token == *token && !q.cancelled &&
            static_cast<std::uint64_t>(waited) == progress->as_uint() &&
            progress->as_uint() > q.progress) {
          q.progress = progress->as_uint();
          matched = true;
          break;
        }
      }
      check(matched, "progress that no running call has made");
    }
  }

  void note_cancel(std::string_view value) {
    if (value.find("notifications/cancelled") == std::string_view::npos) return;
    auto parsed = kavo::json::parse(value);
    if (!parsed || !parsed->is_object()) return;
    const Value* id = parsed->find("id");
    const std::string* method = parsed->find_string("method");
    const Value* params = parsed->find("params");
    if ((id != nullptr && !id->is_null()) || method == nullptr ||
        *method != "notifications/cancelled" || params == nullptr) {
      return;
    }
    const Value* request_id = params->find("requestId");
    if (request_id == nullptr) return;
    for (Queued& q : runner.queue) {
      if (q.call->id == *request_id) q.cancelled = true;
    }
  }

  void run_calls() {
    for (std::size_t i = 0; i < runner.queue.size(); ++i) {
      const std::shared_ptr<ToolCall> call = runner.queue[i].call;
      const bool cancelled = runner.queue[i].cancelled;
      const std::size_t from = sink.text.size();
      kavo::mcp::run_tool_call(*call);
      std::vector<Value> answer = lines_from(sink.text, from);
      if (cancelled) {
        check(answer.empty(), "an answer to a cancelled call", sink.text.substr(from));
        continue;
      }
      check(answer.size() == 1 && *answer[0].find("id") == call->id,
            "a call without exactly one answer of its own", sink.text.substr(from));
      check(!check_response(answer[0]), "a call answered with a parse error");
      ++responses;
    }
    runner.queue.clear();
  }

  void line(std::string_view line, std::size_t number) {
    runner.clock += std::chrono::seconds(2);
    tick();
    std::string_view value = kavo::text::trim(line);
    if (!value.empty()) {
      ++answerable;
      if (!is_json(value)) ++not_json;
    }
    note_cancel(value);
    const std::size_t from = sink.text.size();
    const std::size_t queued = runner.queue.size();
    session.handle_line(line);
    // A call that started writes nothing now: its answer comes when it runs.
    if (runner.queue.size() > queued) check(sink.text.size() == from, "a queued call answered");
    count_responses(from);
    if (number % 3 == 2) run_calls();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static Kept kept;
  Session s(kept);
  for (std::size_t number = 0; !input.empty(); ++number) {
    const std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // kavo mcp ends its input at the first line that is not UTF-8.
    if (!kavo::text::is_valid_utf8(line)) break;
    s.line(line, number);
  }
  s.runner.clock += std::chrono::seconds(2);
  s.tick();
  s.run_calls();
  s.tick();
  check(s.responses <= s.answerable, "more answers than request lines", s.sink.text);
  check(s.parse_errors == s.not_json, "parse errors differ from the lines that are not JSON",
        s.sink.text);
  return 0;
}
