/*
 * Tests the plugin tool layer: which names count as plugin tools, how the tool list is fetched and
 * filtered, and how a tool call is sent and its answer turned into a result. Each behaviour is
 * checked against FakeApi, which records the request kavo would send and returns a preset answer.
 * Where the wire form matters it is also checked against a ScriptedApp, which serves queued HTTP
 * replies over a real socket, so the raw request line and body can be compared. When listing fails
 * in any of the ways tried here, the result is an empty list rather than an error.
 */
#include "plugin_tools.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_api.h"
#include "fake_app.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "run_kavo.h"

namespace kavo {

namespace {

using testing::FakeApi;
using testing::parse_args;
using testing::SentRequest;

using std::chrono::seconds;

// A name is a plugin tool name when it contains "__" anywhere, including at either end or as the
// whole name; single underscores, even several separated by other characters as in "a-_-b" or
// "_a_", are not enough.
TEST(PluginToolName, IsAnyNameWithTwoUnderscoresInARow) {
  for (const char* name : {"notes__search", "__", "a__", "__b", "x___y", "a__b__c"}) {
    EXPECT_TRUE(is_plugin_tool_name(name)) << name;
  }
  for (const char* name : {"", "_", "a_b", "a-_-b", "_a_", "change_clipboard", "ask_user"}) {
    EXPECT_FALSE(is_plugin_tool_name(name)) << name;
  }
}

// Listing sends one bodiless GET that needs no permission, with an 8 second read time-out, against
// the 135 seconds a tool call gets below.
TEST(ListPluginTools, AsksOnceWithAShortReadTimeOut) {
  FakeApi api;
  list_plugin_tools(api.call());
  ASSERT_EQ(api.sent.size(), 1u);
  EXPECT_EQ(api.sent[0].method, "GET");
  EXPECT_EQ(api.sent[0].path, "/v1/mcp/tools");
  EXPECT_FALSE(api.sent[0].body.has_value());
  EXPECT_EQ(api.sent[0].permission, Permission::None);
  EXPECT_EQ(api.sent[0].read_timeout, seconds(8));
}

// Entries survive only if they are objects whose "name" is a string containing "__"; other items
// in the array are dropped without error. Kept entries keep their order and their duplicates, and
// only annotations, description, inputSchema, name and title are copied, whatever their types, so
// "id", "version" and "z" vanish. The written form shows members in key order, as the x___y entry
// shows.
TEST(ListPluginTools, KeepsUsableEntriesInOrderWithTheirFiveMembersUnchanged) {
  testing::TempDir dir;
  testing::ScriptedApp app;
  app.push(testing::http_reply(200, R"({"ok":true,"data":{"other":1,"tools":[
    {"name":"notes__search","title":"Search notes","id":"n-1","version":3},
    {"name":"search","title":"No plugin prefix"},
    {"title":"No name"},
    {"name":5},
    {"name":null},
    "notes__string",
    ["notes__array"],
    null,
    {"annotations":{"readOnlyHint":true},"description":"d","inputSchema":{"type":"object"},"name":"a__","title":"T","z":0},
    {"name":"x___y","title":null,"inputSchema":"not a schema","description":7,"annotations":[1]},
    {"name":"notes__search"}
  ]}})"));

  // api_call_for reads the settings file the app wrote into dir, so this call goes over a real
  // connection.
  const json::Array tools = list_plugin_tools(api_call_for(app.write_settings(dir.path())));

