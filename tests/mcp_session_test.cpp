// The MCP session driven in place, with a clock of the test's own: the progress a host asks for
// while a call waits.
#include "mcp_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fake_api.h"
#include "json_reader.h"
#include "json_writer.h"
#include "mcp.h"
#include "mcp_lines.h"
#include "run_kavo.h"

namespace kavo {
namespace {

using std::chrono::seconds;
using testing::lines_of;

// Collects everything the session writes, so tests can take the text appended after a recorded
// size.
class StringSink final : public mcp::LineSink {
 public:
  void write(std::string_view lines) override { text.append(lines); }
  std::string text;
};

// Holds every call until the test runs it; the clock moves only when the test moves it.
class ManualRunner final : public mcp::CallRunner {
 public:
  // kNoThread makes start return false and kNoMemory throws bad_alloc. Otherwise the call is only
  // queued and stays pending until run_all.
  bool start(const std::shared_ptr<mcp::ToolCall>& call) override {
    if (refuse == Refuse::kNoThread) return false;
    if (refuse == Refuse::kNoMemory) throw std::bad_alloc();
    queue.push_back(call);
    return true;
  }
  // The session reads time from the test's clock, which moves only when a test sets it.
  mcp::Clock::time_point now() override { return clock; }
  // Records each requested wake time without acting on it, so tests can check when the session
  // asks to be ticked.
  void wake_at(mcp::Clock::time_point when) override { wakes.push_back(when); }

  // Runs the queued calls in order on the test thread; their answers reach the sink through the
  // session.
  void run_all() {
    for (const auto& call : queue) mcp::run_tool_call(*call);
    queue.clear();
  }

  // How start fails, as when the system has no thread or no memory left.
  enum class Refuse { kNever, kNoThread, kNoMemory } refuse = Refuse::kNever;
  // Starts at time_point{}, which every test treats as second 0.
  mcp::Clock::time_point clock{};
  std::deque<std::shared_ptr<mcp::ToolCall>> queue;
  std::vector<mcp::Clock::time_point> wakes;
};

// Fixture joining a session to the sink, the fake app's API, the manual runner and an optional
// per-request time limit. The members are declared before session_, and members initialize in
// declaration order, so they exist when passed to it.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(std::optional<seconds> max_call = std::nullopt)
      : session_{sink_, api_, runner_, max_call} {}

  // id, arguments and meta are pasted in as raw JSON, so "1" is a number id and R"("newest")" a
  // string id. An empty meta leaves out "_meta".
  void call(const std::string& id, const std::string& name, const std::string& arguments,
            const std::string& meta) {
    std::string params = R"({"name":")" + name + R"(","arguments":)" + arguments;
    if (!meta.empty()) params += R"(,"_meta":)" + meta;
    session_.handle_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" +
                         params + "}}");
  }

  // Moves the clock to `at` seconds after the start and ticks: the lines written then.
  std::vector<std::string> tick_at(int at) {
    // Sets the runner's clock before ticking, so anything the tick starts or records sees the same
    // time.
    runner_.clock = mcp::Clock::time_point{} + seconds(at);
    const std::size_t from = sink_.text.size();
    // Keeps the time the session wants its next tick, which is nullopt once nothing is waiting.
    next_ = session_.tick(runner_.clock);
    return lines_of(sink_.text.substr(from));
  }

  std::vector<std::string> run_calls() {
    const std::size_t from = sink_.text.size();
    runner_.run_all();
    return lines_of(sink_.text.substr(from));
  }

  // Keys appear in sorted order, as the compact writer emits them; "total" is left out when empty.
  static std::string progress(const std::string& token, const std::string& message, int waited,
                              const std::string& total) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":")" + message +
           R"(","progress":)" + std::to_string(waited) + R"(,"progressToken":)" + token +
           (total.empty() ? "" : R"(,"total":)" + total) + "}}";
  }

  testing::FakeApi app_;
  // Declared after app_ so the fake app exists when its call handle is taken.
  ApiCall api_ = app_.call();
  StringSink sink_;
  ManualRunner runner_;
  mcp::Session session_;
  std::optional<mcp::Clock::time_point> next_;
};

using Progress = SessionTest;

