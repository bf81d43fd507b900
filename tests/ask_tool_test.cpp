/*
 * Tests the ask_user tool, which posts a question to /v1/ask and turns the app's reply into text
 * for the agent. Most tests call run_ask_user_in directly and pass the working directory as an
 * optional string, so it can be varied or left out. The last test goes through call_tool and
 * changes the process's real working directory instead. Each case gets a fresh FakeApi that
 * records requests and returns a preset answer. Together the tests pin down the order of argument
 * checks, the exact body and read timeout, how answers become text, and the unchanged passing on
 * of request failures.
 */
#include "ask_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_api.h"
#include "json_reader.h"
#include "run_kavo.h"
#include "tools.h"

namespace kavo {

namespace {

using testing::FakeApi;
using testing::parse_args;
using testing::SentRequest;

using std::chrono::seconds;

// Has no third value. Its first two become source and name in every expected body.
const Source kSource{"mcp-zed", "Zed", std::nullopt};

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(AskUser, RefusesBadArgumentsInOrderWithoutSending) {
  const std::string kOptions =
      "options must be a list of 2 to 4 { id, label }, or left out for yes / no";
  const std::string kOptionId = "each option id must be 1 to 32 lowercase letters, digits, - or _";
  const std::string kLabel = "each option needs a label of 1 to 40 characters";
  const std::string kAllowText = "allowText must be true or false";
  const std::string kTimeout = "timeoutSeconds must be a whole number from 1 to 600";
  const std::string ab = R"({"id":"a","label":"A"},{"id":"b","label":"B"})";
  // Limits are: question 200 characters, detail 1000, label 40 and id 32; the next test shows that
  // the boundary values pass. Ids are checked as raw bytes without trimming, so a leading space,
  // an uppercase letter or é fails. Labels are trimmed first, so spaces around a no-break space
  // count as an empty label.
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {R"({})", "question must be a non-empty string"},
      {R"({"question":null})", "question must be a non-empty string"},
      {R"({"question":"  \t "})", "question must be a non-empty string"},
      {R"({"question":7})", "question must be a non-empty string"},
      {R"({"question":")" + std::string(201, 'q') + R"("})",
       "question is longer than 200 characters"},
      {R"({"question":"Q","detail":5})", "detail must be a non-empty string"},
      {R"({"question":"Q","detail":")" + std::string(1001, 'd') + R"("})",
       "detail is longer than 1000 characters"},
      // options: shape
      {R"({"question":"Q","options":[]})", kOptions},
      {R"({"question":"Q","options":[{"id":"a","label":"A"}]})", kOptions},
      {R"({"question":"Q","options":[)" + ab + "," + ab + R"(,{"id":"e","label":"E"}]})", kOptions},
      {R"({"question":"Q","options":{"a":"A","b":"B"}})", kOptions},
      {R"({"question":"Q","options":"a,b"})", kOptions},
      {R"({"question":"Q","options":false})", kOptions},
      // options: ids, not trimmed, bytes of [a-z0-9_-] only
      {R"({"question":"Q","options":["a","b"]})", kOptionId},
      {R"({"question":"Q","options":[{"label":"A"},{"id":"b","label":"B"}]})", kOptionId},
      {R"({"question":"Q","options":[{"id":1,"label":"A"},{"id":"b","label":"B"}]})", kOptionId},
      {R"({"question":"Q","options":[{"id":"","label":"A"},{"id":"b","label":"B"}]})", kOptionId},
      {R"({"question":"Q","options":[{"id":"A","label":"A"},{"id":"b","label":"B"}]})", kOptionId},
      {R"({"question":"Q","options":[{"id":" a","label":"A"},{"id":"b","label":"B"}]})", kOptionId},
      {R"({"question":"Q","options":[{"id":"\u00e9","label":"A"},{"id":"b","label":"B"}]})",
       kOptionId},
      {R"({"question":"Q","options":[{"id":"a","label":"A"},{"id":")" + std::string(33, 'b') +
           R"(","label":"B"}]})",
       kOptionId},
      {R"({"question":"Q","options":[)" + ab + R"(,{"id":"a","label":"C"}]})",
       "option id a is used twice"},
      // options: labels, trimmed, counted in characters
      {R"({"question":"Q","options":[{"id":"a"},{"id":"b","label":"B"}]})", kLabel},
      {R"({"question":"Q","options":[{"id":"a","label":5},{"id":"b","label":"B"}]})", kLabel},
      {R"({"question":"Q","options":[{"id":"a","label":" \u00a0 "},{"id":"b","label":"B"}]})",
       kLabel},
      {R"({"question":"Q","options":[{"id":"a","label":")" + std::string(41, 'l') +
           R"("},{"id":"b","label":"B"}]})",
       kLabel},
      // element by element: id, then repeat, then label
      {R"({"question":"Q","options":[{"id":"a","label":""},{"id":"B","label":"B"}]})", kLabel},
      {R"({"question":"Q","options":[{"id":"a","label":"A"},{"id":"a","label":""}]})",
       "option id a is used twice"},
      {R"({"question":"Q","options":[{"id":"a","label":"A"},{"id":"B","label":""}]})", kOptionId},
      {R"({"question":"Q","allowText":"true"})", kAllowText},
      {R"({"question":"Q","allowText":1})", kAllowText},
      {R"({"question":"Q","timeoutSeconds":0})", kTimeout},
      {R"({"question":"Q","timeoutSeconds":601})", kTimeout},
      {R"({"question":"Q","timeoutSeconds":30.0})", kTimeout},
      {R"({"question":"Q","timeoutSeconds":"30"})", kTimeout},
      // across arguments: question, detail, options, allowText, timeoutSeconds
      {R"({"question":" ","detail":5,"options":[],"allowText":0,"timeoutSeconds":0})",
       "question must be a non-empty string"},
      {R"({"question":"Q","detail":5,"options":[],"allowText":0,"timeoutSeconds":0})",
       "detail must be a non-empty string"},
      {R"({"question":"Q","options":[],"allowText":0,"timeoutSeconds":0})", kOptions},
      {R"({"question":"Q","allowText":0,"timeoutSeconds":0})", kAllowText},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // Each case gets its own FakeApi, so the emptiness check below covers that case alone.
    EXPECT_EQ(run_ask_user_in("/home/u", api.call(), parse_args(c.args), kSource),
              ToolResult::invalid_call(c.message))
        << c.args;
    EXPECT_TRUE(api.sent.empty()) << c.args;
  }
}

