#include "mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "allocation_limit.h"
#include "expected_server.h"
#include "fake_app.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "mcp_session.h"
#include "platform.h"
#include "run_kavo.h"
#include "standin.h"
#include "text.h"
#include "tools.h"

namespace kavo {
namespace {

using std::chrono::milliseconds;
using testing::lines_of;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}
std::string pong(const std::string& id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}
std::string error_line(int code, const std::string& message, const std::string& id) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + message + R"(},"id":)" +
         id + R"(,"jsonrpc":"2.0"})";
}
std::string notify_call(const std::string& id, const std::string& title) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"notify","arguments":{"title":")" + title +
         R"("}}})";
}
std::string tool_text(const std::string& id, const std::string& text, bool is_error = false) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
         R"(","type":"text"}])" + (is_error ? R"(,"isError":true)" : "") + "}}";
}

TEST(SourceFromInitialize, DerivesTheIdAndNameFromTheClient) {
  const std::string x40 = std::string(40, 'x');
  const struct {
    std::string params;
    std::string id;
    std::string name;
  } cases[] = {
      {R"({})", "mcp", "MCP"},
      {R"({"clientInfo":null})", "mcp", "MCP"},
      {R"({"clientInfo":"My Agent"})", "mcp", "MCP"},
      {R"({"clientInfo":{"name":5,"title":"  "}})", "mcp", "MCP"},
      {R"({"clientInfo":{"name":"My Agent 2"}})", "mcp-my-agent-2", "My Agent 2"},
      {R"json({"clientInfo":{"name":"Example Editor (Preview)"}})json",
       "mcp-example-editor-preview", "Example Editor (Preview)"},
      {R"({"clientInfo":{"name":"  ***  "}})", "mcp", "***"},
      {R"({"clientInfo":{"name":"--A_b--"}})", "mcp-a-b", "--A_b--"},
      {R"({"clientInfo":{"name":"\u65e5\u672c\u8a9e"}})", "mcp", "\u65e5\u672c\u8a9e"},
      // Non-ASCII letters separate like punctuation, however many bytes they take.
      {R"({"clientInfo":{"name":"\u00c0b\u00e9\u00e9c"}})", "mcp-b-c", "\u00c0b\u00e9\u00e9c"},
      // Full lower case: the Kelvin sign becomes k; capital I with dot becomes i and a mark.
      {R"({"clientInfo":{"name":"\u212aavo \u0130x"}})", "mcp-kavo-i-x", "\u212aavo \u0130x"},
      // Unicode white space is trimmed from the name, not only ASCII.
      {R"({"clientInfo":{"name":"\u3000Agent\u00a0"}})", "mcp-agent", "Agent"},
      {R"({"clientInfo":{"name":"x","title":"  "}})", "mcp-x", "x"},
      {R"({"clientInfo":{"name":"zed","title":" Zed Editor "}})", "mcp-zed", "Zed Editor"},
      {R"({"clientInfo":{"name":"zed","title":7}})", "mcp-zed", "zed"},
      {R"({"clientInfo":{"title":"Only A Title"}})", "mcp", "Only A Title"},
      // The id is cut at 32 characters, and a hyphen left at the cut goes.
      {R"({"clientInfo":{"name":")" + x40 + R"("}})", "mcp-" + std::string(28, 'x'), x40},
      {R"({"clientInfo":{"name":"abcdefghijklmnopqrstuvwxyz0 abc"}})",
       "mcp-abcdefghijklmnopqrstuvwxyz0", "abcdefghijklmnopqrstuvwxyz0 abc"},
      // The name is cut at 40 scalar values and not trimmed again.
      {R"({"clientInfo":{"name":")" + repeat("\u00e9", 41) + R"("}})", "mcp", repeat("\u00e9", 40)},
      {R"({"clientInfo":{"name":"n","title":")" + std::string(39, 'a') + R"( b"}})", "mcp-n",
       std::string(39, 'a') + " "},
  };
  for (const auto& c : cases) {
    auto params = json::parse(c.params);
    ASSERT_TRUE(params.ok()) << c.params;
    const json::Value* client_info = params->find("clientInfo");
    Source source = mcp::source_from_initialize(client_info ? *client_info : json::Value());
    EXPECT_EQ(source.id, c.id) << c.params;
    EXPECT_EQ(source.name, c.name) << c.params;
  }
}

