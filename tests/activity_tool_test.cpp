#include "activity_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_app.h"
#include "json.h"
#include "run_kavo.h"

namespace kavo {
namespace {

using testing::http_reply;
using testing::ScriptedApp;
using testing::TempDir;

TEST(ActivityToolDescription, IsTheExactObjectWithIntegerLimits) {
  const std::string expected =
      R"JSON({"description":"Put a long-running task (build, download, test run, deploy) on the Kavo floating island as a live activity with progress and up to 3 buttons, update it, end it, or wait for the user to press one of its buttons. Use one id per task. Needs \"Allow live activities\" in Kavo > Settings > Local API.",)JSON"
      R"JSON("inputSchema":{"properties":{)JSON"
      R"JSON("action":{"description":"start creates it (title needed); update changes the given fields; end marks it success or failed and clears the buttons; wait blocks until a button is pressed, it ends, or timeoutSeconds pass; remove takes it off the island at once.","enum":["start","update","end","wait","remove"],"type":"string"},)JSON"
      R"JSON("body":{"description":"Detail shown on hover; null clears it.","maxLength":500,"type":["string","null"]},)JSON"
      R"JSON("buttons":{"items":{"properties":{"id":{"pattern":"^[a-z0-9_-]{1,32}$","type":"string"},"label":{"maxLength":24,"type":"string"}},"required":["id","label"],"type":"object"},"maxItems":3,"type":["array","null"]},)JSON"
      R"JSON("icon":{"enum":["download","upload","build","test","deploy","sync","terminal","bell",null],"type":["string","null"]},)JSON"
      R"JSON("id":{"description":"Your id for this activity, e.g. build-main.","pattern":"^[A-Za-z0-9._-]{1,64}$","type":"string"},)JSON"
      R"JSON("progress":{"description":"0 to 1; null when unknown.","maximum":1,"minimum":0,"type":["number","null"]},)JSON"
      R"JSON("state":{"description":"For end: success (default) or failed.","enum":["running","waiting","success","failed"],"type":"string"},)JSON"
      R"JSON("timeoutSeconds":{"description":"For wait: how long to wait (default 60).","maximum":300,"minimum":1,"type":"integer"},)JSON"
      R"JSON("title":{"maxLength":120,"type":"string"}},)JSON"
      R"JSON("required":["action","id"],"type":"object"},)JSON"
      R"JSON("name":"activity","title":"Show ongoing work on the Kavo island"})JSON";
  EXPECT_EQ(json::write_compact(activity_tool_description()), expected);
}

json::Object args_of(const std::string& text) {
  Result<json::Value> parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed->as_object() : json::Object{};
}

testing::ScriptedReply data_reply(const std::string& data) {
  return http_reply(200, R"({"ok":true,"data":)" + data + "}");
}

class ActivityTool : public ::testing::Test {
 protected:
  ScriptedApp app_;
  TempDir dir_;
  std::string settings_ = app_.write_settings(dir_.path());
  Source source_{"mcp-my-agent", "My Agent"};

