// kavo mcp as the agent hosts people use drive it: their recorded sessions replayed against the
// stand-in app, and the ways those hosts stop it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expected_server.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "platform.h"
#include "run_kavo.h"
#include "standin.h"

namespace kavo {
namespace {

using json::Value;
using std::chrono::milliseconds;
using testing::KavoSession;
using testing::RunResult;
using testing::StandinApp;

// The recorded sessions span 20 s; replayed at this fraction of their time they take a moment
// and keep their order and their pauses.
constexpr double kTimeScale = 0.02;

// One line a host wrote, and when.
struct Step {
  double t = 0;
  Value message;
};

std::vector<Step> load_session(const std::string& file) {
  std::ifstream in(std::string(KAVO_HOSTS_DIR) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::vector<Step> steps;
  for (std::string text; std::getline(in, text);) {
    Result<Value> record = json::parse(text);
    EXPECT_TRUE(record.ok()) << file << ": " << text;
    if (!record) continue;
    const Value* t = record->find("t");
    const Value* line = record->find("line");
    EXPECT_TRUE(t != nullptr && line != nullptr) << file << ": " << text;
    if (t == nullptr || line == nullptr) continue;
    double at = t->is_double() ? t->as_double() : static_cast<double>(t->as_uint());
    steps.push_back({at, *line});
  }
  EXPECT_FALSE(steps.empty()) << file;
  return steps;
}

std::string method_of(const Value& message) {
  const std::string* method = message.find_string("method");
  return method != nullptr ? *method : "";
}

// The ids the session cancels later: the host waited no longer for their answers.
std::set<std::string> cancelled_ids(const std::vector<Step>& steps) {
  std::set<std::string> ids;
  for (const Step& step : steps) {
    if (method_of(step.message) != "notifications/cancelled") continue;
    const Value* params = step.message.find("params");
    const Value* id = params != nullptr ? params->find("requestId") : nullptr;
    if (id != nullptr) ids.insert(json::write_compact(*id));
  }
  return ids;
}

// Plays a recorded session into kavo mcp and gathers every answer by its id.
class Replay {
 public:
  explicit Replay(const std::string& settings_path)
      : session_({"mcp", "--config", settings_path}, options()) {}

  // Writes each line at its scaled time. As the host did, a request is written only once the
  // earlier requests have their answers, except those the host later gave up on.
  void play(const std::vector<Step>& steps, std::size_t count) {
    const std::set<std::string> given_up = cancelled_ids(steps);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count && i < steps.size(); ++i) {
      const Value& message = steps[i].message;
      const Value* id = message.find("id");
      if (id != nullptr) {
        for (const std::string& earlier : asked_) {
          if (!given_up.count(earlier)) await(earlier);
        }
        asked_.push_back(json::write_compact(*id));
      }
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(steps[i].t * kTimeScale)));
      ASSERT_TRUE(session_.send(json::write_compact(message) + "\n"));
    }
  }

  // Waits for the first answer to an id; false when the output ended or the time ran out.
  bool await(const std::string& id) {
    while (!answers_.count(id)) {
      std::optional<std::string> line = session_.next_line();
      if (!line) return false;
      take(*line);
    }
    return true;
  }

  // Waits until count progress notifications have come; false when the output ended first.
  bool await_progress(std::size_t count) {
    while (progress_.size() < count) {
      std::optional<std::string> line = session_.next_line();
      if (!line) return false;
      take(*line);
    }
    return true;
  }

  // Every answer by its id, in the compact form of that id.
  std::map<std::string, std::vector<Value>>& answers() { return answers_; }
  KavoSession& session() { return session_; }

  // Ends the session and takes the rest of the output; every line must be a whole JSON object.
  RunResult finish() {
    RunResult end = session_.finish();
    for (const std::string& line : testing::lines_of(end.out)) take(line);
    return end;
  }

 private:
  static testing::RunOptions options() {
    testing::RunOptions run;
    run.timeout = std::chrono::seconds(60);
    return run;
  }