// Runs kavo mcp as an agent host would, against a scripted app.
class McpServer : public ::testing::Test {
 protected:
  testing::RunResult serve(const std::string& input) {
    testing::RunOptions options;
    options.input = input;
    return testing::run_kavo({"mcp", "--config", settings_}, options);
  }

  testing::ScriptedApp app_;
  testing::TempDir dir_;
  std::string settings_ = app_.write_settings(dir_.path());
};

std::string initialize_answer(const std::string& id, const std::string& version) {
  return R"({"id":)" + id +
         R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
         testing::expected_instructions() + R"(","protocolVersion":")" + version +
         R"(","serverInfo":{"name":"kavo","title":"Kavo","version":")" KAVO_VERSION R"("}}})";
}

TEST_F(McpServer, AnswersEachLineExactly) {
  ASSERT_EQ(text::count_scalars(testing::expected_instructions()), 620u);
  const std::string nested_127 = repeat("[", 126) + repeat("]", 126);
  const std::string nested_128 = repeat("[", 127) + repeat("]", 127);
  const std::string kNoName = R"("tools/call needs a tool name")";
  const struct {
    std::string input;
    std::vector<std::string> output;
  } cases[] = {
      {ping("1") + "\n", {pong("1")}},
      {R"({"id":1,"method":"ping"})"
       "\n",
       {pong("1")}},
      {ping("1") + "\r\n", {pong("1")}},
      {ping("1"), {pong("1")}},
      // Every kind of id is echoed in the compact form.
      {ping(R"("a\"b")") + "\n", {pong(R"("a\"b")")}},
      {ping(R"({"z":[1,null],"a":"\u00e9"})") + "\n", {pong("{\"a\":\"\u00e9\",\"z\":[1,null]}")}},
      {ping("[1,\"x\"]") + "\n", {pong("[1,\"x\"]")}},
      {ping("0") + "\n" + ping("false") + "\n", {pong("0"), pong("false")}},
      {ping("1.50") + "\n" + ping("-3") + "\n" + ping("1e2") + "\n",
       {pong("1.5"), pong("-3"), pong("100.0")}},
      // Blank lines, notifications, batches and bare values get no answer.
      {"\n \t \n\r\n" + ping("1") + "\n", {pong("1")}},
      // Any Unicode white space may surround the value (here U+00A0, U+3000 and U+2028); inside
      // the value only JSON's own white space counts.
      {"\xC2\xA0" + ping("1") + "\xE3\x80\x80 \xE2\x80\xA8\n" +
           R"({"id":2,)"
           "\xC2\xA0"
           R"("method":"ping"})"
           "\n\xE3\x80\x80x\n",
       {pong("1"), error_line(-32700, R"("Parse error")", "null"),
        error_line(-32700, R"("Parse error")", "null")}},
      {R"({"method":"ping"})"
       "\n"
       R"({"id":null,"method":"ping"})"
       "\n"
       R"({"method":"notifications/initialized"})"
       "\n"
       R"([{"id":1,"method":"ping"}])"
       "\n"
       R"("ping")"
       "\n5\n" +
           ping("2") + "\n",
       {pong("2")}},
      {"not json\n{\"id\":1,\n" + ping("1") + " x\n",
       {error_line(-32700, R"("Parse error")", "null"),
        error_line(-32700, R"("Parse error")", "null"),
        error_line(-32700, R"("Parse error")", "null")}},
      {R"({"id":1,"method":"ping","params":)" + nested_127 + "}\n" +
           R"({"id":2,"method":"ping","params":)" + nested_128 + "}\n",
       {pong("1"), error_line(-32700, R"("Parse error")", "null")}},
      // Members are read in full whether they matter or not; a later duplicate wins.
      {R"({"\u0069d":7,"method":"ping","jsonrpc":{"x":[true]}})"
       "\n"
       R"({"id":1,"method":"exit","id":8,"method":"ping"})"
       "\n"
       R"({"id":1,"method":"ping","jsonrpc":"\ud800"})"
       "\n"
       R"({"id":1,"method":"ping","other":01})"
       "\n",
       {pong("7"), pong("8"), error_line(-32700, R"("Parse error")", "null"),
        error_line(-32700, R"("Parse error")", "null")}},
      {R"({"id":2})"
       "\n"
       R"({"id":3,"method":5})"
       "\n",
       {error_line(-32600, R"("Invalid request")", "2"),
        error_line(-32600, R"("Invalid request")", "3")}},
      {R"({"id":4,"method":"resources/list"})"
       "\n"
       R"({"id":5,"method":"PING"})"
       "\n"
       R"({"id":6,"method":"a\"b"})"
       "\n",
       {error_line(-32601, R"("Method not found: resources/list")", "4"),
        error_line(-32601, R"("Method not found: PING")", "5"),
        error_line(-32601, R"("Method not found: a\"b")", "6")}},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
       "\n"
       R"({"id":2,"method":"initialize","params":{"protocolVersion":20250618}})"
       "\n"
       R"({"id":3,"method":"initialize"})"
       "\n",
       {initialize_answer("1", "1999-01-01"), initialize_answer("2", "2025-06-18"),
        initialize_answer("3", "2025-06-18")}},
      // The app lists no plugin tools, so the list is the built-in one.
      {R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"
       "\n",
       {R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + builtin_tool_list_text() + "]}}"}},
      {R"({"id":1,"method":"tools/call"})"
       "\n"
       R"({"id":2,"method":"tools/call","params":[{"name":"notify"}]})"
       "\n"
       R"({"id":3,"method":"tools/call","params":{"name":5}})"
       "\n"
       R"({"id":4,"method":"tools/call","params":{"arguments":{}}})"
       "\n",
       {error_line(-32602, kNoName, "1"), error_line(-32602, kNoName, "2"),
        error_line(-32602, kNoName, "3"), error_line(-32602, kNoName, "4")}},
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","arguments":["t"]}})"
       "\n"
       R"({"id":2,"method":"tools/call","params":{"name":"notify","arguments":"t"}})"
       "\n",
       {error_line(-32602, R"("arguments must be an object")", "1"),
        error_line(-32602, R"("arguments must be an object")", "2")}},
      // Refusals of the tool itself come back as errors too, from the worker.
      {R"({"id":1,"method":"tools/call","params":{"name":"notify","arguments":null}})"
       "\n",
       {error_line(-32602, R"("title must be a non-empty string")", "1")}},
      {R"({"id":"c","method":"tools/call","params":{"name":"Notify"}})"
       "\n",
       {error_line(-32602, R"("Unknown tool: Notify")", R"("c")")}},
  };
  for (const auto& c : cases) {
    testing::RunResult run = serve(c.input);
    EXPECT_EQ(lines_of(run.out), c.output) << c.input;
    EXPECT_EQ(run.err, "") << c.input;
    EXPECT_EQ(run.status, 0) << c.input;
  }
  EXPECT_EQ(app_.requests().size(), 1u);  // only the plugin list was asked for
}