TEST_F(Progress, ComesEveryFiveSecondsWithTheTokenAsSentUntilTheAnswer) {
  app_.answer = json::Value(json::Object{{"answer", "yes"}});
  for (const std::string token :
       {"7", "-3", "18446744073709551615", R"("abc")", R"("\u00e9\n")", R"("")"}) {
    SCOPED_TRACE(token);
    call("1", "ask_user", R"({"question":"Ship?","timeoutSeconds":20})",
         R"({"progressToken":)" + token + "}");
    ASSERT_EQ(runner_.wakes.size(), 1u);
    EXPECT_EQ(runner_.wakes[0], mcp::Clock::time_point{} + seconds(5));
    EXPECT_EQ(tick_at(4), std::vector<std::string>{});
    // Computes the echoed token the way the writer would produce it from what was sent.
    const std::string written = json::write_compact(*json::parse(token));
    EXPECT_EQ(tick_at(5),
              std::vector<std::string>{
                  progress(written, "Waiting for the answer on the Kavo island (5 s).", 5, "35")});
    EXPECT_EQ(tick_at(9), std::vector<std::string>{});
    EXPECT_EQ(tick_at(10),
              std::vector<std::string>{progress(
                  written, "Waiting for the answer on the Kavo island (10 s).", 10, "35")});
    // Once the answer is written, a later tick writes nothing and no next tick is wanted.
    std::vector<std::string> answer = run_calls();
    ASSERT_EQ(answer.size(), 1u);
    // rfind at position 0 checks that the line starts with the answer's prefix.
    EXPECT_EQ(answer[0].rfind(R"({"id":1,"jsonrpc":"2.0","result":)", 0), 0u) << answer[0];
    EXPECT_EQ(tick_at(15), std::vector<std::string>{});
    EXPECT_EQ(next_, std::nullopt);
    // Resets the clock and wake list so the next token starts from second 0 with one wake.
    runner_.clock = {};
    runner_.wakes.clear();
  }
}

// Only integer or string tokens count; null, fractions, booleans, objects, arrays and a non-object
// "_meta" get no progress and no wake. All nine calls still run, giving nine answers.
TEST_F(Progress, NoneWithoutATokenOfAKindHostsSend) {
  for (const std::string meta :
       {"", R"({})", R"({"progressToken":null})", R"({"progressToken":1.5})",
        R"({"progressToken":true})", R"({"progressToken":{"a":1}})", R"({"progressToken":[1]})",
        R"([{"progressToken":1}])", R"("progressToken")"}) {
    call("1", "ask_user", R"({"question":"Ship?"})", meta);
  }
  for (int at = 5; at <= 60; at += 5) EXPECT_EQ(tick_at(at), std::vector<std::string>{}) << at;
  EXPECT_EQ(next_, std::nullopt);
  EXPECT_TRUE(runner_.wakes.empty());
  EXPECT_EQ(run_calls().size(), 9u);
}

// After the cancel notification the call gets no more progress, and running it writes no answer.
TEST_F(Progress, StopsWhenTheHostCancelsTheCall) {
  call("4", "activity", R"({"action":"wait","id":"build"})", R"({"progressToken":"p"})");
  EXPECT_EQ(tick_at(5).size(), 1u);
  session_.handle_line(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})");
  EXPECT_EQ(tick_at(10), std::vector<std::string>{});
  EXPECT_EQ(run_calls(), std::vector<std::string>{});
}

// A call that could not start is answered at once with the out-of-memory error, and no
// progress is ever told of it.
TEST_F(Progress, NoneForACallThatCouldNotStart) {
  // Both refusal modes give the -32603 out-of-memory error at once, with no wake and no progress.
  for (auto refuse : {ManualRunner::Refuse::kNoThread, ManualRunner::Refuse::kNoMemory}) {
    runner_.refuse = refuse;
    const std::size_t from = sink_.text.size();
    call("7", "ask_user", R"({"question":"Ship?"})", R"({"progressToken":7})");
    EXPECT_EQ(
        lines_of(sink_.text.substr(from)),
        std::vector<std::string>{
            R"({"error":{"code":-32603,"message":"kavo ran out of memory"},"id":7,"jsonrpc":"2.0"})"});
    EXPECT_EQ(tick_at(5), std::vector<std::string>{});
    EXPECT_EQ(next_, std::nullopt);
  }
}

