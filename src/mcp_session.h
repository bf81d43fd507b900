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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json_value.h"
#include "mcp_lines.h"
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
struct Output {
  explicit Output(LineSink& s) : sink(s) {}
  LineSink& sink;
  std::mutex mu;
  // Calls answered since the session last looked: it forgets them then.
  std::atomic<std::size_t> answered{0};
};

// One tools/call from the moment it is read until its answer is written.
struct ToolCall {
  ToolCall(std::string tool_name, json::Object arguments, json::Value request_id,
           std::shared_ptr<const Source> from, const ApiCall& app, Output& out);

  std::string name;
  json::Object args;
  json::Value id;
  std::shared_ptr<const Source> source;  // shared by every call since the same initialize
  const ApiCall& api;                    // outlives every call
  Output& output;                        // outlives every call
  // The answer when the call cannot run to its end for lack of memory or of a thread, composed
  // before the call starts so that giving it needs no memory.
  OutOfMemoryLine out_of_memory;
  // Room for the answer line, made with the call on the thread that reads the input: the
  // call's own thread is new, and a first allocation there costs several times as much.
  std::string answer;

  // The rest is guarded by output.mu.
  // The host has cancelled this call: it has forgotten the id, and a late answer would show
  // there as an error. The call still runs to its end; a cancel and the answer never cross.
  bool cancelled = false;
  bool answered = false;
  // Progress for a host that asked for it with a token (null: it did not).
  json::Value progress_token;
  Clock::time_point started;
  Clock::time_point next_progress;
  std::uint64_t last_progress = 0;
  ToolWait waiting;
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
  // for lack of memory gets an error, and the session goes on.
  void handle_line(std::string_view line);
  // Answers a line that was too long for the memory left: its id is unknown.
  void answer_lost_line();
  // Writes the progress of the running calls that is due at now, about every 5 s of each call;
  // the time the next is due, if any call still wants progress. Any thread.
  std::optional<Clock::time_point> tick(Clock::time_point now);

 private:
  void send(std::string_view lines);
  void send_response();
  void send_error(int code, std::string_view message, const json::Value& id);
  void dispatch(std::string_view value);
  void answer_out_of_memory(std::string_view line);
  void initialize(const json::Value& id, const Params& params);
  void list_tools(const json::Value& id);
  void start_tool_call(const json::Value& id, Params& params);
  void cancel_tool_call(const Params& params);
  void forget_answered_calls();

  Output output_;
  const ApiCall& api_;
  CallRunner& runner_;
  std::shared_ptr<const Source> source_;
  // Calls not yet seen answered, in the order they started. Guarded by output_.mu.
  std::vector<std::shared_ptr<ToolCall>> calls_;
  // The main thread's response text, reused so that its capacity stays.
  std::string response_;
};

// The source an initialize request names by its params' clientInfo: the id "mcp" or
// "mcp-<slug of the name>" (at most 32 characters), the name its title or name (at most 40
// characters) or "MCP".
Source source_from_initialize(const json::Value& client_info);

}  // namespace kavo::mcp