  void take(const std::string& line) {
    Result<Value> answer = json::parse(line);
    EXPECT_TRUE(answer.ok() && answer->is_object()) << "not a whole answer: " << line;
    if (!answer) return;
    if (method_of(*answer) == "notifications/progress") {
      progress_.push_back({answers_.size(), *answer});
      return;
    }
    const Value* id = answer->find("id");
    EXPECT_NE(id, nullptr) << line;
    if (id != nullptr) answers_[json::write_compact(*id)].push_back(*answer);
  }

 public:
  // A progress notification, and how many ids had their answers when it came.
  struct Told {
    std::size_t answered_before = 0;
    Value line;
  };
  const std::vector<Told>& progress() const { return progress_; }

 private:
  KavoSession session_;
  std::vector<std::string> asked_;  // the ids of the requests written so far
  std::map<std::string, std::vector<Value>> answers_;
  std::vector<Told> progress_;
};

const Value* result_of(const Value& answer) { return answer.find("result"); }

std::string tool_text(const Value& answer) {
  const Value* result = result_of(answer);
  const Value* content = result != nullptr ? result->find("content") : nullptr;
  if (content == nullptr || !content->is_array() || content->as_array().size() != 1) return "";
  const std::string* text = content->as_array()[0].find_string("text");
  return text != nullptr ? *text : "";
}

bool is_error_result(const Value& answer) {
  const Value* result = result_of(answer);
  const Value* flag = result != nullptr ? result->find("isError") : nullptr;
  return flag != nullptr && *flag == Value(true);
}

struct HostSession {
  const char* file;
  const char* source_id;  // what the host's clientInfo makes of the source
  const char* source_name;
  const char* activity_id;  // the activity a cancel session starts, or nullptr
};

const HostSession kSessions[] = {
    {"claude-notify.jsonl", "mcp-claude-code", "Claude Code", nullptr},
    {"claude-cancel.jsonl", "mcp-claude-code", "Claude Code", "claude-to"},
    {"gemini-notify.jsonl", "mcp-gemini-cli-mcp-client", "gemini-cli-mcp-client", nullptr},
    {"gemini-cancel.jsonl", "mcp-gemini-cli-mcp-client", "gemini-cli-mcp-client", "gemini-to"},
    {"codex-notify.jsonl", "mcp-codex-mcp-client", "Codex", nullptr},
    {"codex-cancel.jsonl", "mcp-codex-mcp-client", "Codex", "codex-to"},
    {"copilot-notify.jsonl", "mcp-copilot-cli", "copilot-cli", nullptr},
    {"copilot-cancel.jsonl", "mcp-copilot-cli", "copilot-cli", "copilot-to"},
};

// The built-in tools, then the stand-in's plugin tools.
std::vector<std::string> listed_tool_names() {
  std::vector<std::string> names = testing::builtin_tool_names();
  names.insert(names.end(), {"notes__search", "notes__count"});
  return names;
}