// timeoutSeconds 1 gives a total of 16. Progress comes at 5, 10 and 15, and nothing at 20, which
// is past 16.
TEST_F(Progress, NeverGoesPastTheMostACallCanWait) {
  call("1", "ask_user", R"({"question":"Ship?","timeoutSeconds":1})", R"({"progressToken":1})");
  const std::string message = "Waiting for the answer on the Kavo island ";
  EXPECT_EQ(tick_at(5), std::vector<std::string>{progress("1", message + "(5 s).", 5, "16")});
  EXPECT_EQ(tick_at(10), std::vector<std::string>{progress("1", message + "(10 s).", 10, "16")});
  EXPECT_EQ(tick_at(15), std::vector<std::string>{progress("1", message + "(15 s).", 15, "16")});
  EXPECT_EQ(tick_at(20), std::vector<std::string>{});
}

// A late tick (the machine slept) tells the time really waited and does not make up the rest.
TEST_F(Progress, SaysWhatEachCallWaitsFor) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* message;
    const char* total;
  };
  // Totals here are the wait plus 15 s: 300 gives 315 and the activity default gives 75. A timeout
  // of 601 gives the same total as none. Calls that do not wait on the island carry no total.
  const Case cases[] = {
      {"ask_user", R"({"question":"Ship?"})", "Waiting for the answer on the Kavo island", "315"},
      {"ask_user", R"({"question":"Ship?","timeoutSeconds":601})",
       "Waiting for the answer on the Kavo island", "315"},
      {"activity", R"({"action":"wait","id":"a"})", "Waiting for a button on the Kavo island",
       "75"},
      {"activity", R"({"action":"wait","id":"a","timeoutSeconds":300})",
       "Waiting for a button on the Kavo island", "315"},
      {"activity", R"({"action":"start","id":"a","title":"Build"})", "Waiting for Kavo", ""},
      {"notify", R"({"title":"Done"})", "Waiting for Kavo", ""},
      {"notes__search", R"({"query":"x"})", "Waiting for the plugin notes", ""},
      {"no_such_tool", R"({})", "Waiting for Kavo", ""},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    call(std::to_string(id), c.name, c.arguments,
         R"({"progressToken":)" + std::to_string(id) + "}");
  }
  // All eight calls started at second 0, so one tick at 65 s gives one line per call, in id order,
  // each saying "1 min 5 s".
  std::vector<std::string> lines = tick_at(65);
  ASSERT_EQ(lines.size(), std::size(cases));
  id = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(lines[id], progress(std::to_string(id + 1), std::string(c.message) + " (1 min 5 s).",
                                  65, c.total));
    ++id;
  }
  // The next tick is wanted 5 s after the late one, at 70, rather than at the missed 10-second
  // marks.
  EXPECT_EQ(next_, mcp::Clock::time_point{} + seconds(70));
  EXPECT_EQ(tick_at(69), std::vector<std::string>{});
  EXPECT_EQ(tick_at(70).size(), std::size(cases));
}

// A request's members may come in any order (the method after its params), and a later duplicate
// replaces the earlier one, at every level the server reads.
TEST_F(Progress, MembersComeInAnyOrderAndTheLastDuplicateCounts) {
  struct Case {
    std::string line;
    std::string answer;  // the line written at once; empty when the call was started
    std::string title;   // the notify title the started call sends
    bool progress = false;
  };
  const std::string kNoName =
      R"({"error":{"code":-32602,"message":"tools/call needs a tool name"},"id":1,"jsonrpc":"2.0"})";
  const std::string kToken = R"("_meta":{"progressToken":"p"})";
  // Cases: arguments repeated means "b" wins, and a second name of 5 leaves no string name. A
  // second params replaces the first and loses the name, and a method array replacing the string
  // makes the request invalid. "ping" then "tools/call" starts the call, and a later "_meta" that
  // is empty or an array drops the token.
  const Case cases[] = {
      {R"({"params":{"arguments":{"title":"a"},"name":"notify"},"id":1,"method":"tools/call"})", "",
       "a", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","arguments":{"title":"a"},"arguments":{"title":"b"}}})",
       "", "b", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","name":5,"arguments":{}}})",
       kNoName, "", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify"},"params":{"arguments":{}}})",
       kNoName, "", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"arguments must be an object"},"id":1,"jsonrpc":"2.0"})",
       "", false},
      {R"({"id":1,"method":"tools/call","method":["tools/call"],"params":{"name":"notify"}})",
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":1,"jsonrpc":"2.0"})", "",
       false},
      {R"({"id":1,"method":"ping","method":"tools/call","params":{"name":"notify","arguments":{"title":"c"},)" +
           kToken + "}}",
       "", "c", true},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","arguments":{"title":"d"},)" +
           kToken + R"(,"_meta":{}}})",
       "", "d", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","arguments":{"title":"e"},)" +
           kToken + R"(,"_meta":[{"progressToken":"p"}]}})",
       "", "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    app_.sent.clear();
    const std::size_t from = sink_.text.size();
    session_.handle_line(c.line);
    // A line answered at once must leave nothing queued.
    if (!c.answer.empty()) {
      EXPECT_EQ(lines_of(sink_.text.substr(from)), std::vector<std::string>{c.answer});
      EXPECT_TRUE(runner_.queue.empty());
      continue;
    }
    // A started call writes nothing until it runs.
    EXPECT_EQ(sink_.text.size(), from);
    // Progress at 5 s comes only when the last "_meta" still holds the token.
    EXPECT_EQ(tick_at(5).size(), c.progress ? 1u : 0u);
    run_calls();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_EQ(app_.sent[0].path, "/v1/notify");
    // The title the app received shows which "arguments" member counted.
    EXPECT_EQ(*app_.sent[0].body_value().find_string("title"), c.title);
    // Resets the clock so each case starts at second 0.
    runner_.clock = {};
  }
}

