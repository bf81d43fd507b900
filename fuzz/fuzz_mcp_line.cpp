// The MCP server on whole sessions of arbitrary lines, driven through its synchronous session as
// kavo mcp drives it, with no thread and no file descriptor. The clock moves 4 s before every
// line; tool calls wait in a queue and run after every sixth line, so that calls outlive lines,
// get cancelled, and tick progress: it is due 5 s into a call and every 5 s after, and a call
// queued first in a round is told of it at 8, 12, 16 and 20 s, past the shortest total a wait
// can have (16 s). The app answers every request at once, alternately with data and with a
// failure.
//
// Checks: every line written is one whole JSON line, either a JSON-RPC 2.0 response or a
// progress notification; no line gets more than one answer, and exactly the lines whose value
// (without the Unicode white space around it) the JSON reader refuses get a parse error; a call
// the host cancelled before it ran gets no answer, unless a later identical call took it over,
// and then exactly one with that call's id, as any other call gets exactly one with its own;
// progress comes only in ticks, only for a running call with that token that was not
// cancelled, and says the seconds that call has waited, more each time and never past its total.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json_reader.h"
#include "json_value.h"
#include "mcp_reading.h"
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

// The clock moves this much before every line, and queued calls run after this many lines.
constexpr std::chrono::seconds kLineStep{4};
constexpr std::size_t kLinesPerRound = 6;

kavo::ApiOutcome answer_at_once(std::size_t& requests) {
  if (++requests % 2 == 0) return kavo::fail("Kavo is not running.");
  return Value(kavo::json::Object{});
}

// A value the target's reader gave back in compact form, as the server's own value.
Value read_back(const std::string& compact) {
  kavo::Result<Value> value = kavo::json::parse(compact);
  check(value.ok(), "a value does not read back from its compact form", compact);
  return std::move(value).value();
}

// A written line as the checks see it: its members, its id and its progress token.
struct Written {
  mcp_fuzz::WrittenLine line;
  Value id;
  Value token;
};

// The lines already read, each with what was read from it. The server writes the same few lines
// over and over (the parse error above all), and what a line holds depends on its bytes alone, so
// a line read before is looked up rather than read again. A line that fails a check ends the
// run, so every line kept passed them all. Each slot keeps the last line that fell on it.
class WrittenLines {
 public:
  // The line read; it must be a JSON object with "jsonrpc":"2.0".
  const Written& read(std::string_view line) {
    Slot& slot = slots_[std::hash<std::string_view>{}(line) % slots_.size()];
    if (slot.filled && slot.line == line) return slot.written;
    slot.filled = false;
    Written& w = slot.written;
    mcp_fuzz::read_written_line(line, w.line, text_);
    check(w.line.json, "a line written is not JSON", line);
    check(w.line.object, "a line written is not a JSON object", line);
    check(w.line.jsonrpc_2, "a line without \"jsonrpc\":\"2.0\"", line);
    w.id = w.line.has_id ? read_back(w.line.id) : Value();
    w.token = w.line.has_token ? read_back(w.line.token) : Value();
    slot.line.assign(line);
    slot.filled = true;
    return w;
  }

 private:
  struct Slot {
    std::string line;
    Written written;
    bool filled = false;
  };
  std::array<Slot, 256> slots_;
  std::string text_;  // room for the strings the reader compares
};

// The output, the queue and the lines read keep their room from one input to the next: under
// AddressSanitizer fresh memory for every input costs more than the server's work.
struct Kept {
  std::string output;
  std::vector<Queued> queue;
  WrittenLines written;
  mcp_fuzz::RequestLine request;
  std::string text;
};