// Checks one request's answer in the shape its host expects.
void expect_answer(const Value& request, const Value& answer) {
  const std::string method = method_of(request);
  const Value* params = request.find("params");
  SCOPED_TRACE(method);
  EXPECT_EQ(answer.find_string("jsonrpc") != nullptr ? *answer.find_string("jsonrpc") : "", "2.0");
  if (method == "server/discover") {
    // The error is what sends these hosts on to initialize.
    const Value* error = answer.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->find("code") != nullptr ? json::write_compact(*error->find("code")) : "",
              "-32601");
    EXPECT_EQ(*error->find_string("message"), "Method not found: server/discover");
    return;
  }
  const Value* result = result_of(answer);
  ASSERT_NE(result, nullptr) << json::write_compact(answer);
  if (method == "initialize") {
    EXPECT_EQ(*result->find_string("protocolVersion"), *params->find_string("protocolVersion"));
    EXPECT_EQ(json::write_compact(*result->find("capabilities")),
              R"({"tools":{"listChanged":false}})");
    const Value* server = result->find("serverInfo");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(*server->find_string("name"), "kavo");
  } else if (method == "tools/list") {
    const Value* tools = result->find("tools");
    ASSERT_TRUE(tools != nullptr && tools->is_array());
    std::vector<std::string> names;
    for (const Value& tool : tools->as_array()) {
      names.push_back(tool.find_string("name") != nullptr ? *tool.find_string("name") : "");
      const Value* schema = tool.find("inputSchema");
      EXPECT_TRUE(schema != nullptr && schema->find_string("type") != nullptr &&
                  *schema->find_string("type") == "object")
          << names.back();
    }
    EXPECT_EQ(names, listed_tool_names())
        << "the built-in names come from tests/support/builtin_tools.txt, which follows "
           "kBuiltinTools in src/tools.h";
  } else if (method == "tools/call") {
    const std::string& tool = *params->find_string("name");
    const Value& args = *params->find("arguments");
    EXPECT_FALSE(is_error_result(answer)) << json::write_compact(answer);
    if (tool == "notify") {
      EXPECT_EQ(tool_text(answer), "Shown on the Kavo island.");
    } else {
      ASSERT_EQ(tool, "activity");
      EXPECT_EQ(tool_text(answer),
                "Showing \"" + *args.find_string("id") + "\" on the Kavo island.");
    }
  } else {
    ADD_FAILURE() << "no expectation for " << method << ": " << json::write_compact(answer);
  }
}

// Each recorded session, replayed: every request gets exactly one answer of the expected shape,
// notifications none, a cancelled wait never answers though it runs to its end, a request after
// the cancel is answered, and kavo exits 0 once the host closes its input.
TEST(AgentHosts, RecordedSessionsGetTheAnswersTheirHostsExpect) {
  for (const HostSession& host : kSessions) {
    SCOPED_TRACE(host.file);
    testing::TempDir dir;
    StandinApp app(dir.path());
    const std::vector<Step> steps = load_session(host.file);
    Replay replay(app.settings_path());
    replay.play(steps, steps.size());
    if (HasFatalFailure()) return;

    const std::set<std::string> cancelled = cancelled_ids(steps);
    if (host.activity_id != nullptr) {
      EXPECT_EQ(cancelled.size(), 1u);
      // The host goes on after its cancel; so does kavo.
      ASSERT_TRUE(replay.session().send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
                                        "\n"));
      EXPECT_TRUE(replay.await(R"("after")"));
      // The user presses the button the cancelled wait was waiting for: that wait ends now, and
      // kavo can only exit once it has.
      Status pressed = app.press(host.activity_id, "go");
      EXPECT_TRUE(pressed.ok()) << pressed.failure().message;
    } else {
      EXPECT_TRUE(cancelled.empty());
    }
    RunResult end = replay.finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "");

    auto& answers = replay.answers();
    std::size_t requests = 0;
    for (const Step& step : steps) {
      const Value* id = step.message.find("id");
      if (id == nullptr) continue;  // notifications get no answer: every answer has a request
      ++requests;
      const std::string key = json::write_compact(*id);
      SCOPED_TRACE(json::write_compact(step.message));
      if (cancelled.count(key)) {
        EXPECT_EQ(answers.count(key), 0u) << json::write_compact(answers[key].front());
        continue;
      }
      ASSERT_EQ(answers[key].size(), 1u);
      expect_answer(step.message, answers[key].front());
    }
    std::size_t answered = 0;
    for (const auto& [id, list] : answers) answered += list.size();
    EXPECT_EQ(answered, requests - cancelled.size() + (host.activity_id != nullptr ? 1 : 0));

    // What the calls did shows on the stand-in, from the source the host's clientInfo names.
    std::size_t notified = 0;
    for (const testing::HttpRequest& request : app.requests()) {
      if (request.target != "/v1/notify") continue;
      ++notified;
      Result<Value> body = json::parse(request.body);
      ASSERT_TRUE(body.ok()) << request.body;
      EXPECT_EQ(*body->find_string("title"), "Hello from a host");
      EXPECT_EQ(*body->find_string("source"), host.source_id);
      EXPECT_EQ(*body->find_string("name"), host.source_name);
    }
    if (host.activity_id != nullptr) {
      EXPECT_EQ(notified, 0u);
      std::optional<Value> activity = app.activity(host.activity_id);
      ASSERT_TRUE(activity.has_value());
      EXPECT_EQ(*activity->find_string("state"), "waiting");
      EXPECT_EQ(*activity->find_string("source"), host.source_id);
      EXPECT_EQ(*activity->find_string("name"), host.source_name);
    } else {
      EXPECT_EQ(notified, 1u);
    }
  }
}