TEST(AskUser, BuildsTheBodyAndWaitsFifteenSecondsLongerThanTheQuestion) {
  // Bodies are compared as exact strings with keys in alphabetical order. The question is trimmed
  // into title and detail into body. timeoutSeconds defaults to 300 and is always sent, allowText
  // only when given, and cwd only when present and valid UTF-8. The read timeout is the question's
  // timeout plus 15: 300 gives 315, 1 gives 16 and 600 gives 615.
  const struct {
    std::string args;
    std::optional<std::string> cwd;
    std::string body;
    seconds read_timeout;
  } cases[] = {
      {R"({"question":"  Deploy now?  "})", std::nullopt,
       R"({"name":"Zed","source":"mcp-zed","timeoutSeconds":300,"title":"Deploy now?"})",
       seconds(315)},
      // Blank and null optional arguments are left out; unknown ones are ignored.
      {R"({"question":"Q","detail":"  ","options":null,"allowText":null,"timeoutSeconds":null,"x":1})",
       "/work/repo",
       R"({"cwd":"/work/repo","name":"Zed","source":"mcp-zed","timeoutSeconds":300,"title":"Q"})",
       seconds(315)},
      {R"({"question":"Q","timeoutSeconds":1,"allowText":false})", "/",
       R"({"allowText":false,"cwd":"/","name":"Zed","source":"mcp-zed","timeoutSeconds":1,"title":"Q"})",
       seconds(16)},
      // Ids are sent as given, labels trimmed, in the agent's order; limits count characters.
      {R"({"question":")" + repeat("\u00e9", 200) +
           R"(","detail":" Why? ","options":[{"id":"z-9_","label":"  Zebra  ","x":1},{"id":"a","label":")" +
           repeat("\u00e9", 40) + R"("}],"allowText":true,"timeoutSeconds":600})",
       "/caf\u00e9",
       R"({"allowText":true,"body":"Why?","cwd":"/caf)"
       "\u00e9"
       R"(","name":"Zed","options":[{"id":"z-9_","label":"Zebra"},{"id":"a","label":")" +
           repeat("\u00e9", 40) + R"("}],"source":"mcp-zed","timeoutSeconds":600,"title":")" +
           repeat("\u00e9", 200) + R"("})",
       seconds(615)},
      {R"({"question":"Q","options":[{"id":")" + std::string(32, 'a') +
           R"(","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"},{"id":"d","label":"D"}]})",
       std::nullopt,
       R"({"name":"Zed","options":[{"id":")" + std::string(32, 'a') +
           R"(","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"},{"id":"d","label":"D"}],"source":"mcp-zed","timeoutSeconds":300,"title":"Q"})",
       seconds(315)},
      // A working directory that is not valid UTF-8 is not sent.
      {R"({"question":"Q"})", std::string("/tmp/\xff\xfe"),
       R"({"name":"Zed","source":"mcp-zed","timeoutSeconds":300,"title":"Q"})", seconds(315)},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // The result is ignored; only the recorded request matters here, and with no answer set the
    // call's text is not under test.
    run_ask_user_in(c.cwd, api.call(), parse_args(c.args), kSource);
    ASSERT_EQ(api.sent.size(), 1u) << c.args;
    const SentRequest& sent = api.sent[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/ask");
    ASSERT_TRUE(sent.body.has_value());
    EXPECT_EQ(*sent.body, c.body) << c.args;
    // Unlike the activity PUTs, asking needs no special permission.
    EXPECT_EQ(sent.permission, Permission::None);
    EXPECT_EQ(sent.read_timeout, c.read_timeout) << c.args;
  }
}