TEST_F(McpServer, ReadsLinesOfAnyLengthAcrossTheBuffer) {
  // Lines that straddle the 8 KiB buffer, and one far longer than it.
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 700; ++i) {
    input += ping(std::to_string(i)) + (i % 2 == 0 ? "\n" : "\r\n");
    expected.push_back(pong(std::to_string(i)));
  }
  const std::string long_id = "\"" + repeat("\u00e9x", 20000) + "\"";
  input += ping(long_id) + "\n" + ping("\"last\"");
  expected.push_back(pong(long_id));
  expected.push_back(pong("\"last\""));
  testing::RunResult run = serve(input);
  EXPECT_EQ(lines_of(run.out), expected);
  EXPECT_EQ(run.status, 0);
}

TEST_F(McpServer, StopsAtALineThatIsNotUtf8) {
  testing::RunResult run = serve(ping("1") + "\n" + ping("\"\xff\"") + "\n" + ping("3") + "\n");
  EXPECT_EQ(lines_of(run.out), std::vector<std::string>{pong("1")});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(McpServer, WrapsToolResultsAndFailures) {
  const struct {
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {200, R"({"ok":true,"data":{"shown":true}})", tool_text("7", "Shown on the Kavo island.")},
      {403, R"({"ok":false,"error":"No \"messages\"."})",
       tool_text(
           "7",
           R"(Kavo refused: No \"messages\". Turn on \"Allow messages\" in Kavo > Settings > Local API.)",
           true)},
  };
  for (const auto& c : cases) {
    app_.push(testing::http_reply(c.status, c.body));
    testing::RunResult run = serve(notify_call("7", "t") + "\n");
    EXPECT_EQ(lines_of(run.out), std::vector<std::string>{c.line});
    EXPECT_EQ(run.status, 0);
  }
}

