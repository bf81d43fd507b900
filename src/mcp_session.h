// The MCP server without threads or file descriptors: one input line goes in, the lines to write
// come out through a LineSink, and tool calls run through a CallRunner that the caller supplies.
// kavo mcp (mcp.cpp) runs each call on a thread of its own and ticks progress on a timer thread;
// tests and fuzz targets run calls in place and bring their own clock.
#pragma once

#include <atomic>
#include <chrono>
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

// The sink and the lock that every line is written under, shared by the session and its calls.
class Output {
 public:
  explicit Output(LineSink& sink) : sink_(sink) {}
  void write(std::string_view lines) REQUIRES(mu) { sink_.write(lines); }

  Mutex mu;
  // Calls answered since the session last looked: it forgets them then.
  std::atomic<std::size_t> answered{0};
  // A call whose line or answer was large has ended since the session last looked.
  std::atomic<bool> large_call_ended{false};

 private:
  LineSink& sink_;
};

// What a host that sent a progress token hears while its call waits.
struct Progress {
  json::Value token;  // null: the host asked for no progress
  Clock::time_point started;
  Clock::time_point next;
  std::uint64_t last_told = 0;  // seconds
  ToolWait waiting;
};

// One tools/call from the moment it is read until its answer is written.
struct ToolCall {
  ToolCall(std::string tool_name, json::Object arguments, json::Value request_id,
           std::shared_ptr<const Source> from, const ApiCall& app, Output& out,
           Progress progress_to_tell, bool large_line);

  const std::string name;
  // The thread that runs the call reads them, and lets them go once it has its answer.
  json::Object args;
  const json::Value id;
  const std::shared_ptr<const Source> source;  // shared by every call since the same initialize
  const ApiCall& api;                          // outlives every call
  Output& output;                              // outlives every call
  // The answer when the call cannot run to its end for lack of memory or of a thread, composed
  // before the call starts so that giving it needs no memory.
  const std::string out_of_memory;
  // The call came in a line long enough that letting go of it is worth handing memory back to
  // the system.
  const bool large;

  // The host has cancelled this call: it has forgotten the id, and a late answer would show
  // there as an error. The call still runs to its end; a cancel and the answer never cross.
  bool cancelled GUARDED_BY(output.mu) = false;
  bool answered GUARDED_BY(output.mu) = false;
  Progress progress GUARDED_BY(output.mu);
};

// Runs one call to its end and writes its one answer, unless the host cancelled it meanwhile:
// its result, or the prepared error when memory ran out on the way (the app may have done what
// was asked; the host still learns the call is over). Any thread.
void run_tool_call(ToolCall& call) noexcept;

// What the session needs from whoever drives it.
class CallRunner {
 public:
  virtual ~CallRunner() = default;
  // Takes a call to run through run_tool_call, now or later; false when it cannot be run.
  virtual bool start(const std::shared_ptr<ToolCall>& call) = 0;
  // The clock, read only for calls whose host asked for progress.
  virtual Clock::time_point now() = 0;
  // Session::tick has progress to write at `when`.
  virtual void wake_at(Clock::time_point when) = 0;
};

// The members of a request's params that the session reads (mcp_session.cpp).
struct Params;

class Session {
 public:
  Session(LineSink& sink, const ApiCall& api, CallRunner& runner);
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
  // Whether a call whose line or answer was large has ended since the last time this was asked.
  // Any thread.
  bool large_call_ended() { return output_.large_call_ended.exchange(false); }
  // Writes the progress of the running calls that is due at now, about every 5 s of each call;
  // the time the next is due, if any call still wants progress. Any thread.
  std::optional<Clock::time_point> tick(Clock::time_point now);

 private:
  void send(std::string_view lines) EXCLUDES(output_.mu);
  void send_response() REQUIRES(reader_);
  void send_error(int code, std::string_view message, const json::Value& id) REQUIRES(reader_);
  void dispatch(std::string_view value, bool large) REQUIRES(reader_);
  void answer_out_of_memory(std::string_view line) REQUIRES(reader_);
  void initialize(const json::Value& id, const Params& params) REQUIRES(reader_);
  void list_tools(const json::Value& id) REQUIRES(reader_);
  void start_tool_call(const json::Value& id, Params& params, bool large) REQUIRES(reader_);
  void cancel_tool_call(const Params& params) EXCLUDES(output_.mu);
  void forget_answered_calls() EXCLUDES(output_.mu);
  // Every call of this session writes through output_: holding its lock is holding the call's.
  void holds_lock_of([[maybe_unused]] const ToolCall& call) const REQUIRES(output_.mu)
      ASSERT_CAPABILITY(call.output.mu) {
    assert(&call.output == &output_);
  }

  // The thread that reads the input: lines are handled there, one at a time.
  OwnerThread reader_;
  Output output_;
  const ApiCall& api_;
  CallRunner& runner_;
  std::shared_ptr<const Source> source_ GUARDED_BY(reader_);
  // Calls not yet seen answered, in the order they started.
  std::vector<std::shared_ptr<ToolCall>> calls_ GUARDED_BY(output_.mu);
  // The reader thread's response text, reused so that its capacity stays.
  std::string response_ GUARDED_BY(reader_);
};

// The source an initialize request names by its params' clientInfo: the id "mcp" or
// "mcp-<slug of the name>" (at most 32 characters), the name its title or name (at most 40
// characters) or "MCP".
Source source_from_initialize(const json::Value& client_info);

}  // namespace kavo::mcp