// Calls on_line for each line of out from offset on; the output must end in a whole line.
template <typename OnLine>
void each_line(const std::string& out, std::size_t offset, OnLine&& on_line) {
  check(out.empty() || out.back() == '\n', "output ends in a partial line", out);
  std::string_view rest = std::string_view(out).substr(offset);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    on_line(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
}

// Checks a response; true when it is a parse error.
bool check_response(const mcp_fuzz::WrittenLine& line) {
  check(line.has_id, "a response without an id");
  check(line.has_result != line.has_error, "a response needs exactly one of result and error");
  if (!line.has_error) return false;
  check(line.error_code_negative, "an error without a code");
  check(line.error_message, "an error without a message");
  return line.error_code == -32700;
}

struct Session {
  explicit Session(Kept& kept)
      : sink(kept.output),
        runner(kept.queue),
        written(kept.written),
        request(kept.request),
        text(kept.text) {}
  StringSink sink;
  QueueRunner runner;
  WrittenLines& written;
  mcp_fuzz::RequestLine& request;
  std::string& text;  // room for the strings read_request compares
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
    each_line(sink.text, from, [&](std::string_view line) {
      const mcp_fuzz::WrittenLine& w = written.read(line).line;
      check(!w.progress_method, "progress outside a tick", line);
      ++responses;
      if (check_response(w)) ++parse_errors;
    });
  }

  void tick() {
    const std::size_t from = sink.text.size();
    static_cast<void>(session.tick(runner.clock));
    each_line(sink.text, from, [&](std::string_view line) {
      const Written& read = written.read(line);
      const mcp_fuzz::WrittenLine& w = read.line;
      check(w.progress_method && !w.has_id, "a tick wrote something else", line);
      check(w.has_token, "progress without a token", line);
      check(w.params_message, "progress without a message", line);
      check(w.progress_uint, "progress is not a whole number", line);
      check(!w.has_total || (w.total_uint && w.total >= w.progress), "progress past its total",
            line);
      bool matched = false;
      for (Queued& q : runner.queue) {
        ToolCall& call = *q.call;
        kavo::MutexLock lock(call.output.mu);
        const auto waited =
            std::chrono::round<std::chrono::seconds>(runner.clock - call.started).count();
        if (call.progress.token == read.token && !call.detached &&
            static_cast<std::uint64_t>(waited) == w.progress && w.progress > q.progress) {
          q.progress = w.progress;
          matched = true;
          break;
        }
      }
      check(matched, "progress that no running call has made", line);
    });
  }

  // Reads a request line's value as the server will: true when the JSON reader takes it. A
  // cancel notification marks the queued calls it names.
  bool read_request(std::string_view value) {
    mcp_fuzz::read_request_line(value, request, text);
    if (request.cancel) {
      const Value id = read_back(request.request_id);
      for (Queued& q : runner.queue) {
        kavo::MutexLock lock(q.call->output.mu);
        if (q.call->id == id && !q.call->answered) q.cancelled = true;
      }
    }
    return request.json;
  }

  void run_calls() {
    for (std::size_t i = 0; i < runner.queue.size(); ++i) {
      const std::shared_ptr<ToolCall> call = runner.queue[i].call;
      bool detached = false;
      Value id;
      {
        kavo::MutexLock lock(call->output.mu);
        detached = call->detached;
        id = call->id;
      }
      // Without a most per call only a cancel detaches a call; a later identical call may have
      // taken it over since, with an id of its own.
      check(!detached || runner.queue[i].cancelled, "a call detached without a cancel");
      const std::size_t from = sink.text.size();
      kavo::mcp::run_tool_call(*call);
      const std::string_view answer = std::string_view(sink.text).substr(from);
      if (detached) {
        check(answer.empty(), "an answer to a cancelled call", answer);
        continue;
      }
      check(!answer.empty() && answer.find('\n') == answer.size() - 1,
            "a call without exactly one answer of its own", answer);
      const Written& w = written.read(answer.substr(0, answer.size() - 1));
      check(w.line.has_id && w.id == id, "a call without exactly one answer of its own", answer);
      check(!check_response(w.line), "a call answered with a parse error", answer);
      ++responses;
    }
    runner.queue.clear();
  }

  void line(std::string_view line, std::size_t number) {
    runner.clock += kLineStep;
    tick();
    std::string_view value = kavo::text::trim(line);
    if (!value.empty()) {
      ++answerable;
      if (!read_request(value)) ++not_json;
    }
    const std::size_t from = sink.text.size();
    const std::size_t queued = runner.queue.size();
    session.handle_line(line);
    // A call that started writes nothing now: its answer comes when it runs.
    if (runner.queue.size() > queued) check(sink.text.size() == from, "a queued call answered");
    count_responses(from);
    if (number % kLinesPerRound == kLinesPerRound - 1) run_calls();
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
  s.runner.clock += kLineStep;
  s.tick();
  s.run_calls();
  s.tick();
  check(s.responses <= s.answerable, "more answers than request lines", s.sink.text);
  check(s.parse_errors == s.not_json, "parse errors differ from the lines that are not JSON",
        s.sink.text);
  return 0;
}