// A call runs on a worker thread with a stack of its own: the deepest arguments the reader takes
// are written into the request, and the deepest answer is read, on that stack.
TEST_F(McpServer, CarriesTheDeepestValuesThroughACall) {
  // The line's object, params and arguments take three of the 127 levels.
  const std::string deep_args = repeat("[", 124) + repeat("]", 124);
  // The answer's object and data take two.
  const std::string deep_data = repeat("[", 125) + repeat("]", 125);
  app_.push(
      testing::http_reply(200, R"({"ok":true,"data":{"text":"deep","x":)" + deep_data + "}}"));
  testing::RunResult run =
      serve(R"({"id":9,"method":"tools/call","params":{"name":"x__y","arguments":{"a":)" +
            deep_args + "}}}\n");
  EXPECT_EQ(lines_of(run.out), std::vector<std::string>{tool_text("9", "deep")});
  ASSERT_EQ(app_.requests().size(), 1u);
  const std::string request = app_.requests()[0];
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            R"({"arguments":{"a":)" + deep_args + R"(},"name":"x__y"})");
}

TEST_F(McpServer, ListsPluginToolsAfterTheBuiltInOnes) {
  app_.push(testing::http_reply(
      200,
      R"({"ok":true,"data":{"tools":[{"name":"notes__search","title":"Search notes","id":1},{"name":"plain"}]}})"));
  testing::RunResult run = serve(R"({"id":1,"method":"tools/list"})"
                                 "\n");
  EXPECT_EQ(lines_of(run.out),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" +
                                     builtin_tool_list_text() +
                                     R"(,{"name":"notes__search","title":"Search notes"}]}})"});
  ASSERT_EQ(app_.requests().size(), 1u);
  EXPECT_EQ(app_.requests()[0].substr(0, app_.requests()[0].find("\r\n")),
            "GET /v1/mcp/tools HTTP/1.1");
}

TEST_F(McpServer, EachCallCarriesTheSourceOfItsTime) {
  // A notification changes nothing; each initialize with an id replaces the source, and a call
  // keeps the source it started with.
  const std::string input =
      notify_call("1", "before") + "\n" +
      R"({"method":"initialize","params":{"clientInfo":{"name":"Ignored"}}})"
      "\n" +
      notify_call("2", "still") + "\n" +
      R"({"id":"i1","method":"initialize","params":{"clientInfo":{"name":"My Agent 2"}}})"
      "\n" +
      notify_call("3", "after") + "\n" +
      R"({"id":"i2","method":"initialize","params":{"clientInfo":{"name":"zed","title":"Zed Editor"}}})"
      "\n" +
      notify_call("4", "again") + "\n";
  testing::RunResult run = serve(input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lines_of(run.out).size(), 6u);

  std::map<std::string, std::string> bodies;  // by title; the calls reach the app in any order
  for (std::size_t i = 0; i < app_.requests().size(); ++i) {
    auto body = json::parse(app_.body(i));
    ASSERT_TRUE(body.ok());
    bodies[*body->find_string("title")] = app_.body(i);
  }
  EXPECT_EQ(bodies,
            (std::map<std::string, std::string>{
                {"before", R"({"name":"MCP","source":"mcp","title":"before"})"},
                {"still", R"({"name":"MCP","source":"mcp","title":"still"})"},
                {"after", R"({"name":"My Agent 2","source":"mcp-my-agent-2","title":"after"})"},
                {"again", R"({"name":"Zed Editor","source":"mcp-zed","title":"again"})"},
            }));
}

