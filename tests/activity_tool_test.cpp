/*
 * Drives the activity tool through call_tool against a FakeApi that records every request and
 * hands back a preset answer. Each test passes JSON argument text through the fixture's call
 * helper. It then checks the returned ToolResult and, through the recorded sent list, the method,
 * path, body, permission and read timeout that reached the fake. Refused arguments must produce
 * invalid calls before any request is made. Start, update and end become PUT requests, wait
 * becomes a GET with a timeout query, and remove becomes a DELETE. Failures from the fake must
 * come back unchanged as tool failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "fake_api.h"
#include "json_reader.h"
#include "tools.h"

namespace kavo {
namespace {

using testing::FakeApi;
using testing::parse_args;

// Dereferences the parse result, so every literal passed here must be valid JSON. The literal
// "null" still makes a successful answer, one whose data is null.
ApiOutcome data(const char* text) { return *json::parse(text); }

class ActivityTool : public ::testing::Test {
 protected:
  // Requests pile up in sent in call order across a whole test, so case i of a loop reads sent[i].
  // Tests store answer before each call they want answered.
  FakeApi api_;
  // Its first two values are the source and name in the expected bodies. Start sends both, while
  // update and end send only source.
  Source source_{"mcp-my-agent", "My Agent", std::nullopt};

  ToolResult call(const std::string& args) {
    // Every call goes to the tool named activity with the same fixture source, so each body can be
    // compared with a fixed string.
    return call_tool(api_.call(), "activity", parse_args(args), source_);
  }
  // at() throws when fewer than i+1 requests were recorded, so a missing request fails the test
  // instead of reading past the list.
  std::string request_line(std::size_t i) const {
    const testing::SentRequest& sent = api_.sent.at(i);
    return sent.method + " " + sent.path;
  }
};

TEST_F(ActivityTool, RefusedArgumentsMakeNoRequest) {
  // Shared ending of every bad-id message; the quoted id comes before it.
  const std::string id_tail = "\" must be 1-64 letters, digits, '-', '_' or '.'";
  struct Case {
    const char* args;
    std::string message;
  };
  // The order of checks shows here. A missing or non-string action wins over a bad id, and the
  // id's shape is checked before the action name is matched, so stop with a bad id reports the id.
  // Action names are case-sensitive. A label alone does not count as a field for update. End
  // accepts only success or failed, and a word that is no state at all gets the general state
  // message instead.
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
  // None of these is a whole number in 1..300: 0 and 301 fall outside, 5.0 and 1e2 are written as
  // non-integers, and the rest are other JSON types.
  for (const char* seconds : {"0", "301", "-5", "5.0", "1e2", "\"60\"", "true", "[]", "{}"}) {
    const std::string args =
        std::string(R"({"action":"wait","id":"build","timeoutSeconds":)") + seconds + "}";
    EXPECT_EQ(call(args), ToolResult::invalid_call("timeoutSeconds must be from 1 to 300")) << args;
  }
  // One FakeApi serves all 29 refusals, so an empty list proves that none of them sent anything.
  EXPECT_TRUE(api_.sent.empty());
}

TEST_F(ActivityTool, PutsTheAgentsFieldsWithItsSource) {
  struct Case {
    const char* args;
    const char* answer;  // the app's data
    const char* body;
    const char* text;
  };
  // Source and name given by the agent are replaced by the fixture's. Other fields pass through as
  // given, even null or of the wrong type. Only created false gives the "Updated the existing"
  // text; true or a non-boolean gives "Showing". End without a string state sends success with
  // progress 1 and empty buttons, while failed sends no progress. The reported state is the
  // answer's activity.state, or running when that is missing or not a string.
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
    // The answer is replaced before each call while sent keeps growing, so the size check below
    // also catches an extra or a missing request.
    api_.answer = data(c.answer);
    EXPECT_EQ(call(c.args), ToolResult::success(c.text)) << c.args;
    ASSERT_EQ(api_.sent.size(), i + 1) << c.args;
    EXPECT_EQ(request_line(i), "PUT /v1/activities/build") << c.args;
    EXPECT_EQ(api_.sent[i].body, c.body) << c.args;
    EXPECT_EQ(api_.sent[i].permission, Permission::LiveActivities) << c.args;
    // Every PUT, whatever the action, carries the LiveActivities permission and a 20-second read
    // timeout.
    EXPECT_EQ(api_.sent[i].read_timeout, std::chrono::seconds(20)) << c.args;
  }
}

TEST_F(ActivityTool, WaitsOnceAndDescribesTheOutcome) {
  struct Case {
    const char* args;
    const char* answer;
    const char* target;
    int read_timeout;
    const char* text;
  };
  // The read timeout is the requested wait plus 15 seconds: the default of 60 gives 75, 300 gives
  // 315 and 1 gives 16. A null timeoutSeconds falls back to 60. An ended answer without a state
  // leaves the parentheses empty.
  const Case cases[] = {
      {R"({"action":"wait","id":"build"})", R"({"event":"pressed","button":"retry"})",
       "/v1/activities/build/wait?timeout=60", 75, "The user pressed the button \"retry\"."},
      {R"({"action":"wait","id":"build","timeoutSeconds":null})", R"({"event":"ended"})",
       "/v1/activities/build/wait?timeout=60", 75,
       "The activity ended () before a button was pressed."},
      {R"({"action":"wait","id":"build","timeoutSeconds":300})",
       R"({"event":"ended","state":"failed"})", "/v1/activities/build/wait?timeout=300", 315,
       "The activity ended (failed) before a button was pressed."},
      {R"({"action":"wait","id":"build","timeoutSeconds":1})",
       R"({"event":"timeout","state":"running"})", "/v1/activities/build/wait?timeout=1", 16,
       "No button was pressed in time; the activity is still running. Call wait again to keep "
       "waiting."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    api_.answer = data(c.answer);
    EXPECT_EQ(call(c.args), ToolResult::success(c.text)) << c.args;
    ASSERT_EQ(api_.sent.size(), i + 1) << c.args;
    EXPECT_EQ(request_line(i), std::string("GET ") + c.target) << c.args;
    EXPECT_EQ(api_.sent[i].read_timeout, std::chrono::seconds(c.read_timeout)) << c.args;
  }
  // One request per call: a "timeout" answer is the agent's to act on.
  EXPECT_EQ(api_.sent.size(), std::size(cases));
}

TEST_F(ActivityTool, RemoveIgnoresTheAnswerValue) {
  // The answer says removed false, yet the expected text still reports a removal.
  api_.answer = data(R"({"removed":false})");
  EXPECT_EQ(call(R"({"action":"remove","id":"build","title":"ignored"})"),
            ToolResult::success("Removed \"build\" from the Kavo island."));
  EXPECT_EQ(request_line(0), "DELETE /v1/activities/build");
  // Remove sends no body, even when extra fields such as title are given.
  EXPECT_EQ(api_.sent[0].body, std::nullopt);
}

TEST_F(ActivityTool, RequestFailuresAreToolFailures) {
  // The recorder hands back call_api's message as it is; the tool must pass it on unchanged.
  const std::string message = "Kavo refused: Live activities are off.";
  // Every action, wait included, must turn this failed outcome into a failure carrying the same
  // text.
  api_.answer = fail(message);
  for (const char* args :
       {R"({"action":"start","id":"b","title":"B"})", R"({"action":"update","id":"b","title":"B"})",
        R"({"action":"end","id":"b"})", R"({"action":"remove","id":"b"})",
        R"({"action":"wait","id":"b"})"}) {
    EXPECT_EQ(call(args), ToolResult::failure(message)) << args;
  }
  // An answer that parses but has an event other than pressed, ended or timeout is a failure that
  // quotes the data.
  api_.answer = data(R"({"event":"gone"})");
  EXPECT_EQ(
      call(R"({"action":"wait","id":"b"})"),
      ToolResult::failure(R"(Kavo answered the wait with something unexpected: {"event":"gone"})"));
}

}  // namespace
}  // namespace kavo
