// The MCP server without threads or file descriptors: one input line goes in, the lines to write
// come out through a LineSink, and tool calls run through a CallRunner that the caller supplies.
// kavo mcp (mcp.cpp) runs each call on a thread of its own and ticks progress on a timer thread;
// tests and fuzz targets run calls in place and bring their own clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json_value.h"
#include "mcp_lines.h"
#include "thread_safety.h"
#include "tool_args.h"
#include "tools.h"

namespace kavo::mcp {

using Clock = std::chrono::steady_clock;

// Where the server's lines go. Each write is one or more whole lines; writes are serialised by
// the session.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view lines) = 0;
};

// An answer kept for a later identical call stays this long after its call ended: long enough for
// an agent to read a hand-back, think and call again, short enough that nothing lingers.
inline constexpr std::chrono::minutes kKeepOutcome{5};
// Calls no request waits for, kept for a later identical call; beyond this the oldest is forgotten
// (it still runs to its end, and its answer goes nowhere). An agent retries a few calls at a time;
// a thousand bounds what a host that cancels everything can make kavo hold.
inline constexpr std::size_t kMaxKeptCalls = 1000;

// What the session and its calls share: the sink and the lock every line is written under, and
// the tallies through which ended calls tell the session to look at its list again.
class OutputAndTallies {
 public:
  explicit OutputAndTallies(LineSink& sink) : sink_(sink) {}
  void write(std::string_view lines) REQUIRES(mu) { sink_.write(lines); }

  Mutex mu;
  // Signalled under mu when a call is answered or handed back, or its work ends.
  std::condition_variable changed;
  // Calls whose work ended since the session last looked: it forgets or keeps them then.
  std::atomic<std::size_t> ended{0};
  // A call whose line or answer was large has ended since the session last looked.
  std::atomic<bool> large_call_ended{false};

 private:
  LineSink& sink_;
};

// What a host that sent a progress token hears while its call waits.
struct Progress {
  json::Value token;  // null: the host asked for no progress
  Clock::time_point next;
  std::uint64_t last_told = 0;  // seconds
};

// One tools/call from the moment it is read until its answer is written or, when its request
// ended before it (the host cancelled it, or it was handed back), until a later identical call
// takes it over or it is forgotten.
struct ToolCall {
  ToolCall(std::string tool_name, json::Object arguments, json::Value request_id,
           std::shared_ptr<const Source> from, const ApiCall& app, OutputAndTallies& out,
           Clock::time_point started_at, ToolWait waits_for, bool large_line);

  const std::string name;
  // The thread that runs the call reads them; the session compares them with a later call's
  // once no request waits for this one. Let go of once the answer is written.
  json::Object args;
  const std::shared_ptr<const Source> source;  // shared by every call since the same initialize
  const ApiCall& api;                          // outlives every call
  OutputAndTallies& output;                    // outlives every call
  const Clock::time_point started;
  const ToolWait waiting;  // what progress and a hand-back tell of
  // The call came in a line long enough that letting go of it is worth handing memory back to
  // the system.
  const bool large;

  // The request the answer goes to; a later identical call that takes this one over puts its own.
  json::Value id GUARDED_BY(output.mu);
  // The answer when the call cannot run to its end for lack of memory or of a thread, composed
  // before the request is taken so that giving it needs no memory.
  std::string out_of_memory GUARDED_BY(output.mu);
  // No request waits for the call: the host cancelled it (it has forgotten the id, and a late
  // answer would show there as an error) or it was handed back. The call still runs to its end;
  // nothing more is written for that id, ever.
  bool detached GUARDED_BY(output.mu) = false;
  // Its answer has been written; the session forgets it.
  bool answered GUARDED_BY(output.mu) = false;
  // The tool has returned: its result is in outcome (none when memory ran out on the way).
  bool finished GUARDED_BY(output.mu) = false;
  std::optional<ToolResult> outcome GUARDED_BY(output.mu);
  // Detached beyond kMaxKeptCalls: no later call takes it over, and its result is not kept.
  bool forgotten GUARDED_BY(output.mu) = false;
  // When a finished detached call is forgotten; set the first time the session sees it finished.
  std::optional<Clock::time_point> kept_until GUARDED_BY(output.mu);
  // When a waiting request is answered with the hand-back (only with KAVO_MAX_CALL_SECONDS).
  std::optional<Clock::time_point> hand_back_at GUARDED_BY(output.mu);
  Progress progress GUARDED_BY(output.mu);
};

// Runs one call to its end and writes its one answer to the request that waits for it then: its
// result, or the prepared error when memory ran out on the way (the app may have done what was
// asked; the host still learns the call is over). When no request waits, the result is kept for
// a later identical call. Any thread.
void run_tool_call(ToolCall& call) noexcept;

// What the session needs from whoever drives it.
class CallRunner {
 public:
  virtual ~CallRunner() = default;
  // Takes a call to run through run_tool_call, now or later; false when it cannot be run.
  virtual bool start(const std::shared_ptr<ToolCall>& call) = 0;
  // The clock: when calls start, when progress and hand-backs fall due, how long answers are kept.
  virtual Clock::time_point now() = 0;
  // Session::tick has something to do at `when`.
  virtual void wake_at(Clock::time_point when) = 0;
};