// Each host's wait, held by the user until told of 10 s: the host asked for progress with its
// token (an integer or a UUID string), and gets a notification at 5 s and at 10 s in the shape it
// reads, for the wait only, all before the wait's answer. The four hosts wait side by side.
TEST(AgentHosts, ALongWaitTellsEachHostItsProgress) {
  struct Running {
    const HostSession* host;
    std::unique_ptr<testing::TempDir> dir;
    std::unique_ptr<StandinApp> app;
    std::unique_ptr<Replay> replay;
    Value wait;  // the wait request as the host sent it
  };
  std::vector<Running> running;
  for (const HostSession& host : kSessions) {
    if (host.activity_id == nullptr) continue;
    Running r{&host, std::make_unique<testing::TempDir>(), nullptr, nullptr, Value()};
    r.app = std::make_unique<StandinApp>(r.dir->path());
    r.replay = std::make_unique<Replay>(r.app->settings_path());
    const std::vector<Step> steps = load_session(host.file);
    std::size_t played = steps.size();
    while (played > 0 && method_of(steps[played - 1].message) == "notifications/cancelled") {
      --played;
    }
    ASSERT_GT(played, 0u);
    r.wait = steps[played - 1].message;
    r.replay->play(steps, played);
    if (HasFatalFailure()) return;
    running.push_back(std::move(r));
  }
  ASSERT_EQ(running.size(), 4u);
  // Each wait is pressed once its host has been told of 10 s; after a fixed sleep, a busy machine
  // could carry the later presses past 15 s and a third notice.
  for (Running& r : running) {
    SCOPED_TRACE(r.host->file);
    ASSERT_TRUE(r.replay->await_progress(2));
    Status pressed = r.app->press(r.host->activity_id, "go");
    EXPECT_TRUE(pressed.ok()) << pressed.failure().message;
  }
  for (Running& r : running) {
    SCOPED_TRACE(r.host->file);
    const std::string wait_id = json::write_compact(*r.wait.find("id"));
    EXPECT_TRUE(r.replay->await(wait_id));
    const std::size_t answered_with_wait = r.replay->answers().size();
    RunResult end = r.replay->finish();
    EXPECT_EQ(end.status, 0);

    const Value* token = r.wait.find("params")->find("_meta")->find("progressToken");
    ASSERT_NE(token, nullptr);
    std::vector<std::uint64_t> told;
    for (const Replay::Told& t : r.replay->progress()) {
      SCOPED_TRACE(json::write_compact(t.line));
      EXPECT_LT(t.answered_before, answered_with_wait);
      const Value* params = t.line.find("params");
      ASSERT_NE(params, nullptr);
      EXPECT_EQ(t.line.as_object().size(), 3u);  // jsonrpc, method, params: no id
      EXPECT_EQ(params->as_object().size(), 4u);
      EXPECT_EQ(*params->find("progressToken"), *token);
      EXPECT_EQ(*params->find("total"), Value(std::uint64_t{135}));
      const Value* progress = params->find("progress");
      ASSERT_TRUE(progress != nullptr && progress->is_uint());
      told.push_back(progress->as_uint());
      EXPECT_EQ(*params->find_string("message"), "Waiting for a button on the Kavo island (" +
                                                     std::to_string(progress->as_uint()) + " s).");
    }
    EXPECT_EQ(told, (std::vector<std::uint64_t>{5, 10}));
  }
}