TEST(AskUser, TurnsTheAnswerIntoText) {
  const std::string kUnanswered =
      "The user did not answer in time (or put the question aside). Nothing was chosen: decide "
      "for yourself how to go on, and do not treat this as a yes.";
  const std::string with_options =
      R"({"question":"Fruit?","options":[{"id":"a","label":"Apple"},{"id":"b","label":" Banana "}]})";
  const std::string yes_no = R"({"question":"Go?"})";
  // Only a status of exactly "answered" counts; anything else, including an answer that is not an
  // object, gives the unanswered text. A string option matching an agent id in exact case is shown
  // with that option's label. Any other string option is simply echoed. Text is appended even when
  // empty. An answer with neither a string option nor a string text gives an empty success.
  const struct {
    std::string args;
    std::string data;
    std::string text;
  } cases[] = {
      {yes_no, R"({"status":"answered","option":"yes"})", "The user answered yes."},
      // The label as the agent wrote it, untrimmed.
      {with_options, R"({"status":"answered","option":"b"})",
       "The user chose \" Banana \" (id b)."},
      {with_options, R"({"status":"answered","option":"c"})", "The user answered c."},
      {with_options, R"({"status":"answered","option":"A"})", "The user answered A."},
      {with_options, R"({"status":"answered","option":"a","text":"but green"})",
       "The user chose \"Apple\" (id a). The user wrote: but green"},
      {yes_no, R"({"status":"answered","text":"Only after lunch."})",
       "The user wrote: Only after lunch."},
      {yes_no, R"({"status":"answered","text":""})", "The user wrote: "},
      {yes_no, R"({"status":"answered"})", ""},
      {with_options, R"({"status":"answered","option":1,"text":null})", ""},
      {with_options, R"({"status":"timeout","option":"a"})", kUnanswered},
      {yes_no, R"({"status":"Answered","option":"yes"})", kUnanswered},
      {yes_no, R"({"status":true,"option":"yes"})", kUnanswered},
      {yes_no, R"({"option":"yes"})", kUnanswered},
      {yes_no, R"(null)", kUnanswered},
      {yes_no, R"("answered")", kUnanswered},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // Each case sets its own answer on its own FakeApi, so no answer carries over to the next
    // case.
    api.answer = *json::parse(c.data);
    EXPECT_EQ(run_ask_user_in(std::nullopt, api.call(), parse_args(c.args), kSource),
              ToolResult::success(c.text))
        << c.args << " " << c.data;
  }
}

TEST(AskUser, PassesTheRequestFailureOnUnchanged) {
  FakeApi api;
  // The fake returns this failure, and the tool must hand the message on word for word.
  api.answer = fail("Kavo did not answer properly (connection reset).");
  EXPECT_EQ(run_ask_user_in(std::nullopt, api.call(), parse_args(R"({"question":"Q"})"), kSource),
            ToolResult::failure("Kavo did not answer properly (connection reset)."));
}

// Restores the working directory of the test process.
class ChangeDirectory {
 public:
  // Records the current directory before switching, so the destructor can go back to it when the
  // guarding block ends.
  explicit ChangeDirectory(const std::string& to) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ChangeDirectory() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST(AskUser, SendsTheWorkingDirectoryToTheApp) {
  testing::TempDir dir;
  FakeApi api;
  api.answer = *json::parse(R"({"status":"answered","option":"no"})");
  // canonical resolves symlinks in the temporary path, so the expected cwd matches the path the
  // process reports as its directory.
  const std::string work = std::filesystem::canonical(dir.path()).string();

  // The guard lives only inside the lambda, so the directory is restored as soon as call_tool
  // returns, before the checks run and before dir removes the folder.
  ToolResult result = [&] {
    ChangeDirectory in(work);
    return call_tool(api.call(), "ask_user",
                     parse_args(R"({"question":"Ship it?","timeoutSeconds":30})"), kSource);
  }();
  EXPECT_EQ(result, ToolResult::success("The user answered no."));

  ASSERT_EQ(api.sent.size(), 1u);
  // No cwd was passed in, so its presence shows that call_tool picks up the process's current
  // directory.
  EXPECT_EQ(api.sent[0].body,
            R"({"cwd":")" + work +
                R"(","name":"Zed","source":"mcp-zed","timeoutSeconds":30,"title":"Ship it?"})");
}

}  // namespace
}  // namespace kavo
