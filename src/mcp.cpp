#include "mcp.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "platform.h"
#include "plugin_tools.h"
#include "text.h"
#include "tools.h"

namespace kavo {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::size_t kReadBufferSize = 8192;
// Room kept between lines for the line reader and the main thread's answer: far more than
// ordinary requests need, far less than one huge line may take.
constexpr std::size_t kKeptLineCapacity = std::size_t{64} * 1024;
constexpr std::size_t kMaxSourceIdChars = 32;
constexpr std::size_t kMaxSourceNameChars = 40;
constexpr std::string_view kOutOfMemory = "kavo ran out of memory";
// Written as it stands when there is no memory left to compose it.
constexpr std::string_view kParseErrorLine =
    "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
constexpr const char* kDefaultProtocolVersion = "2025-06-18";
constexpr const char* kInstructions =
    "Tools for the Kavo floating island on this computer: show a message on the island, show a "
    "long task as a live activity with progress and buttons, ask the user a question and wait "
    "for the answer, add a todo, append to today's note, read recent clipboard text and, once "
    "the user allows it on the island, put back, star or delete a clipboard entry. Tools named "
    "<plugin>__<tool> come from Kavo plugins the user installed. Each tool goes through Kavo's "
    "local API, so the user decides in Kavo > Settings > Local API what is allowed; when a tool "
    "says it is turned off, tell the user which switch to turn on instead of retrying.";

// Standard output, shared by the main thread and every worker.
struct Output {
  explicit Output(int out_fd) : fd(out_fd) {}
  const int fd;
  // Held for exactly one whole response line, so lines from different threads never interleave.
  std::mutex mu;
};

// Hosts stop kavo mcp with SIGINT or SIGTERM, and kavo dies by that signal. One that comes while
// a response line is being written (the host may be behind reading, so the pipe is full) waits
// until the line is out: the host's output then ends with whole lines only. The state is 0 when
// no line is being written, kLineInProgress while one is, or the number of a signal that waits
// for the line. It is the one process-wide variable: signal handlers have nowhere else to look.
constexpr int kLineInProgress = -1;
std::atomic<int> g_stop_signal_state{0};
// How long a stop signal waits for a line whose reader never reads it.
constexpr unsigned kStopSignalGraceSeconds = 2;
static_assert(std::atomic<int>::is_always_lock_free);

void die_by(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

extern "C" void on_stop_signal(int sig) {
  int expected = kLineInProgress;
  if (g_stop_signal_state.compare_exchange_strong(expected, sig)) {
    ::alarm(kStopSignalGraceSeconds);
    return;
  }
  die_by(sig);
}

extern "C" void on_stop_signal_grace_over(int /*sig*/) {
  const int waiting = g_stop_signal_state.load();
  if (waiting > 0) die_by(waiting);
}

// Installs the handlers above for the life of the server, where the signals have their default
// action; a stop signal that kavo was started to ignore stays ignored.
class StopSignalsAfterTheLine {
 public:
  StopSignalsAfterTheLine() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction current {};
      if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction handler {};
      handler.sa_handler = kSignals[i] == SIGALRM ? on_stop_signal_grace_over : on_stop_signal;
      sigemptyset(&handler.sa_mask);
      handler.sa_flags = SA_RESTART;
      installed_[i] = ::sigaction(kSignals[i], &handler, &before_[i]) == 0;
    }
  }
  ~StopSignalsAfterTheLine() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &before_[i], nullptr);
    }
  }
  StopSignalsAfterTheLine(const StopSignalsAfterTheLine&) = delete;
  StopSignalsAfterTheLine& operator=(const StopSignalsAfterTheLine&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGALRM};
  struct sigaction before_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)] = {};
};