// Claude Code stops kavo with SIGINT, Codex closes its input and then sends SIGTERM, both while
// a wait may still run: kavo dies by the signal, and what it wrote is whole lines only.
TEST(AgentHosts, StoppedByItsHostKavoLeavesOnlyWholeLines) {
  const struct {
    const char* file;
    bool close_input_first;
    int sig;
  } cases[] = {
      {"claude-cancel.jsonl", false, SIGINT},
      {"claude-notify.jsonl", false, SIGINT},
      {"codex-cancel.jsonl", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    StandinApp app(dir.path());
    std::vector<Step> steps = load_session(c.file);
    // The host stops kavo before it ever sends its cancel: the wait is still running.
    std::size_t played = steps.size();
    while (played > 0 && method_of(steps[played - 1].message) == "notifications/cancelled") {
      --played;
    }
    Replay replay(app.settings_path());
    replay.play(steps, played);
    if (HasFatalFailure()) return;
    // Every request but a running wait has its answer before the host stops kavo.
    for (std::size_t i = 0; i < played; ++i) {
      const Value* id = steps[i].message.find("id");
      const Value* params = steps[i].message.find("params");
      const Value* args = params != nullptr ? params->find("arguments") : nullptr;
      bool wait = args != nullptr && args->find_string("action") != nullptr &&
                  *args->find_string("action") == "wait";
      if (id != nullptr && !wait) {
        EXPECT_TRUE(replay.await(json::write_compact(*id)));
      }
    }
    if (c.close_input_first) replay.session().close_input();
    replay.session().signal(c.sig);
    RunResult end = replay.finish();
    EXPECT_EQ(end.status, 128 + c.sig);
    EXPECT_EQ(end.err, "");
    EXPECT_TRUE(end.out.empty() || end.out.back() == '\n') << end.out;
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// A host that is behind reading (the pipe is full, kavo is in the middle of a long line) and
// stops kavo: the line is finished first, once the host reads on, and then kavo dies. A host that
// never reads on does not keep kavo alive: it dies by the signal after a grace of 2 s (here, a
// kavo still there after 10 s is killed and shows as SIGKILL).
TEST(AgentHosts, AStopSignalWaitsForTheLineBeingWritten) {
  for (const auto& [sig, reads_on] :
       {std::pair{SIGINT, true}, {SIGTERM, true}, {SIGINT, false}, {SIGTERM, false}}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + (reads_on ? "" : ", the host never reads on"));
    if (!reads_on && kThreadSanitized) {
      // ThreadSanitizer runs a signal's handler only once the thread it came to leaves the
      // write it is in, and a write to a pipe that nobody reads never returns.
      continue;
    }
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    // The signals at their default action, whatever this test was started with.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string binary = testing::kavo_binary();
    std::string mcp = "mcp";
    std::string config = "--config";
    std::string settings = "/nonexistent/local-api.json";
    char* argv[] = {binary.data(), mcp.data(), config.data(), settings.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);

    // An answer far longer than a pipe holds.
    const std::string id = "\"" + std::string(std::size_t{1} << 20, 'i') + "\"";
    const std::string answer = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
    const std::string request = R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}\n";
    ASSERT_TRUE(platform::write_all(in[1], request));
    std::string got(4096, '\0');
    ssize_t n = ::read(out[0], got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    bool reaped = false;
    if (!reads_on) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(reaped = ::waitpid(pid, &status, WNOHANG) == pid) &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!reaped) ::kill(pid, SIGKILL);
    }
    char buffer[65536];
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    ::close(out[0]);
    if (!reaped) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    if (!reads_on) continue;
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
  }
}

}  // namespace
}  // namespace kavo