// A call whose request ended (the host cut it) goes on, and the next call of the same tool with the
// same arguments takes it over: the app is asked once, and the answer goes to the later request.
class KeptCall : public SessionTest {
 protected:
  explicit KeptCall(std::optional<seconds> max_call = std::nullopt) : SessionTest(max_call) {}

  void ask(const std::string& id, const std::string& arguments = kQuestion,
           const std::string& meta = "") {
    call(id, "ask_user", arguments, meta);
  }
  // Sends a cancel notification with a host time-out reason for the given request id.
  void cancel(const std::string& id) {
    session_.handle_line(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
        R"(,"reason":"McpError: MCP error -32001: Request timed out"}})");
  }
  std::string written_since(std::size_t from) const { return sink_.text.substr(from); }
  // The app's {"status":"answered","option":"yes"} from SetUp is turned into this text answer.
  static std::string answer(const std::string& id) {
    return R"({"id":)" + id +
           R"(,"jsonrpc":"2.0","result":{"content":[{"text":"The user answered yes.","type":"text"}]}})";
  }

  static constexpr const char* kQuestion = R"({"question":"Ship?","timeoutSeconds":600})";

  void SetUp() override {
    app_.answer = json::Value(json::Object{{"status", "answered"}, {"option", "yes"}});
  }
};

// Not answered first: the second request joins the queued call, and running it answers request 2.
// Answered first: running writes nothing because request 1 ended, and request 2 is answered at
// once from the kept outcome. Either way the app is asked only once.
TEST_F(KeptCall, ALaterIdenticalCallTakesItOverWhetherTheAnswerCameBeforeOrAfter) {
  for (const bool answered_first : {false, true}) {
    SCOPED_TRACE(answered_first ? "answered before the second call" : "answered after it");
    app_.sent.clear();
    ask("1");
    cancel("1");
    if (answered_first) {
      EXPECT_EQ(run_calls(), std::vector<std::string>{});
    }
    const std::size_t from = sink_.text.size();
    // The same value with its members in another order.
    ask("2", R"({"timeoutSeconds":600,"question":"Ship?"})");
    if (!answered_first) {
      EXPECT_EQ(written_since(from), "");
      EXPECT_EQ(runner_.queue.size(), 1u);
      run_calls();
    }
    EXPECT_EQ(lines_of(written_since(from)), std::vector<std::string>{answer("2")});
    // One request to the app served both ids.
    EXPECT_EQ(app_.sent.size(), 1u);
    EXPECT_TRUE(runner_.queue.empty());
    // Taken once: the next identical call asks again.
    ask("3");
    EXPECT_EQ(run_calls(), std::vector<std::string>{answer("3")});
    EXPECT_EQ(app_.sent.size(), 2u);
  }
}