// Writes one finished response line, unless *dropped (read under the lock) says that nobody waits
// for it any more. The fd has no userspace buffer, so a whole write is the flush. A failed write
// (the host has gone away) loses this response only.
void send(Output& output, std::string_view line, const bool* dropped = nullptr) {
  std::lock_guard<std::mutex> lock(output.mu);
  if (dropped != nullptr && *dropped) return;
  g_stop_signal_state.store(kLineInProgress);
  static_cast<void>(platform::write_all(output.fd, line));
  // Still holding the lock, so no other line starts before kavo dies.
  const int waiting = g_stop_signal_state.exchange(0);
  if (waiting > 0) die_by(waiting);
}

// Responses are composed as text in the compact form, with the members in key order.
void append_string(std::string_view s, std::string& out) { json::write_compact(Value(s), out); }

void begin_result(const Value& id, std::string& out) {
  out += "{\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
}

void end_result(std::string& out) { out += "}\n"; }

void append_error(int code, std::string_view message, const Value& id, std::string& out) {
  out += "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  append_string(message, out);
  out += "},\"id\":";
  json::write_compact(id, out);
  out += ",\"jsonrpc\":\"2.0\"}\n";
}

// One tools/call, owned by the worker that runs it.
struct ToolCallJob {
  std::string name;
  Object args;
  Value id;
  Source source;
  const ApiCall& api;  // outlives every worker: they are joined before serve_mcp returns
  std::shared_ptr<Output> output;
  // The answer when the call cannot run to its end for lack of memory or of a thread, composed
  // before the call starts so that giving it needs no memory.
  std::string out_of_memory;
  // The host has cancelled this call: it has forgotten the id, and a late answer would show
  // there as an error. The call still runs to its end. Guarded by output->mu, so a cancel and
  // the answer never cross: the answer is either out already or never written.
  bool cancelled = false;
};

std::string out_of_memory_answer(const Value& id) {
  std::string line;
  append_error(-32603, kOutOfMemory, id, line);
  return line;
}

// Every call gets exactly one answer: its result, or the prepared error when memory ran out on
// the way (the app may have done what was asked; the host still learns the call is over).
void run_tool_call(const ToolCallJob& job) noexcept {
  std::string line;
  bool composed = false;
  try {
    ToolResult result = call_tool(job.api, job.name, job.args, job.source);
    if (result.kind == ToolResult::Kind::InvalidCall) {
      append_error(-32602, result.text, job.id, line);
    } else {
      begin_result(job.id, line);
      line += "{\"content\":[{\"text\":";
      append_string(result.text, line);
      line += ",\"type\":\"text\"}]";
      if (result.kind == ToolResult::Kind::Failure) line += ",\"isError\":true";
      line += '}';
      end_result(line);
    }
    composed = true;
  } catch (...) {
    // Only allocation fails in a call: everything else travels as a value.
  }
  send(*job.output, composed ? line : job.out_of_memory, &job.cancelled);
}

// A tool call's thread. Most of its time is spent waiting for the app; its deepest work is
// reading or writing a value at the nesting limit, which needs well under a tenth of this stack
// in an optimised build and about two thirds of it under AddressSanitizer. Stacks this size (the
// default for any secondary thread on macOS, against 8 MiB on Linux) are cheaper to make and
// are kept for reuse by the C library: a burst of a thousand calls costs about 15 % less CPU.
constexpr std::size_t kWorkerStackSize = std::size_t{512} * 1024;

struct Worker {
  Worker(ToolCallJob j, std::atomic<std::size_t>& ended_count)
      : job(std::move(j)), ended(ended_count) {}
  ToolCallJob job;
  std::atomic<std::size_t>& ended;  // the server's count of calls that ended since its last walk
  std::atomic<bool> finished{false};
  pthread_t thread{};
};

void* run_worker(void* arg) {
  auto& worker = *static_cast<Worker*>(arg);
  run_tool_call(worker.job);
  worker.finished.store(true, std::memory_order_release);
  worker.ended.fetch_add(1, std::memory_order_release);
  return nullptr;
}