TEST_F(McpServer, AnswersAPingWhileASlowCallWaits) {
  app_.push(testing::http_reply(200, R"({"ok":true,"data":{"shown":true}})", milliseconds(1500)));
  testing::RunResult run = serve(notify_call("1", "slow") + "\n" + ping("2") + "\n");
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{pong("2"), tool_text("1", "Shown on the Kavo island.")}));
  EXPECT_EQ(run.status, 0);
}

std::string cancel(const std::string& params) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" + params + "}";
}

// Many slow calls at once, each with its own token but one: every call that asked is told once,
// at about 5 s, in a whole line of its own before its answer; the call without a token and the
// one the host cancelled are told nothing.
TEST_F(McpServer, TellsTheHostHowLongEachCallHasWaited) {
  constexpr int kCalls = 32;
  for (int i = 0; i < kCalls; ++i) {
    app_.push(testing::http_reply(200, R"({"ok":true,"data":{"shown":true}})", milliseconds(6500)));
  }
  auto token_of = [](int id) {
    return id % 2 == 0 ? "\"t-" + std::to_string(id) + "\"" : std::to_string(id);
  };
  std::string input;
  for (int id = 1; id <= kCalls; ++id) {
    std::string call = notify_call(std::to_string(id), "slow");
    if (id != 31) {
      call.insert(call.size() - 2, R"(,"_meta":{"progressToken":)" + token_of(id) + "}");
    }
    input += call + "\n";
  }
  input += cancel(R"({"requestId":32})") + "\n";
  testing::RunResult run = serve(input);
  const std::vector<std::string> lines = lines_of(run.out);
  std::map<std::string, std::size_t> told;      // token -> line index
  std::map<std::string, std::size_t> answered;  // id -> line index
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Result<json::Value> line = json::parse(lines[i]);
    ASSERT_TRUE(line.ok() && line->is_object()) << lines[i];
    if (const json::Value* id = line->find("id")) {
      answered[json::write_compact(*id)] = i;
      continue;
    }
    const json::Value* params = line->find("params");
    ASSERT_NE(params, nullptr) << lines[i];
    const std::string token = json::write_compact(*params->find("progressToken"));
    EXPECT_EQ(lines[i], R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                        R"({"message":"Waiting for Kavo (5 s).","progress":5,"progressToken":)" +
                            token + "}}");
    EXPECT_TRUE(told.emplace(token, i).second) << "told twice: " << token;
  }
  EXPECT_EQ(answered.size(), std::size_t{kCalls - 1});
  EXPECT_EQ(told.size(), std::size_t{kCalls - 2});
  for (int id = 1; id <= 30; ++id) {
    ASSERT_TRUE(told.count(token_of(id))) << id;
    EXPECT_LT(told[token_of(id)], answered[std::to_string(id)]) << id;
  }
  EXPECT_FALSE(answered.count("32"));
  EXPECT_EQ(run.status, 0) << run.err;
}