TEST_F(KeptCall, OnlyTheSameToolWithTheSameArgumentsTakesOverAndOnlyAnEndedRequest) {
  struct Case {
    const char* what;
    const char* name;
    const char* arguments;
    bool cancel_first;
  };
  // Changing the question, the time-out, adding a member or using another tool each start a new
  // call. So does a first request still waiting.
  const Case cases[] = {
      {"another question", "ask_user", R"({"question":"Ship now?","timeoutSeconds":600})", true},
      {"another time-out", "ask_user", R"({"question":"Ship?","timeoutSeconds":599})", true},
      {"a member more", "ask_user", R"({"question":"Ship?","timeoutSeconds":600,"detail":"x"})",
       true},
      {"another tool", "notes__ask_user", kQuestion, true},
      {"the first still waited for", "ask_user", kQuestion, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.sent.clear();
    ask("1");
    if (c.cancel_first) cancel("1");
    call("2", c.name, c.arguments, "");
    // Both calls are queued: the second did not take over the first.
    ASSERT_EQ(runner_.queue.size(), 2u);
    const std::vector<std::string> lines = run_calls();
    EXPECT_EQ(app_.sent.size(), 2u);
    // A cancelled first call writes no answer, leaving only id 2's line; otherwise both answer, id
    // 1 first, in queue order.
    ASSERT_EQ(lines.size(), c.cancel_first ? 1u : 2u);
    EXPECT_EQ(lines.back().rfind(R"({"id":2,)", 0), 0u) << lines.back();
    // The first call's answer stays kept for a call like it.
    if (c.cancel_first) {
      const std::size_t from = sink_.text.size();
      ask("3");
      EXPECT_EQ(lines_of(written_since(from)), std::vector<std::string>{answer("3")});
    }
  }
}

// The keep period kKeepOutcome is counted from the tick that sees the call ended. One second
// before it ends, ask 2 is answered from the kept outcome. At its end, the outcome is gone and a
// new call asks the app.
TEST_F(KeptCall, IsForgottenOnceKeptPastItsTime) {
  for (const bool within : {true, false}) {
    SCOPED_TRACE(within ? "just within" : "just past");
    const int ended_at = within ? 100 : 200;
    runner_.clock = mcp::Clock::time_point{} + seconds(ended_at);
    ask("1");
    cancel("1");
    // Running writes nothing because request 1 was already cancelled.
    run_calls();
    // The session sees the call ended at the next tick, and keeps its answer from then.
    tick_at(ended_at);
    const auto kept = std::chrono::duration_cast<seconds>(mcp::kKeepOutcome).count();
    tick_at(ended_at + static_cast<int>(kept) - (within ? 1 : 0));
    const std::size_t from = sink_.text.size();
    app_.sent.clear();
    ask("2");
    if (within) {
      EXPECT_EQ(lines_of(written_since(from)), std::vector<std::string>{answer("2")});
      EXPECT_TRUE(app_.sent.empty());
    } else {
      EXPECT_EQ(written_since(from), "");
      EXPECT_EQ(run_calls(), std::vector<std::string>{answer("2")});
      EXPECT_EQ(app_.sent.size(), 1u);
    }
  }
}

TEST_F(KeptCall, AtMostTheBoundAreKeptTheOldestGoingFirst) {
  // One more ended call than the bound keeps, each with a distinct question.
  const std::size_t count = mcp::kMaxKeptCalls + 1;
  auto question = [](std::size_t i) {
    return R"({"question":"Ship )" + std::to_string(i) + R"(?"})";
  };
  for (std::size_t i = 0; i < count; ++i) {
    ask(std::to_string(i), question(i));
    cancel(std::to_string(i));
  }
  // Every request was cancelled, so running the calls writes nothing.
  EXPECT_EQ(run_calls(), std::vector<std::string>{});
  app_.sent.clear();
  // The newest is still kept: answered without asking the app and without queuing a call.
  ask(R"("newest")", question(count - 1));
  EXPECT_TRUE(app_.sent.empty());
  EXPECT_TRUE(runner_.queue.empty());
  // The oldest was dropped to make room, so its question queues a new call.
  ask(R"("oldest")", question(0));
  EXPECT_EQ(runner_.queue.size(), 1u);
}

// Request 1 has no token, so the tick at 20 writes nothing. Request 2 takes over with a token, and
// progress counts from the call's start at 0: the first line comes at 25, not 5 s after request 2.
// The total 615 is 600 plus 15.
TEST_F(KeptCall, ATakingRequestHearsProgressOfTheCallFromItsStart) {
  ask("1");
  tick_at(20);
  cancel("1");
  ask("2", kQuestion, R"({"progressToken":"again"})");
  EXPECT_EQ(tick_at(24), std::vector<std::string>{});
  EXPECT_EQ(tick_at(25),
            std::vector<std::string>{progress(
                R"("again")", "Waiting for the answer on the Kavo island (25 s).", 25, "615")});
  EXPECT_EQ(run_calls(), std::vector<std::string>{answer("2")});
  EXPECT_EQ(tick_at(30), std::vector<std::string>{});
}

// With KAVO_MAX_CALL_SECONDS 50: a request still waiting then gets an ordinary answer that says
// nothing came yet, and its call goes on for the next identical call.
class HandBack : public KeptCall {
 protected:
  // Every HandBack test runs with a 50-second limit on how long a request waits.
  HandBack() : KeptCall(seconds(50)) {}

  // "at most 10 min 15 s" is the 615 s total for a 600-second question.
  static std::string hand_back(const std::string& id, const std::string& waited) {
    return R"({"id":)" + id +
           R"(,"jsonrpc":"2.0","result":{"content":[{"text":"Nothing has been answered or pressed yet: still waiting for the answer on the Kavo island ()" +
           waited +
           R"( of at most 10 min 15 s). The call goes on: call ask_user again with exactly the same arguments to keep waiting for it.","type":"text"}]}})";
  }
};