  EXPECT_EQ(
      json::write_compact(tools),
      R"([{"name":"notes__search","title":"Search notes"},)"
      R"({"annotations":{"readOnlyHint":true},"description":"d","inputSchema":{"type":"object"},"name":"a__","title":"T"},)"
      R"({"annotations":[1],"description":7,"inputSchema":"not a schema","name":"x___y","title":null},)"
      R"({"name":"notes__search"}])");
  const auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind from position 0 is a starts-with check on the raw request text.
  EXPECT_EQ(requests[0].rfind("GET /v1/mcp/tools HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(app.body(0), "");
}

// Each value stands for the answer's data; tools come only from an object whose "tools" member is
// an array, and the member name must match with its case, so "Tools" gives nothing.
TEST(ListPluginTools, GivesNoToolsForAnswersWithoutAToolsArray) {
  for (const char* data : {R"(null)", R"([])", R"("tools")", R"({})", R"({"tools":null})",
                           R"({"tools":{"name":"a__b"}})", R"({"tools":"a__b"})",
                           R"({"Tools":[{"name":"a__b"}]})", R"({"tools":[]})"}) {
    FakeApi api;
    api.answer = *json::parse(data);
    EXPECT_TRUE(list_plugin_tools(api.call()).empty()) << data;
  }
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  // Binding to port 0 lets the system pick a free port, and getsockname reads which one was
  // picked; since listen is never called, a connect to it is refused at once. If any step fails,
  // port_ stays 0 and the test is marked failed but goes on.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  // The socket stays open until the destructor, so the port stays bound for the whole test.
  int fd_;
  std::uint16_t port_ = 0;
};

// Covers a refused connection with both forms of settings file, a settings file that does not
// exist, an HTTP error status, ok:false inside a 200 reply, and a body that is not JSON; each must
// give an empty list.
TEST(ListPluginTools, GivesNoToolsWhenTheAppCannotBeAskedOrRefuses) {
  testing::TempDir dir;
  {
    ClosedPort closed;
    EXPECT_TRUE(list_plugin_tools(
                    api_call_for(testing::write_settings_file(dir.path(), closed.port(), "t")))
                    .empty());
    EXPECT_TRUE(list_plugin_tools(api_call_for(testing::write_settings_file(
                                      dir.path(), closed.port(), "t", false)))
                    .empty());
  }
  EXPECT_TRUE(
      list_plugin_tools(api_call_for((std::filesystem::path(dir.path()) / "missing.json").string()))
          .empty());

  testing::ScriptedApp app;
  const std::string settings = app.write_settings(dir.path());
  app.push(testing::http_reply(503, R"({"ok":false,"error":"Plugins are off."})"));
  app.push(testing::http_reply(200, R"({"ok":false,"data":{"tools":[{"name":"a__b"}]}})"));
  app.push(testing::http_reply(200, "not json"));
  // One list call per queued reply, taken in push order; the request count confirms that each
  // reply was actually fetched.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list_plugin_tools(api_call_for(settings)).empty()) << i;
  EXPECT_EQ(app.requests().size(), 3u);
}

TEST(CallPluginTool, SendsTheNameAndArgumentsWithALongReadTimeOut) {
  const struct {
    std::string name;
    std::string args;
    std::string body;
  } cases[] = {
      {"notes__search", "{}", R"({"arguments":{},"name":"notes__search"})"},
      {"x___y", R"({"q":"caf\u00e9","n":[1,2.5,null],"nested":{"z":true,"a":"\""}})",
       R"({"arguments":{"n":[1,2.5,null],"nested":{"a":"\"","z":true},"q":"caf)"
       "\u00e9"
       R"("},"name":"x___y"})"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    call_plugin_tool(api.call(), c.name, parse_args(c.args));
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].method, "POST");
    EXPECT_EQ(api.sent[0].path, "/v1/mcp/tools/call");
    ASSERT_TRUE(api.sent[0].body.has_value());
    EXPECT_EQ(*api.sent[0].body, c.body);
    EXPECT_EQ(api.sent[0].permission, Permission::None);
    EXPECT_EQ(api.sent[0].read_timeout, seconds(135));
  }

  testing::TempDir dir;
  testing::ScriptedApp app;
  app.push(testing::http_reply(200, R"({"ok":true,"data":{"text":"3 notes found"}})"));
  // Default-constructed arguments go out as an empty object, the same body as parsing "{}".
  EXPECT_EQ(call_plugin_tool(api_call_for(app.write_settings(dir.path())), "notes__search", {}),
            ToolResult::success("3 notes found"));
  const auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /v1/mcp/tools/call HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(app.body(0), R"({"arguments":{},"name":"notes__search"})");
}

// The result is the "text" member, even an empty one, only when the data is an object and that
// member is a string; every other shape here gives the success text "Done.".
TEST(CallPluginTool, ReturnsTheAnswerTextOrDone) {
  const struct {
    std::string data;
    std::string text;
  } cases[] = {
      {R"({"text":"Found it.","extra":1})", "Found it."},
      {R"({"text":""})", ""},
      {R"({"text":5})", "Done."},
      {R"({"text":null})", "Done."},
      {R"({"text":["a"]})", "Done."},
      {R"({})", "Done."},
      {R"(null)", "Done."},
      {R"("text")", "Done."},
      {R"([{"text":"a"}])", "Done."},
  };
  for (const auto& c : cases) {
    FakeApi api;
    api.answer = *json::parse(c.data);
    EXPECT_EQ(call_plugin_tool(api.call(), "a__b", {}), ToolResult::success(c.text)) << c.data;
  }
}

// A 404 becomes a failure, not an empty success, and its message puts the app's error text after a
// lead-in for a missing resource.
TEST(CallPluginTool, AFailedRequestIsAFailureWithItsMessage) {
  testing::TempDir dir;
  testing::ScriptedApp app;
  app.push(testing::http_reply(404, R"({"ok":false,"error":"No tool notes__gone."})"));
  EXPECT_EQ(call_plugin_tool(api_call_for(app.write_settings(dir.path())), "notes__gone", {}),
            ToolResult::failure("Kavo could not find it: No tool notes__gone."));
}

}  // namespace
}  // namespace kavo