// A host that cancels a running call has forgotten its id: the call runs to its end (the app
// still gets it) but its answer is not written. Only a running call named by exactly its id is
// cancelled; anything else about a cancel changes nothing.
TEST_F(McpServer, DropsTheAnswerOfARunningCallOnlyWhenItIsCancelled) {
  for (int i = 0; i < 3; ++i) {
    app_.push(testing::http_reply(200, R"({"ok":true,"data":{"shown":true}})", milliseconds(800)));
  }
  const std::string input =
      notify_call("1", "a") + "\n" + notify_call(R"("1")", "b") + "\n" + notify_call("2", "c") +
      "\n" + cancel(R"({"requestId":1,"reason":"timed out"})") + "\n" +
      cancel(R"({"requestId":7})") + "\n" + cancel(R"({"requestId":"2"})") + "\n" +
      cancel(R"({"requestId":[2]})") + "\n" + cancel(R"({"requestId":2.0})") + "\n" +
      cancel("[2]") + "\n" + cancel("null") + "\n" +
      R"({"method":"notifications/cancelled","requestId":2})"
      "\n"
      // With an id it is a request of an unknown method, not a cancel.
      R"({"id":9,"method":"notifications/cancelled","params":{"requestId":2}})"
      "\n" +
      ping("3") + "\n";
  testing::RunResult run = serve(input);
  std::vector<std::string> lines = lines_of(run.out);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {
      pong("3"),
      error_line(-32601, R"("Method not found: notifications/cancelled")", "9"),
      tool_text(R"("1")", "Shown on the Kavo island."),
      tool_text("2", "Shown on the Kavo island."),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(app_.requests().size(), 3u);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// A cancel that comes after the answer is too late to matter, and is not remembered against a
// later call that happens to use the same id.
TEST_F(McpServer, ACancelAfterTheAnswerChangesNothing) {
  testing::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  testing::KavoSession session({"mcp", "--config", settings_}, options);
  const std::string shown = tool_text("1", "Shown on the Kavo island.");
  for (const char* title : {"first", "again"}) {
    app_.push(testing::http_reply(200, R"({"ok":true,"data":{"shown":true}})"));
    ASSERT_TRUE(session.send(notify_call("1", title) + "\n"));
    EXPECT_EQ(session.next_line(), shown) << title;
    ASSERT_TRUE(session.send(cancel(R"({"requestId":1})") + "\n"));
  }
  ASSERT_TRUE(session.send(ping("2") + "\n"));
  EXPECT_EQ(session.next_line(), pong("2"));
  testing::RunResult end = session.finish();
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(app_.requests().size(), 2u);
}

// A host that cuts every call short and then calls again with the same arguments, as a model
// that retries does, against a person who answers a while after the question first appears.
class CutCalls : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds answer_after, std::map<std::string, std::string> env = {}) {
    testing::StandinOptions standin;
    standin.ask_after = answer_after;
    app_ = std::make_unique<testing::StandinApp>(dir_.path(), standin);
    testing::RunOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(90);
    kavo_ = std::make_unique<testing::KavoSession>(
        std::vector<std::string>{"mcp", "--config", app_->settings_path()}, options);
  }
  bool ask(const std::string& id) {
    return kavo_->send(R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"method":"tools/call","params":{"name":"ask_user","arguments":)"
                       R"({"question":"Deploy to production?","timeoutSeconds":120}}})"
                       "\n");
  }
  bool cut(const std::string& id) {
    return kavo_->send(cancel(R"({"requestId":)" + id +
                              R"(,"reason":"McpError: MCP error -32001: Request timed out"})") +
                       "\n");
  }

  // Closes the input: nothing more is written, nothing on standard error, status 0.
  void expect_clean_end() {
    testing::RunResult end = kavo_->finish();
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.status, 0);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::StandinApp> app_;
  std::unique_ptr<testing::KavoSession> kavo_;
};

TEST_F(CutCalls, OneQuestionReachesTheAppAndItsAnswerTheRequestThatWaitsThen) {
  // Each cut comes right after its call, long before the answer (5 s on).
  start(milliseconds(5000));
  ASSERT_TRUE(ask("1") && cut("1") && ask("2") && cut("2") && ask("3"));
  EXPECT_EQ(kavo_->next_line(), tool_text("3", "The user answered yes."));
  expect_clean_end();
  EXPECT_EQ(app_->questions_asked(), 1u);
}

TEST_F(CutCalls, WithAMostPerCallEachRequestIsHandedBackUntilTheAnswer) {
  // The hand-back comes at 10 s, the answer 15 s after the question.
  start(milliseconds(15000), {{mcp::kMaxCallSecondsVariable, "10"}});
  ASSERT_TRUE(ask("1"));
  std::optional<std::string> handed_back = kavo_->next_line();
  ASSERT_TRUE(handed_back);
  const std::string prefix =
      "Nothing has been answered or pressed yet: still waiting for the answer on the Kavo island (";
  EXPECT_EQ(
      handed_back->rfind(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + prefix, 0),
      0u)
      << *handed_back;
  EXPECT_NE(handed_back->find(" of at most 2 min 15 s). The call goes on: call ask_user again "
                              "with exactly the same arguments to keep waiting for it."),
            std::string::npos)
      << *handed_back;
  ASSERT_TRUE(ask("2"));
  EXPECT_EQ(kavo_->next_line(), tool_text("2", "The user answered yes."));
  expect_clean_end();
  EXPECT_EQ(app_->questions_asked(), 1u);
}