// False when the system refuses another thread.
bool start_worker(Worker& worker) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  static_cast<void>(pthread_attr_setstacksize(&attr, kWorkerStackSize));
  int created = pthread_create(&worker.thread, &attr, run_worker, &worker);
  pthread_attr_destroy(&attr);
  return created == 0;
}

// The text of a line that spans reads, grown with realloc: a large buffer then grows by having
// its pages remapped instead of copied into a new one, so a line of any length takes about its
// own size in memory, not twice that while it is copied.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data_); }

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }
  // Empties the buffer; room above keep bytes is given back.
  void clear(std::size_t keep) {
    size_ = 0;
    if (capacity_ > keep) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
  }
  // False, with the buffer as it was, when there is no memory for more.
  bool append(const char* bytes, std::size_t n) {
    if (n == 0) return true;
    if (n > capacity_ - size_) {
      std::size_t wanted = std::max(size_ + n, capacity_ * 2);
      void* grown = std::realloc(data_, wanted);
      if (grown == nullptr) return false;
      data_ = static_cast<char*>(grown);
      capacity_ = wanted;
    }
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Standard input, one line at a time through one fixed buffer; a line may be of any length.
class LineReader {
 public:
  // cppcheck-suppress uninitMemberVar ; buffer_ is filled by a read before any byte is used
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed (and the carriage return before it), or nullopt when
  // the input has ended or reading failed. The view lasts until the next call. A line too long
  // for the memory left is read to its end and given as nothing but lost() set.
  std::optional<std::string_view> next() {
    long_line_.clear(kKeptLineCapacity);
    lost_ = false;
    for (;;) {
      if (pos_ < end_) {
        const char* start = buffer_ + pos_;
        std::size_t available = end_ - pos_;
        const void* lf = std::memchr(start, '\n', available);
        if (lf != nullptr) {
          std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
          pos_ += n + 1;
          std::string_view line(start, n);
          if (!long_line_.empty() || lost_) {
            keep(start, n);
            line = long_line_.view();
          }
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          return line;
        }
        keep(start, available);
        pos_ = end_;
      }
      if (ended_) return std::nullopt;
      ssize_t n = platform::read_some(fd_, buffer_, sizeof buffer_);
      if (n < 0) {
        ended_ = true;
        return std::nullopt;
      }
      if (n == 0) {
        ended_ = true;
        if (long_line_.empty() && !lost_) return std::nullopt;
        return long_line_.view();
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
  }

  // Whether the last line given was too long to keep.
  bool lost() const { return lost_; }

 private:
  void keep(const char* bytes, std::size_t n) {
    if (lost_) return;
    if (!long_line_.append(bytes, n)) {
      lost_ = true;
      long_line_.clear(0);
    }
  }

  int fd_;
  bool ended_ = false;
  bool lost_ = false;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buffer_[kReadBufferSize];
  // A line that spans reads. It keeps up to kKeptLineCapacity from line to line; what one huge
  // line took is given back once it is done.
  LineBuffer long_line_;
};

class Server {
 public:
  Server(int out_fd, const ApiCall& api) : output_(std::make_shared<Output>(out_fd)), api_(api) {}

  // Answers one input line; a request that cannot be read or answered for lack of memory gets
  // an error, and the server goes on.
  void handle_line(std::string_view line);
  // Answers a line that was too long for the memory left: its id is unknown.
  void answer_lost_line() { send(*output_, kParseErrorLine); }
  // Waits for every running tool call; their answers are still written.
  void drain();

 private:
  void send_response() {
    send(*output_, response_);
    if (response_.capacity() > kKeptLineCapacity) {
      response_.clear();
      response_.shrink_to_fit();
    }
  }
  void send_error(int code, std::string_view message, const Value& id) {
    response_.clear();
    append_error(code, message, id, response_);
    send_response();
  }
  void send_result(const Value& id, const Value& result) {
    response_.clear();
    begin_result(id, response_);
    json::write_compact(result, response_);
    end_result(response_);
    send_response();
  }
  void dispatch(std::string_view value);
  void answer_out_of_memory(std::string_view line);
  void initialize(const Value& id, const Value& params);
  void list_tools(const Value& id);
  void start_tool_call(const Value& id, Value& params);
  void cancel_tool_call(const Value& params);
  void prune_workers();

  std::shared_ptr<Output> output_;
  const ApiCall& api_;
  Source source_;
  // Tool calls not yet seen to end, in the order they started. Main thread only.
  std::list<Worker> workers_;
  // Tool calls that ended since workers_ was last walked. During a burst of slow calls nothing
  // ends, and walking the whole list for every new call would cost time quadratic in the burst.
  std::atomic<std::size_t> ended_{0};
  // The main thread's response text, reused so that its capacity stays.
  std::string response_;
};

// The members of a message the server looks at; absent ones are null.
struct Message {
  bool is_object = false;
  Value id;
  Value method;
  Value params;
};

// Which members of a message are built; the others are only checked.
enum class Kept { kIdMethodParams, kIdOnly };

// Reads one line as JSON, refusing exactly what json::parse refuses, but keeps only the members
// of an object that matter: a ping then costs no tree of members, and a line that is not an
// object costs no tree at all.
Result<Message> read_message(std::string_view line, Kept kept_members) {
  Message message;
  json::Reader r(line);
  if (r.peek_after_space() != '{') {
    if (Status value = r.check_value(); !value) return value.failure();
    if (Status end = r.expect_end(); !end) return end.failure();
    return message;
  }
  static_cast<void>(r.enter());  // the first level never reaches the limit
  r.take();
  Status members = r.each_member([&](const std::string& key) -> Status {
    if (Status colon = r.read_colon(); !colon) return colon;
    const bool all = kept_members == Kept::kIdMethodParams;
    Value* kept = key == "id"              ? &message.id
                  : all && key == "method" ? &message.method
                  : all && key == "params" ? &message.params
                                           : nullptr;
    if (kept == nullptr) return r.check_value();
    Result<Value> value = r.read_value();
    if (!value) return value.failure();
    // A later duplicate replaces the earlier member, as in any parsed object.
    *kept = std::move(value).value();
    return ok_status();
  });
  if (!members) return members.failure();
  r.leave();
  if (Status end = r.expect_end(); !end) return end.failure();
  message.is_object = true;
  return message;
}

void Server::handle_line(std::string_view line) {
  // White space around the value is any Unicode white space, as everywhere else in kavo; the
  // JSON grammar itself knows only four ASCII bytes.
  std::string_view value = text::trim(line);
  if (value.empty()) return;
  try {
    dispatch(value);
  } catch (const std::bad_alloc&) {
    answer_out_of_memory(value);
  }
}

void Server::answer_out_of_memory(std::string_view line) {
  try {
    // Checking takes no memory to speak of, so the id can still be found, wherever it stands.
    Result<Message> message = read_message(line, Kept::kIdOnly);
    if (!message) return send_error(-32700, "Parse error", Value());
    if (!message->is_object || message->id.is_null()) return;  // would get no answer anyway
    send_error(-32603, kOutOfMemory, message->id);
  } catch (const std::bad_alloc&) {
    // Not even the id could be kept: the answer a request without a readable id gets.
    send(*output_, kParseErrorLine);
  }
}

void Server::dispatch(std::string_view value) {
  Result<Message> message = read_message(value, Kept::kIdMethodParams);
  if (!message) return send_error(-32700, "Parse error", Value());
  if (!message->is_object) return;  // batches are not taken: no answer at all
  const Value& id = message->id;
  if (id.is_null()) {  // a notification
    if (message->method.is_string() && message->method.as_string() == "notifications/cancelled") {
      cancel_tool_call(message->params);
    }
    return;
  }
  if (!message->method.is_string()) return send_error(-32600, "Invalid request", id);
  const std::string& method = message->method.as_string();
  Value& params = message->params;

  if (method == "ping") {
    response_.clear();
    begin_result(id, response_);
    response_ += "{}";
    end_result(response_);
    return send_response();
  }
  if (method == "initialize") return initialize(id, params);
  if (method == "tools/list") return list_tools(id);
  if (method == "tools/call") return start_tool_call(id, params);
  send_error(-32601, "Method not found: " + method, id);
}

void Server::initialize(const Value& id, const Value& params) {
  source_ = source_from_initialize(params);
  const std::string* requested = params.find_string("protocolVersion");
  Object result{
      {"capabilities", Object{{"tools", Object{{"listChanged", false}}}}},
      {"instructions", kInstructions},
      {"protocolVersion",
       requested != nullptr ? Value(*requested) : Value(kDefaultProtocolVersion)},
      {"serverInfo", Object{{"name", "kavo"}, {"title", "Kavo"}, {"version", KAVO_VERSION}}},
  };
  send_result(id, Value(std::move(result)));
}

void Server::list_tools(const Value& id) {
  const Array plugin_tools = list_plugin_tools(api_);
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

void Server::start_tool_call(const Value& id, Value& params) {
  if (!params.is_object()) return send_error(-32602, "tools/call needs a tool name", id);
  Object& members = params.as_object();
  auto name_it = members.find("name");
  if (name_it == members.end() || !name_it->second.is_string()) {
    return send_error(-32602, "tools/call needs a tool name", id);
  }
  Object args;
  auto args_it = members.find("arguments");
  if (args_it != members.end() && !args_it->second.is_null()) {
    if (!args_it->second.is_object()) return send_error(-32602, "arguments must be an object", id);
    // The parsed line is thrown away after this, so its arguments can be taken over.
    args = std::move(args_it->second.as_object());
  }

  prune_workers();
  Worker& worker =
      workers_.emplace_back(ToolCallJob{std::move(name_it->second.as_string()), std::move(args), id,
                                        source_, api_, output_, out_of_memory_answer(id)},
                            ended_);
  if (!start_worker(worker)) {
    // Running the call here instead would stop every other request for as long as it takes (an
    // ask_user waits for minutes), so it is refused like a call that ran out of memory.
    send(*output_, worker.job.out_of_memory);
    workers_.pop_back();
  }
}

// A cancel names the request by its id as the host sent it; one that names no running call
// (it ended already, or never was) changes nothing.
void Server::cancel_tool_call(const Value& params) {
  const Value* request_id = params.find("requestId");
  if (request_id == nullptr) return;
  std::lock_guard<std::mutex> lock(output_->mu);
  for (Worker& worker : workers_) {
    if (worker.job.id == *request_id) worker.job.cancelled = true;
  }
}

void Server::prune_workers() {
  if (ended_.exchange(0, std::memory_order_acquire) == 0) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      pthread_join(it->thread, nullptr);  // its last step is done, so this returns at once
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::drain() {
  for (const Worker& worker : workers_) pthread_join(worker.thread, nullptr);
  workers_.clear();
}

}  // namespace

Source source_from_initialize(const json::Value& params) {
  Source source;
  const Value* client = params.find("clientInfo");
  if (client == nullptr) return source;
  const std::string* client_name = client->find_string("name");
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
  if (const std::string* title = client->find_string("title")) display = text::trim(*title);
  if (display.empty()) display = text::trim(name);
  if (!display.empty())
    source.name = std::string(text::first_scalars(display, kMaxSourceNameChars));
  return source;
}

int serve_mcp(int in_fd, int out_fd, const ApiCall& api) {
  StopSignalsAfterTheLine stop_signals;
  Server server(out_fd, api);
  {
    LineReader reader(in_fd);
    while (std::optional<std::string_view> line = reader.next()) {
      if (reader.lost()) {
        server.answer_lost_line();
        continue;
      }
      // A line that is not UTF-8 ends the input like a read error does.
      if (!text::is_valid_utf8(*line)) break;
      server.handle_line(*line);
    }
  }
  server.drain();
  return 0;
}

}  // namespace kavo
