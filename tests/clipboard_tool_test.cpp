/*
 * Checks the change_clipboard tool against a fake API and then against a scripted local app. Bad
 * arguments are refused with a fixed message and send nothing. The checks run in order: id length,
 * then id characters, then action. A valid call becomes one POST to /v1/clipboard/<trimmed id>.
 * The body carries the action, name and source, and the app's status answer is mapped to a
 * sentence for the user.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_api.h"
#include "fake_app.h"
#include "json_reader.h"
#include "json_value.h"
#include "run_kavo.h"
#include "tools.h"

namespace kavo {

namespace {

using testing::FakeApi;
using testing::parse_args;
using testing::SentRequest;

using std::chrono::seconds;

// The body checks below expect source "mcp-zed" and name "Zed" from this value.
const Source kSource{"mcp-zed", "Zed", std::nullopt};

// A case with no action, such as the 129 slashes, still gets the length message, so the length
// check runs before the action check.
TEST(ChangeClipboard, RefusesBadArgumentsInOrderWithoutSending) {
  const std::string kLength = "id must be a non-empty string of at most 128 characters";
  const std::string kCharacters = "id must come from read_clipboard";
  const std::string kAction = "action must be copy, pin, unpin or delete";
  const std::string a129(129, 'a');
  std::string e_acute_65;  // 65 characters but 130 bytes
  for (int i = 0; i < 65; ++i) e_acute_65 += "\u00e9";
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {R"({"action":"copy"})", kLength},
      {R"({"id":null,"action":"copy"})", kLength},
      {R"({"id":42,"action":"copy"})", kLength},
      {R"({"id":["a"],"action":"copy"})", kLength},
      {R"({"id":"","action":"copy"})", kLength},
      {R"({"id":" \t\u3000 ","action":"copy"})", kLength},
      {R"({"id":")" + a129 + R"(","action":"copy"})", kLength},
      // The length counts bytes, and is checked before the characters.
      {R"({"id":")" + e_acute_65 + R"(","action":"copy"})", kLength},
      {R"({"id":")" + std::string(129, '/') + R"("})", kLength},
      {R"({"id":"a/b","action":"copy"})", kCharacters},
      {R"({"id":"a.b","action":"copy"})", kCharacters},
      {R"({"id":"a b","action":"copy"})", kCharacters},
      {R"({"id":"caf\u00e9","action":"copy"})", kCharacters},
      {R"({"id":"..","action":"copy"})", kCharacters},
      {R"({"id":"a?x=1","action":"copy"})", kCharacters},
      // The id is checked before the action.
      {R"({"id":"a/b","action":"move"})", kCharacters},
      {R"({"id":"abc"})", kAction},
      {R"({"id":"abc","action":null})", kAction},
      {R"({"id":"abc","action":"Copy"})", kAction},
      {R"({"id":"abc","action":"copy "})", kAction},
      {R"({"id":"abc","action":" pin"})", kAction},
      {R"({"id":"abc","action":"star"})", kAction},
      {R"({"id":"abc","action":1})", kAction},
      {R"({"id":"abc","action":["copy"]})", kAction},
  };
  // A fresh FakeApi for each case keeps requests from one case out of the next case's empty sent
  // list.
  for (const auto& c : cases) {
    FakeApi api;
    EXPECT_EQ(call_tool(api.call(), "change_clipboard", parse_args(c.args), kSource),
              ToolResult::invalid_call(c.message))
        << c.args;
    EXPECT_TRUE(api.sent.empty()) << c.args;
  }
}

// The passing ids show that leading and trailing whitespace is trimmed before the length is
// measured, and that letters, digits, hyphen and underscore are allowed.
TEST(ChangeClipboard, AcceptsEveryActionAndIdsUpTo128BytesAfterTrimming) {
  const std::string a128(128, 'a');
  const struct {
    std::string args;
    std::string path;
    std::string action;
  } cases[] = {
      {R"({"id":"abc","action":"copy"})", "/v1/clipboard/abc", "copy"},
      {R"({"id":"abc","action":"pin"})", "/v1/clipboard/abc", "pin"},
      {R"({"id":"abc","action":"unpin"})", "/v1/clipboard/abc", "unpin"},
      {R"({"id":"abc","action":"delete"})", "/v1/clipboard/abc", "delete"},
      {R"({"id":"  Az09-_\n","action":"copy"})", "/v1/clipboard/Az09-_", "copy"},
      {R"({"id":")" + a128 + R"(","action":"copy"})", "/v1/clipboard/" + a128, "copy"},
      {R"({"id":"\u2003 )" + a128 + R"( \u00a0","action":"copy","extra":1})",
       "/v1/clipboard/" + a128, "copy"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    call_tool(api.call(), "change_clipboard", parse_args(c.args), kSource);
    // ASSERT rather than EXPECT, because the indexing of sent[0] below would be undefined on an
    // empty list.
    ASSERT_EQ(api.sent.size(), 1u) << c.args;
    const SentRequest& sent = api.sent[0];
    EXPECT_EQ(sent.method, "POST") << c.args;
    EXPECT_EQ(sent.path, c.path) << c.args;
    ASSERT_TRUE(sent.body.has_value()) << c.args;
    EXPECT_EQ(sent.body_value(), json::Value(json::Object{
                                     {"action", c.action}, {"name", "Zed"}, {"source", "mcp-zed"}}))
        << c.args;
    EXPECT_EQ(sent.permission, Permission::ClipboardHistory) << c.args;
    // Every accepted call asks for clipboard-history permission and waits up to 135 s for an
    // answer.
    EXPECT_EQ(sent.read_timeout, seconds(135)) << c.args;
  }
}

// Only the exact strings "allowed" and "denied" under "status" in an object count. A different
// case, a non-string value, a missing key, or a top-level value that is not an object all read as
// nobody answering.
TEST(ChangeClipboard, TellsTheUsersDecision) {
  const std::string kAllowed = "Done: the user allowed it on the Kavo island.";
  const std::string kDenied = "The user declined on the Kavo island; nothing was changed.";
  const std::string kNobody = "Nobody answered on the Kavo island in time; nothing was changed.";
  const struct {
    std::string data;
    std::string text;
  } cases[] = {
      {R"({"status":"allowed"})", kAllowed},
      {R"({"status":"denied","other":1})", kDenied},
      {R"({"status":"timeout"})", kNobody},
      {R"({"status":"Allowed"})", kNobody},
      {R"({"status":1})", kNobody},
      {R"({"status":true})", kNobody},
      {R"({})", kNobody},
      {R"(null)", kNobody},
      {R"("allowed")", kNobody},
      {R"([{"status":"allowed"}])", kNobody},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // The fake answers with the parsed data as the request's result, standing in for the app's
    // reply.
    api.answer = *json::parse(c.data);
    EXPECT_EQ(call_tool(api.call(), "change_clipboard", parse_args(R"({"id":"x1","action":"pin"})"),
                        kSource),
              ToolResult::success(c.text))
        << c.data;
  }
}

// A failed request comes back as a failure whose message is exactly the request's, with no extra
// text from the tool.
TEST(ChangeClipboard, PassesTheRequestFailureOnUnchanged) {
  FakeApi api;
  api.answer = fail("Kavo is limiting requests: slow down Wait a minute and try again.");
  EXPECT_EQ(
      call_tool(api.call(), "change_clipboard", parse_args(R"({"id":"x1","action":"pin"})"),
                kSource),
      ToolResult::failure("Kavo is limiting requests: slow down Wait a minute and try again."));
}

// Over real HTTP, the id " k-7_Q " is trimmed to "k-7_Q" in the request line. The body's keys
// appear as action, name, source.
TEST(ChangeClipboard, SendsTheIdInThePathAndTheDecisionRequestInTheBody) {
  testing::TempDir dir;
  testing::ScriptedApp app;
  app.push(testing::http_reply(200, R"({"ok":true,"data":{"status":"allowed"}})"));
  const std::string settings = app.write_settings(dir.path());

  EXPECT_EQ(call_tool(api_call_for(settings), "change_clipboard",
                      parse_args(R"({"id":" k-7_Q ","action":"unpin"})"), kSource),
            ToolResult::success("Done: the user allowed it on the Kavo island."));

  const auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 only matches at the start, so this checks that the raw request begins
  // with this exact request line.
  EXPECT_EQ(requests[0].rfind("POST /v1/clipboard/k-7_Q HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_EQ(app.body(0), R"({"action":"unpin","name":"Zed","source":"mcp-zed"})");
}

// A 403 keeps the app's error text and adds the name of the settings switch that allows history
// reads.
TEST(ChangeClipboard, A403NamesTheClipboardHistorySwitch) {
  testing::TempDir dir;
  testing::ScriptedApp app;
  app.push(testing::http_reply(403, R"({"ok":false,"error":"History is private."})"));
  EXPECT_EQ(call_tool(api_call_for(app.write_settings(dir.path())), "change_clipboard",
                      parse_args(R"({"id":"x1","action":"delete"})"), kSource),
            ToolResult::failure("Kavo refused: History is private. Turn on \"Allow the local API "
                                "to read history\" in Kavo > Settings > Clipboard."));
}

}  // namespace
}  // namespace kavo