// Cuts that race the answers: a cut may come before or after its call's answer, and the second
// call then takes the first over or asks again. Whichever way each goes, every id gets at most
// one line, every second call its answer, and no call asks more than once.
TEST_F(CutCalls, RacingTheAnswersNoIdIsAnsweredTwiceAndNoneIsLost) {
  constexpr int kCalls = 40;
  start(milliseconds(30));
  auto ask_about = [&](int id, int topic) {
    return kavo_->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"ask_user","arguments":)"
                       R"({"question":"Topic )" +
                       std::to_string(topic) + R"(?"}}})" + "\n");
  };
  for (int topic = 0; topic < kCalls; ++topic) {
    ASSERT_TRUE(ask_about(topic, topic) && cut(std::to_string(topic)));
    ASSERT_TRUE(ask_about(1000 + topic, topic));
  }
  std::map<std::string, int> lines_per_id;
  int second_answers = 0;
  while (second_answers < kCalls) {
    std::optional<std::string> line = kavo_->next_line();
    ASSERT_TRUE(line) << second_answers << " answers came";
    Result<json::Value> message = json::parse(*line);
    ASSERT_TRUE(message.ok()) << *line;
    const json::Value* id = message->find("id");
    ASSERT_NE(id, nullptr) << *line;
    const std::string key = json::write_compact(*id);
    ++lines_per_id[key];
    if (id->is_uint() && id->as_uint() >= 1000) {
      EXPECT_EQ(*line, tool_text(key, "The user answered yes."));
      ++second_answers;
    }
  }
  testing::RunResult end = kavo_->finish();
  for (const std::string& line : lines_of(end.out)) {
    Result<json::Value> message = json::parse(line);
    ASSERT_TRUE(message.ok() && message->find("id") != nullptr) << line;
    ++lines_per_id[json::write_compact(*message->find("id"))];
  }
  std::size_t first_calls_answered = 0;
  for (const auto& [id, count] : lines_per_id) {
    EXPECT_EQ(count, 1) << id;
    if (id.size() < 4) ++first_calls_answered;
  }
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.status, 0);
  // A first call answered before its cut leaves nothing to take over: its second call asks.
  EXPECT_EQ(app_->questions_asked(), kCalls + first_calls_answered);
}

// Once the input ends, a call nobody can collect any more is not waited for: the question below
// would hold kavo for ten minutes, past the session's time.
TEST_F(CutCalls, TheEndOfInputDoesNotWaitForThem) {
  start(std::chrono::minutes(10));
  ASSERT_TRUE(ask("1") && cut("1") && kavo_->send(ping("2") + "\n"));
  EXPECT_EQ(kavo_->next_line(), pong("2"));
  expect_clean_end();
}

TEST(MaxCallSecondsVariable, ABadValueStopsKavoMcpAtStart) {
  for (const char* value : {"", "9", "601", "+50", " 50", "50s"}) {
    SCOPED_TRACE(value);
    testing::RunOptions options;
    options.env = {{mcp::kMaxCallSecondsVariable, value}};
    options.input = ping("1") + "\n";
    testing::RunResult run = testing::run_kavo({"mcp"}, options);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "kavo: KAVO_MAX_CALL_SECONDS must be a whole number of seconds from 10 to 600\n");
  }
}