  ToolResult call(const std::string& args) {
    return run_activity_tool(settings_, args_of(args), source_);
  }
  std::string request_line(std::size_t i) const {
    const std::string raw = app_.requests().at(i);
    return raw.substr(0, raw.find("\r\n"));
  }
};

TEST_F(ActivityTool, RefusedArgumentsMakeNoRequest) {
  const std::string id_tail = "\" must be 1-64 letters, digits, '-', '_' or '.'";
  struct Case {
    const char* args;
    std::string message;
  };
  const Case cases[] = {
      {R"({"id":"build"})", "action must be start, update, end, wait or remove"},
      {R"({"action":null,"id":"build"})", "action must be start, update, end, wait or remove"},
      {R"({"action":5,"id":"bad id"})", "action must be start, update, end, wait or remove"},
      {R"({"action":"start"})", "id is required"},
      {R"({"action":"start","id":7})", "id is required"},
      {R"({"action":"stop","id":"bad id"})", "activity id \"bad id" + id_tail},
      {R"({"action":"start","id":""})", "activity id \"" + id_tail},
      {R"({"action":"remove","id":".."})",
       "activity id \"..\" would change the request path; use another id"},
      {R"({"action":"stop","id":"build"})", "unknown action stop"},
      {R"({"action":"Start","id":"build"})", "unknown action Start"},
      {R"({"action":"update","id":"build"})", "update needs at least one field to change"},
      {R"({"action":"update","id":"build","label":"x"})",
       "update needs at least one field to change"},
      {R"({"action":"start","id":"build"})", "start needs a title"},
      {R"({"action":"start","id":"build","title":"   "})", "start needs a title"},
      {R"({"action":"start","id":"build","title":5})", "start needs a title"},
      {R"({"action":"end","id":"build","state":"running"})", "end takes state success or failed"},
      {R"({"action":"end","id":"build","state":"waiting"})", "end takes state success or failed"},
      {R"({"action":"end","id":"build","state":"done"})",
       "state must be one of running, waiting, success, failed"},
      {R"({"action":"update","id":"build","state":"Running"})",
       "state must be one of running, waiting, success, failed"},
      {R"({"action":"start","id":"build","state":"done"})",
       "state must be one of running, waiting, success, failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.args), ToolResult::invalid_call(c.message)) << c.args;
  }
  for (const char* seconds : {"0", "301", "-5", "5.0", "1e2", "\"60\"", "true", "[]", "{}"}) {
    const std::string args =
        std::string(R"({"action":"wait","id":"build","timeoutSeconds":)") + seconds + "}";
    EXPECT_EQ(call(args), ToolResult::invalid_call("timeoutSeconds must be from 1 to 300")) << args;
  }
  EXPECT_TRUE(app_.requests().empty());
}

TEST_F(ActivityTool, PutsTheAgentsFieldsWithItsSource) {
  struct Case {
    const char* args;
    const char* answer;  // the app's data
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {R"({"action":"start","id":"build","title":"Build"})", R"({"created":true})",
       R"({"name":"My Agent","source":"mcp-my-agent","title":"Build"})",
       "Showing \"build\" on the Kavo island."},
      {R"({"action":"start","id":"build","title":"Build","source":"x","name":"y"})",
       R"({"created":false,"activity":{"state":"running"}})",
       R"({"name":"My Agent","source":"mcp-my-agent","title":"Build"})",
       "Updated the existing activity \"build\" on the Kavo island (running)."},
      {R"({"action":"start","id":"build","title":"B","progress":null,"icon":"nope","buttons":[]})",
       R"({"created":"no","activity":{"state":"waiting"}})",
       R"({"buttons":[],"icon":"nope","name":"My Agent","progress":null,"source":"mcp-my-agent","title":"B"})",
       "Showing \"build\" on the Kavo island."},
      {R"({"action":"update","id":"build","progress":0.5})", "{}",
       R"({"progress":0.5,"source":"mcp-my-agent"})", "Updated \"build\" (running)."},
      {R"({"action":"update","id":"build","title":5,"body":null,"state":7})",
       R"({"activity":{"state":"waiting"}})",
       R"({"body":null,"source":"mcp-my-agent","state":7,"title":5})",
       "Updated \"build\" (waiting)."},
      {R"({"action":"end","id":"build"})", R"({"activity":{"state":"success"}})",
       R"({"buttons":[],"progress":1,"source":"mcp-my-agent","state":"success"})",
       "Ended \"build\" (success); it leaves the island in a few seconds."},
      {R"({"action":"end","id":"build","state":"failed"})", R"({"activity":{"state":5}})",
       R"({"buttons":[],"source":"mcp-my-agent","state":"failed"})",
       "Ended \"build\" (running); it leaves the island in a few seconds."},
      {R"({"action":"end","id":"build","state":7,"buttons":[{"id":"r","label":"Retry"}]})", "null",
       R"({"buttons":[{"id":"r","label":"Retry"}],"progress":1,"source":"mcp-my-agent","state":"success"})",
       "Ended \"build\" (running); it leaves the island in a few seconds."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    app_.push(data_reply(c.answer));
    EXPECT_EQ(call(c.args), ToolResult::success(c.text)) << c.args;
    ASSERT_EQ(app_.requests().size(), i + 1) << c.args;
    EXPECT_EQ(request_line(i), "PUT /v1/activities/build HTTP/1.1") << c.args;
    EXPECT_EQ(app_.body(i), c.body) << c.args;
  }
}

TEST_F(ActivityTool, WaitsOnceAndDescribesTheOutcome) {
  struct Case {
    const char* args;
    const char* answer;
    const char* target;
    const char* text;
  };
  const Case cases[] = {
      {R"({"action":"wait","id":"build"})", R"({"event":"pressed","button":"retry"})",
       "/v1/activities/build/wait?timeout=60", "The user pressed the button \"retry\"."},
      {R"({"action":"wait","id":"build","timeoutSeconds":null})", R"({"event":"ended"})",
       "/v1/activities/build/wait?timeout=60",
       "The activity ended () before a button was pressed."},
      {R"({"action":"wait","id":"build","timeoutSeconds":300})",
       R"({"event":"ended","state":"failed"})", "/v1/activities/build/wait?timeout=300",
       "The activity ended (failed) before a button was pressed."},
      {R"({"action":"wait","id":"build","timeoutSeconds":1})",
       R"({"event":"timeout","state":"running"})", "/v1/activities/build/wait?timeout=1",
       "No button was pressed in time; the activity is still running. Call wait again to keep "
       "waiting."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    app_.push(data_reply(c.answer));
    EXPECT_EQ(call(c.args), ToolResult::success(c.text)) << c.args;
    EXPECT_EQ(request_line(i), std::string("GET ") + c.target + " HTTP/1.1") << c.args;
  }
  // One request per call: a "timeout" answer is the agent's to act on.
  EXPECT_EQ(app_.requests().size(), std::size(cases));
}

TEST_F(ActivityTool, RemoveIgnoresTheAnswerValue) {
  app_.push(data_reply(R"({"removed":false})"));
  EXPECT_EQ(call(R"({"action":"remove","id":"build","title":"ignored"})"),
            ToolResult::success("Removed \"build\" from the Kavo island."));
  EXPECT_EQ(request_line(0), "DELETE /v1/activities/build HTTP/1.1");
}

TEST_F(ActivityTool, RequestFailuresAreToolFailures) {
  const std::string refusal = R"({"ok":false,"error":"Live activities are off."})";
  const std::string message =
      "Kavo refused: Live activities are off. Turn on \"Allow live activities\" in Kavo > "
      "Settings > Local API.";
  for (const char* args :
       {R"({"action":"start","id":"b","title":"B"})", R"({"action":"update","id":"b","title":"B"})",
        R"({"action":"end","id":"b"})", R"({"action":"remove","id":"b"})",
        R"({"action":"wait","id":"b"})"}) {
    app_.push(http_reply(403, refusal));
    EXPECT_EQ(call(args), ToolResult::failure(message)) << args;
  }
  app_.push(data_reply(R"({"event":"gone"})"));
  EXPECT_EQ(
      call(R"({"action":"wait","id":"b"})"),
      ToolResult::failure(R"(Kavo answered the wait with something unexpected: {"event":"gone"})"));
}

}  // namespace
}  // namespace kavo