// The members of a request's params that the session reads (mcp_session.cpp).
struct Params;

class Session {
 public:
  // max_call: KAVO_MAX_CALL_SECONDS, when it is set.
  Session(LineSink& sink, const ApiCall& api, CallRunner& runner,
          std::optional<std::chrono::seconds> max_call = std::nullopt);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Answers one input line (the Unicode white space around it is ignored; a blank line gets no
  // answer), or hands its tool call to the runner. A request that cannot be read or answered
  // for lack of memory gets an error, and the session goes on. Only on the thread that made the
  // session, as answer_lost_line.
  void handle_line(std::string_view line);
  // Answers a line that was too long for the memory left: its id is unknown.
  void answer_lost_line();
  // A line at least this long is large: what it took is worth handing back to the system once
  // it is let go (platform::give_back_free_memory).
  static constexpr std::size_t kLargeLine = std::size_t{1} << 20;
  // This many calls alive at once (running, or kept for a later identical call) make a burst:
  // each has a thread stack and an answer in the heap, megabytes that a host which then idles
  // for hours should not leave kavo holding. A host calling one tool after another stays far
  // below it, so its calls never fault that memory in afresh.
  static constexpr std::size_t kBurstCalls = 64;
  // Whether memory is worth handing back once kavo is quiet: a call whose line or answer was
  // large has ended, or a burst has no kept call left, since the last time this was asked. Only
  // on the thread that reads the input.
  bool memory_let_go() EXCLUDES(output_.mu);
  // Lets go of the calls answered, or kept past their time, since the last look. Only on the
  // thread that reads the input.
  void forget_ended_calls() EXCLUDES(output_.mu) { forget_ended_calls(runner_.now()); }
  // Writes what is due at now: the progress of the running calls, about every 5 s of each call,
  // and the hand-back of those that reached KAVO_MAX_CALL_SECONDS; forgets kept calls past their
  // time. The time something is next due, if anything is. Any thread.
  std::optional<Clock::time_point> tick(Clock::time_point now);
  // Once no more lines come: waits until every call a request waits for has been answered or
  // handed back. Whether some call that nobody can collect any more still runs.
  bool wait_for_open_requests() EXCLUDES(output_.mu);

 private:
  void send(std::string_view lines) EXCLUDES(output_.mu);
  void send_response() REQUIRES(reader_);
  void send_error(int code, std::string_view message, const json::Value& id) REQUIRES(reader_);
  void dispatch(std::string_view value, bool large) REQUIRES(reader_);
  void answer_out_of_memory(std::string_view line) REQUIRES(reader_);
  void initialize(const json::Value& id, const Params& params) REQUIRES(reader_);
  void list_tools(const json::Value& id) REQUIRES(reader_);
  void start_tool_call(const json::Value& id, Params& params, bool large) REQUIRES(reader_);
  bool take_over(const std::string& name, const json::Object& args, const json::Value& id,
                 Progress& progress, Clock::time_point now) REQUIRES(reader_) EXCLUDES(output_.mu);
  void cancel_tool_call(const Params& params) EXCLUDES(output_.mu);
  void detach(ToolCall& call) REQUIRES(output_.mu);
  void forget_ended_calls(Clock::time_point now) EXCLUDES(output_.mu);
  void sweep(Clock::time_point now) REQUIRES(output_.mu);
  // Every call of this session writes through output_: holding its lock is holding the call's.
  void holds_lock_of([[maybe_unused]] const ToolCall& call) const REQUIRES(output_.mu)
      ASSERT_CAPABILITY(call.output.mu) {
    assert(&call.output == &output_);
  }

  // The thread that reads the input: lines are handled there, one at a time.
  OwnerThread reader_;
  OutputAndTallies output_;
  const ApiCall& api_;
  CallRunner& runner_;
  const std::optional<std::chrono::seconds> max_call_;
  std::shared_ptr<const Source> source_ GUARDED_BY(reader_);
  // Calls not yet seen answered, in the order they started: those a request waits for, and the
  // detached ones kept for a later identical call.
  std::vector<std::shared_ptr<ToolCall>> calls_ GUARDED_BY(output_.mu);
  // How many of calls_ are detached: while none is, nothing is looked for or swept.
  std::size_t detached_ GUARDED_BY(output_.mu) = 0;
  // A burst was seen, and the memory it took is to be handed back once no call of it is kept.
  bool burst_ GUARDED_BY(reader_) = false;
  // When a new call next looks for kept answers past their time.
  Clock::time_point next_sweep_ GUARDED_BY(output_.mu){};
  // The reader thread's response text, reused so that its capacity stays.
  std::string response_ GUARDED_BY(reader_);
};

// The source an initialize request names by its params' clientInfo: the id "mcp" or
// "mcp-<slug of the name>" (at most 32 characters), the name its title or name (at most 40
// characters) or "MCP".
Source source_from_initialize(const json::Value& client_info);

}  // namespace kavo::mcp