TEST_F(McpServer, WritesEveryAnswerAfterTheInputEnds) {
  // The input ends at once while all the calls are still waiting for the app; every answer is
  // still written whole, one line each.
  constexpr int kCalls = 40;
  std::string input;
  std::vector<std::string> expected;
  for (int i = 1; i <= kCalls; ++i) {
    app_.push(testing::http_reply(200, R"({"ok":true,"data":{"shown":true}})", milliseconds(200)));
    input += notify_call(std::to_string(i), "t") + "\n";
    expected.push_back(tool_text(std::to_string(i), "Shown on the Kavo island."));
  }
  testing::RunResult run = serve(input);
  std::vector<std::string> lines = lines_of(run.out);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(McpServer, GoesOnWhenTheHostClosesItsOutput) {
  // The reader takes one byte and goes away; far more than a pipe holds is answered after that,
  // so writes fail. The server must neither die nor hang, and still ends with status 0.
  std::string input = R"({"id":0,"method":"initialize"})"
                      "\n" +
                      notify_call("c", "t") + "\n";
  for (int i = 1; i <= 5000; ++i) input += ping(std::to_string(i)) + "\n";
  testing::RunOptions options;
  options.input = input;
  options.binary = "/bin/sh";
  options.env = {{"PATH", "/usr/bin:/bin"}};
  testing::RunResult run = testing::run_kavo(
      {"-c", R"({ "$0" mcp --config "$1"; echo "status $?" >&2; } | head -c 1 >/dev/null)",
       testing::kavo_binary(), settings_},
      options);
  EXPECT_EQ(run.err, "status 0\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(McpServer, RequestsTooLargeForMemoryGetAnErrorAndTheServerGoesOn) {
  if (testing::kAddressSpaceLimitIgnored) GTEST_SKIP() << testing::kAddressSpaceLimitIgnored;
  // Ten million zeros: 20 MB of text, far more than the limit below as values.
  const std::string zeros = "[" + repeat("0,", 10'000'000) + "0]";
  const std::string call = R"({"jsonrpc":"2.0","method":"tools/call",)";
  const std::string input =
      // Not an object, so dropped unanswered; it is only checked, never built.
      zeros + "\n" +
      // The id before or after the members that do not fit.
      call + R"("id":1,"params":{"name":"notify","arguments":{"title":)" + zeros + "}}}\n" + call +
      R"("params":{"arguments":)" + zeros + R"(},"id":"two"})" + "\n" +
      // Params that are not an object are only checked: the call is refused for what it lacks.
      call + R"("params":)" + zeros + R"(,"id":"three"})" + "\n" +
      // A notification gets no answer, and a line that is not JSON gets the parse error.
      call + R"("params":)" + zeros + "}\n" + call + R"("id":3,"params":)" + zeros + ",}\n" +
      ping("4") + "\n";
  testing::RunOptions options;
  options.input = input;
  options.address_space_limit = std::size_t{150} * 1000 * 1000;
  testing::RunResult result = testing::run_kavo({"mcp", "--config", settings_}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string no_memory = R"("kavo ran out of memory")";
  EXPECT_EQ(lines_of(result.out),
            (std::vector<std::string>{
                error_line(-32603, no_memory, "1"), error_line(-32603, no_memory, R"("two")"),
                error_line(-32602, R"("tools/call needs a tool name")", R"("three")"),
                error_line(-32700, R"("Parse error")", "null"), pong("4")}));
}

// A call whose reply does not fit in memory still gets its one answer, the error prepared before
// it started, and the server goes on. The server runs in this process, so that allocations can
// be made to fail.
TEST_F(McpServer, ACallThatRunsOutOfMemoryIsStillAnswered) {
  app_.push(testing::http_reply(
      200, R"({"ok":true,"data":{"text":")" + std::string(std::size_t{2} << 20, 'a') + "\"}}"));
  const std::string input_path = dir_.path() + "/input";
  const std::string output_path = dir_.path() + "/output";
  {
    std::ofstream(input_path) << R"({"id":1,"method":"tools/call","params":{"name":"x__y"}})"
                              << "\n"
                              << ping("2") << "\n";
  }
  platform::UniqueFd in(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd out(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(in.valid() && out.valid());
  int status = -1;
  {
    testing::AllocationLimit limit(std::size_t{1} << 20);
    status = mcp::serve_mcp(in.get(), out.get(), api_call_for(settings_));
  }
  EXPECT_EQ(status, 0);
  std::ifstream written(output_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(written, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {pong("2"),
                                       error_line(-32603, "\"kavo ran out of memory\"", "1")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(app_.requests().size(), 1u);
}

TEST_F(McpServer, ALineTooLongForMemoryGetsTheParseErrorAndTheServerGoesOn) {
  if (testing::kAddressSpaceLimitIgnored) GTEST_SKIP() << testing::kAddressSpaceLimitIgnored;
  testing::RunOptions options;
  options.input = "\"" + std::string(60'000'000, 'x') + "\"\n" + ping("1") + "\n";
  options.address_space_limit = std::size_t{40} * 1000 * 1000;
  testing::RunResult result = testing::run_kavo({"mcp", "--config", settings_}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(lines_of(result.out),
            (std::vector<std::string>{error_line(-32700, R"("Parse error")", "null"), pong("1")}));
}

}  // namespace
}  // namespace kavo
