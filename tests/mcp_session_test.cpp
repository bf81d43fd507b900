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
#include "mcp_lines.h"
#include "run_kavo.h"

namespace kavo {
namespace {

using std::chrono::seconds;
using testing::lines_of;

class StringSink final : public mcp::LineSink {
 public:
  void write(std::string_view lines) override { text.append(lines); }
  std::string text;
};

// Holds every call until the test runs it; the clock moves only when the test moves it.
class ManualRunner final : public mcp::CallRunner {
 public:
  bool start(const std::shared_ptr<mcp::ToolCall>& call) override {
    if (refuse == Refuse::kNoThread) return false;
    if (refuse == Refuse::kNoMemory) throw std::bad_alloc();
    queue.push_back(call);
    return true;
  }
  mcp::Clock::time_point now() override { return clock; }
  void wake_at(mcp::Clock::time_point when) override { wakes.push_back(when); }

  void run_all() {
    for (const auto& call : queue) mcp::run_tool_call(*call);
    queue.clear();
  }

  // How start fails, as when the system has no thread or no memory left.
  enum class Refuse { kNever, kNoThread, kNoMemory } refuse = Refuse::kNever;
  mcp::Clock::time_point clock{};
  std::deque<std::shared_ptr<mcp::ToolCall>> queue;
  std::vector<mcp::Clock::time_point> wakes;
};

class Progress : public ::testing::Test {
 protected:
  void call(const std::string& id, const std::string& name, const std::string& arguments,
            const std::string& meta) {
    std::string params = R"({"name":")" + name + R"(","arguments":)" + arguments;
    if (!meta.empty()) params += R"(,"_meta":)" + meta;
    session_.handle_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" +
                         params + "}}");
  }

  // Moves the clock to `at` seconds after the start and ticks: the lines written then.
  std::vector<std::string> tick_at(int at) {
    runner_.clock = mcp::Clock::time_point{} + seconds(at);
    const std::size_t from = sink_.text.size();
    next_ = session_.tick(runner_.clock);
    return lines_of(sink_.text.substr(from));
  }

  std::vector<std::string> run_calls() {
    const std::size_t from = sink_.text.size();
    runner_.run_all();
    return lines_of(sink_.text.substr(from));
  }

  static std::string progress(const std::string& token, const std::string& message, int waited,
                              const std::string& total) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":")" + message +
           R"(","progress":)" + std::to_string(waited) + R"(,"progressToken":)" + token +
           (total.empty() ? "" : R"(,"total":)" + total) + "}}";
  }

  testing::FakeApi app_;
  ApiCall api_ = app_.call();
  StringSink sink_;
  ManualRunner runner_;
  mcp::Session session_{sink_, api_, runner_};
  std::optional<mcp::Clock::time_point> next_;
};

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
    const std::string written = json::write_compact(*json::parse(token));
    EXPECT_EQ(tick_at(5),
              std::vector<std::string>{
                  progress(written, "Waiting for the answer on the Kavo island (5 s).", 5, "35")});
    EXPECT_EQ(tick_at(9), std::vector<std::string>{});
    EXPECT_EQ(tick_at(10),
              std::vector<std::string>{progress(
                  written, "Waiting for the answer on the Kavo island (10 s).", 10, "35")});
    std::vector<std::string> answer = run_calls();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].rfind(R"({"id":1,"jsonrpc":"2.0","result":)", 0), 0u) << answer[0];
    EXPECT_EQ(tick_at(15), std::vector<std::string>{});
    EXPECT_EQ(next_, std::nullopt);
    runner_.clock = {};
    runner_.wakes.clear();
  }
}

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
  std::vector<std::string> lines = tick_at(65);
  ASSERT_EQ(lines.size(), std::size(cases));
  id = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(lines[id], progress(std::to_string(id + 1), std::string(c.message) + " (1 min 5 s).",
                                  65, c.total));
    ++id;
  }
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
    if (!c.answer.empty()) {
      EXPECT_EQ(lines_of(sink_.text.substr(from)), std::vector<std::string>{c.answer});
      EXPECT_TRUE(runner_.queue.empty());
      continue;
    }
    EXPECT_EQ(sink_.text.size(), from);
    EXPECT_EQ(tick_at(5).size(), c.progress ? 1u : 0u);
    run_calls();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_EQ(app_.sent[0].path, "/v1/notify");
    EXPECT_EQ(*app_.sent[0].body_value().find_string("title"), c.title);
    runner_.clock = {};
  }
}

}  // namespace
}  // namespace kavo