// The wake is asked for at 50 and request 1 is handed back then while its call goes on. Request 2
// at 55 joins that call without queuing another and is handed back at 105, saying "1 min 45 s"
// counted from the call's start at 0. Request 3 at 110 gets the real answer, and the app was asked
// once.
TEST_F(HandBack, AnswersEachRequestAtTheLimitUntilTheAnswerComes) {
  ask("1");
  ASSERT_EQ(runner_.wakes.size(), 1u);
  EXPECT_EQ(runner_.wakes[0], mcp::Clock::time_point{} + seconds(50));
  EXPECT_EQ(tick_at(49), std::vector<std::string>{});
  EXPECT_EQ(tick_at(50), std::vector<std::string>{hand_back("1", "50 s")});
  runner_.clock = mcp::Clock::time_point{} + seconds(55);
  const std::size_t from = sink_.text.size();
  ask("2");
  EXPECT_EQ(written_since(from), "");
  EXPECT_EQ(runner_.queue.size(), 1u);
  EXPECT_EQ(tick_at(104), std::vector<std::string>{});
  EXPECT_EQ(tick_at(105), std::vector<std::string>{hand_back("2", "1 min 45 s")});
  runner_.clock = mcp::Clock::time_point{} + seconds(110);
  ask("3");
  EXPECT_EQ(run_calls(), std::vector<std::string>{answer("3")});
  EXPECT_EQ(app_.sent.size(), 1u);
  EXPECT_EQ(tick_at(160), std::vector<std::string>{});
}

// Whichever of the cancel and the hand-back comes first ends the request: a cancelled id gets
// nothing, and a handed-back one nothing more.
TEST_F(HandBack, AndACancelNeverBothReachTheHost) {
  ask("1");
  cancel("1");
  EXPECT_EQ(tick_at(50), std::vector<std::string>{});
  ask("2");
  EXPECT_EQ(tick_at(100), std::vector<std::string>{hand_back("2", "1 min 40 s")});
  cancel("2");
  EXPECT_EQ(tick_at(150), std::vector<std::string>{});
  EXPECT_EQ(run_calls(), std::vector<std::string>{});
}

// The wait sent to the app is 48 s with no time-out and with 300 alike, below the 50-second limit.
TEST_F(HandBack, AnActivityWaitAsksTheAppForNoLongerThanTheLimit) {
  app_.answer = json::Value(json::Object{{"event", "timeout"}, {"state", "running"}});
  for (const char* timeout : {"", R"(,"timeoutSeconds":300)"}) {
    app_.sent.clear();
    call("1", "activity", std::string(R"({"action":"wait","id":"build")") + timeout + "}", "");
    run_calls();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_EQ(app_.sent[0].path, "/v1/activities/build/wait?timeout=48");
  }
}

// Only ASCII digits are taken, leading zeros included, with values from 10 to 600. Signs, spaces,
// decimals, exponents, hexadecimal, the empty string and numbers too long for any integer give
// nullopt.
TEST(MaxCallSeconds, TakesPlainDigitsFromTenToSixHundredOnly) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"10", 10},
      {"50", 50},
      {"600", 600},
      {"0050", 50},
      {"9", std::nullopt},
      {"601", std::nullopt},
      {"", std::nullopt},
      {"+50", std::nullopt},
      {" 50", std::nullopt},
      {"50 ", std::nullopt},
      {"50.0", std::nullopt},
      {"5e1", std::nullopt},
      {"-50", std::nullopt},
      {"0x32", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::optional<seconds> parsed = mcp::parse_max_call_seconds(text);
    EXPECT_EQ(parsed, expected ? std::optional<seconds>(*expected) : std::nullopt);
  }
}

}  // namespace
}  // namespace kavo
