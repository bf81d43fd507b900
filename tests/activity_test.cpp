/*
 * Tests the activity client: the id and state checks, how end-of-activity fields are completed,
 * and the HTTP requests that put, remove, list and wait on activities. Requests go to a
 * ScriptedApp that records each raw request and answers with the replies a test pushes before the
 * call. ActivityRequests writes settings for that app into a temporary directory and builds the
 * ApiCall from them. The WaitForButton tests drive the repeated wait with a ScriptedClock, which
 * hands out scripted monotonic readings and records pauses instead of sleeping, so deadline
 * arithmetic is checked without real time passing.
 */
#include "activity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fake_app.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "run_kavo.h"

namespace kavo {
namespace {

using testing::http_reply;
using testing::ScriptedApp;
using testing::TempDir;

// The full refusal message is `activity id "` + id + this tail, so expectations below are built by
// concatenation.
const char kIdMessageTail[] = "\" must be 1-64 letters, digits, '-', '_' or '.'";

TEST(ActivityId, AcceptsOnlyShortAsciiWordCharacters) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The cases cover the 64/65 length boundary, non-ASCII UTF-8 bytes, a stray high byte,
  // characters that would change a path or query, and an embedded NUL. The NUL case needs the
  // two-argument std::string constructor, because the plain literal would stop at the NUL. Ids
  // made only of dots or dashes pass here; only "." and ".." are refused, with the different
  // message tested next.
  const Case cases[] = {
      {"a", true},
      {"build-main", true},
      {"nightly_2.1", true},
      {"...", true},
      {".a", true},
      {"--", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"has space", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},  // é
      {"bad\xff", false},
      {std::string("nul\0", 4), false},
      {"build?x=1", false},
  };
  for (const Case& c : cases) {
    Status s = check_activity_id(c.id);
    // Streaming the id names the failing case in the output.
    EXPECT_EQ(s.ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(s.message(), "activity id \"" + c.id + kIdMessageTail) << c.id;
    }
  }
}

// "." and ".." are path steps: sent as a segment they would reach another path of the app.
TEST(ActivityId, RefusesDotSegments) {
  // These ids use only allowed characters but get their own message instead of kIdMessageTail.
  for (std::string id : {".", ".."}) {
    Status s = check_activity_id(id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.message(),
              "activity id \"" + id + "\" would change the request path; use another id");
  }
}

TEST(ActivityState, AcceptsTheFourWordsExactly) {
  for (const char* state : {"running", "waiting", "success", "failed"}) {
    EXPECT_TRUE(check_state(state).ok()) << state;
  }
  // Wrong case, surrounding spaces, other words and the empty string all get one message that does
  // not echo the input.
  for (const char* state : {"Running", " running", "running ", "done", ""}) {
    Status s = check_state(state);
    ASSERT_FALSE(s.ok()) << state;
    EXPECT_EQ(s.message(), "state must be one of running, waiting, success, failed");
  }
}

TEST(ActivityEndFields, AddStateFullProgressAndEmptyButtons) {
  struct Case {
    const char* fields;
    const char* state;
    const char* result;
  };
  // Read from the cases: state is always overwritten (7 and "running" are replaced). "buttons":[]
  // is added only when the key is absent, so null is kept. Progress 1 is added only for success
  // with no progress key; null and 0.5 stay, and failed never gains a progress. Output keys come
  // out sorted.
  const Case cases[] = {
      {"{}", "success", R"({"buttons":[],"progress":1,"state":"success"})"},
      {"{}", "failed", R"({"buttons":[],"state":"failed"})"},
      {R"({"progress":null})", "success", R"({"buttons":[],"progress":null,"state":"success"})"},
      {R"({"progress":0.5})", "success", R"({"buttons":[],"progress":0.5,"state":"success"})"},
      {R"({"progress":0.5})", "failed", R"({"buttons":[],"progress":0.5,"state":"failed"})"},
      {R"({"buttons":[{"id":"r","label":"R"}],"state":7})", "success",
       R"({"buttons":[{"id":"r","label":"R"}],"progress":1,"state":"success"})"},
      {R"({"buttons":null,"state":"running","title":"T"})", "failed",
       R"({"buttons":null,"state":"failed","title":"T"})"},
  };
  for (const Case& c : cases) {
    Result<json::Value> parsed = json::parse(c.fields);
    ASSERT_TRUE(parsed.ok()) << c.fields;
    json::Object fields = parsed->as_object();
    complete_end_fields(fields, c.state);
    EXPECT_EQ(json::write_compact(json::Value(fields)), c.result) << c.fields << " " << c.state;
  }
}

// Returns the text before the first CRLF, e.g. "GET /v1/activities HTTP/1.1". If there is no CRLF,
// find gives npos and substr keeps the whole string.
std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

testing::ScriptedReply data_reply(const std::string& data) {
  // The data is spliced in as raw text, so it must itself be valid JSON for the envelope to parse.
  return http_reply(200, R"({"ok":true,"data":)" + data + "}");
}

class ActivityRequests : public ::testing::Test {
 protected:
  ScriptedApp app_;
  TempDir dir_;
  // Members are initialised in declaration order, so app_ and dir_ exist before write_settings
  // uses the app's port and the directory path.
  ApiCall api_ = api_call_for(app_.write_settings(dir_.path()));

  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const std::string& raw : app_.requests()) lines.push_back(request_line(raw));
    return lines;
  }
};

TEST_F(ActivityRequests, PutSendsTheFieldsCompactlyInKeyOrder) {
  app_.push(data_reply(R"({"created":true})"));
  json::Object fields;
  fields["title"] = "Build";
  fields["source"] = "cli";
  fields["progress"] = 0.6;
  fields["buttons"] = json::Array{json::Object{{"id", "retry"}, {"label", "Retry"}}};
  ApiOutcome r = put_activity(api_, "build", fields);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(json::write_compact(*r), R"({"created":true})");

  ASSERT_EQ(app_.requests().size(), 1u);
  const std::string body =
      R"({"buttons":[{"id":"retry","label":"Retry"}],"progress":0.6,"source":"cli","title":"Build"})";
  // Checks the exact bytes: header order, the bearer token from the written settings, and a
  // Content-Length counted from the compact body. The body keys are sorted although the fields
  // were inserted as title, source, progress, buttons.
  EXPECT_EQ(app_.requests()[0],
            "PUT /v1/activities/build HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(app_.port()) +
                "\r\n"
                "Authorization: Bearer test-token\r\n"
                "Accept: application/json\r\n"
                "Connection: close\r\n"
                "Content-Type: application/json; charset=utf-8\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(ActivityRequests, PutWithNoFieldsSendsAnEmptyObject) {
  // The braces give an empty json::Object, which is serialised as {}.
  ASSERT_TRUE(put_activity(api_, "build", {}).ok());
  ASSERT_EQ(app_.requests().size(), 1u);
  EXPECT_EQ(app_.body(0), "{}");
}

TEST_F(ActivityRequests, RemoveAndListUseTheirPathsWithoutBody) {
  app_.push(data_reply(R"({"removed":true})"));
  app_.push(data_reply(R"([{"id":"build"}])"));
  ASSERT_TRUE(remove_activity(api_, "nightly_2.1").ok());
  ApiOutcome listed = list_activities(api_);
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(json::write_compact(*listed), R"([{"id":"build"}])");
  // Neither request has a body, yet the loop below expects each one to carry Content-Length: 0.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"DELETE /v1/activities/nightly_2.1 HTTP/1.1",
                                                       "GET /v1/activities HTTP/1.1"}));
  for (const std::string& raw : app_.requests()) {
    EXPECT_NE(raw.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << raw;
  }
}

TEST_F(ActivityRequests, BadIdsNeverReachTheApp) {
  const std::string long_id(65, 'a');
  const std::string message = "activity id \"" + long_id + kIdMessageTail;
  // Every call here fails at the id check, before any request is sent. The ids include a
  // 65-character id, one with a slash, one with a space and an empty one, across all four calls.
  EXPECT_EQ(put_activity(api_, long_id, {}).message(), message);
  EXPECT_EQ(remove_activity(api_, "../x").message(),
            "activity id \"../x" + std::string(kIdMessageTail));
  EXPECT_EQ(wait_once(api_, "a b", 5).message(), "activity id \"a b" + std::string(kIdMessageTail));
  EXPECT_EQ(wait_for_button(api_, "", 5).message(), "activity id \"" + std::string(kIdMessageTail));
  EXPECT_TRUE(app_.requests().empty());
}

TEST_F(ActivityRequests, RefusalCarriesTheLiveActivitiesHint) {
  // The 403 error text is prefixed, and a hint about the setting is appended after it.
  app_.push(http_reply(403, R"({"ok":false,"error":"Live activities are off."})"));
  EXPECT_EQ(list_activities(api_).message(),
            "Kavo refused: Live activities are off. Turn on \"Allow live activities\" in Kavo > "
            "Settings > Local API.");
}

TEST_F(ActivityRequests, WaitOnceAsksForOneToThreeHundredSeconds) {
  // The asked timeout is clamped to 1..300: 0 becomes 1, while 301, 100000 and the largest uint64
  // all become 300 without wrapping.
  for (std::uint64_t seconds : std::initializer_list<std::uint64_t>{
           0, 1, 90, 300, 301, 100000, std::numeric_limits<std::uint64_t>::max()}) {
    app_.push(data_reply(R"({"event":"timeout","state":"running"})"));
    ASSERT_TRUE(wait_once(api_, "build", seconds).ok()) << seconds;
  }
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /v1/activities/build/wait?timeout=1 HTTP/1.1",
                                      "GET /v1/activities/build/wait?timeout=1 HTTP/1.1",
                                      "GET /v1/activities/build/wait?timeout=90 HTTP/1.1",
                                      "GET /v1/activities/build/wait?timeout=300 HTTP/1.1",
                                      "GET /v1/activities/build/wait?timeout=300 HTTP/1.1",
                                      "GET /v1/activities/build/wait?timeout=300 HTTP/1.1",
                                      "GET /v1/activities/build/wait?timeout=300 HTTP/1.1"}));
}

TEST_F(ActivityRequests, WaitReplyMayTakeLongerThanTheWaitItself) {
  // A one-second wait is read with 16 seconds to spare, so a late answer still counts.
  app_.push(http_reply(200, R"({"ok":true,"data":{"event":"pressed","button":"ok"}})",
                       std::chrono::milliseconds(2000)));
  // Passing 0 asks for timeout=1, yet the reply held back 2000 ms is still accepted.
  Result<WaitOutcome> r = wait_once(api_, "build", 0);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::Pressed, "ok"}));
}

TEST_F(ActivityRequests, WaitOnceReadsTheEvent) {
  using Kind = WaitOutcome::Kind;
  struct Case {
    const char* data;
    std::optional<WaitOutcome> outcome;  // none: the unexpected-answer message
  };
  // A "pressed" event with a missing or non-string button gives an empty button. An "ended" event
  // with no state gives an empty state, and extra members are ignored. Event names are
  // case-sensitive. A missing or non-string event, a non-object or null is refused, and the
  // message quotes the data re-serialised compactly.
  const Case cases[] = {
      {R"({"event":"pressed","button":"retry"})", WaitOutcome{Kind::Pressed, "retry"}},
      {R"({"event":"pressed"})", WaitOutcome{Kind::Pressed, ""}},
      {R"({"event":"pressed","button":5})", WaitOutcome{Kind::Pressed, ""}},
      {R"({"event":"ended","state":"success"})", WaitOutcome{Kind::Ended, "success"}},
      {R"({"event":"ended"})", WaitOutcome{Kind::Ended, ""}},
      {R"({"event":"timeout","state":"running","extra":[1]})",
       WaitOutcome{Kind::TimedOut, "running"}},
      {R"({"event":"Pressed"})", std::nullopt},
      {R"({"state":"running"})", std::nullopt},
      {R"({"event":1})", std::nullopt},
      {R"(["pressed"])", std::nullopt},
      {"null", std::nullopt},
      {R"({"b": "x/\u00e9",  "a" : 1.50})", std::nullopt},
  };
  for (const Case& c : cases) {
    app_.push(data_reply(c.data));
    Result<WaitOutcome> r = wait_once(api_, "build", 60);
    if (c.outcome) {
      ASSERT_TRUE(r.ok()) << c.data << ": " << r.message();
      EXPECT_EQ(*r, *c.outcome) << c.data;
    } else {
      ASSERT_FALSE(r.ok()) << c.data;
      EXPECT_EQ(r.message(), "Kavo answered the wait with something unexpected: " +
                                 json::write_compact(*json::parse(c.data)))
          << c.data;
    }
  }
  // Refused answers still cost one request each, so the count equals the number of cases.
  EXPECT_EQ(app_.requests().size(), std::size(cases));
  // The value is quoted compactly, members in key order.
  app_.push(data_reply(R"({"z":true, "a":null})"));
  EXPECT_EQ(wait_once(api_, "build", 60).message(),
            R"(Kavo answered the wait with something unexpected: {"a":null,"z":true})");
}

// A clock that moves only when told: each reading returns the next scripted offset from an
// arbitrary origin (the last one repeats).
class ScriptedClock {
 public:
  explicit ScriptedClock(std::deque<std::chrono::milliseconds> offsets) : offsets_(offsets) {}
  // Each call of the returned function counts a reading. The last offset is never popped, so a
  // one-element list behaves as a stopped clock. The lambda captures this, so the ScriptedClock
  // must outlive the wait that uses it.
  MonotonicClock clock() {
    return [this] {
      ++readings_;
      const std::chrono::milliseconds offset = offsets_.front();
      if (offsets_.size() > 1) offsets_.pop_front();
      return kOrigin + offset;
    };
  }
  int readings() const { return readings_; }
  // Records each pause; the scripted readings go on as they are.
  Pause pause() {
    return [this](std::chrono::steady_clock::duration d) {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    };
  }
  const std::vector<std::chrono::milliseconds>& pauses() const { return pauses_; }

 private:
  // Only differences between readings matter to the code under test; the origin just keeps time
  // points well away from the clock's epoch.
  static constexpr std::chrono::steady_clock::time_point kOrigin{std::chrono::hours(1000)};
  std::deque<std::chrono::milliseconds> offsets_;
  int readings_ = 0;
  std::vector<std::chrono::milliseconds> pauses_;
};

using std::chrono::milliseconds;
using std::chrono::seconds;

class WaitForButton : public ActivityRequests {
 protected:
  // Each pushed reply is a "timeout" event carrying the given state.
  void push_timeouts(int n, const char* state = "running") {
    for (int i = 0; i < n; ++i) {
      app_.push(data_reply(std::string(R"({"event":"timeout","state":")") + state + R"("})"));
    }
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> timeouts;
    for (const std::string& line : request_lines()) {
      const std::size_t at = line.find("timeout=");
      // 8 is the length of "timeout=", and the value ends at the space before "HTTP/1.1". This
      // expects every recorded request line to carry a timeout query.
      timeouts.push_back(line.substr(at + 8, line.find(' ', at) - at - 8));
    }
    return timeouts;
  }
};

TEST_F(WaitForButton, AsksAgainForWhatIsLeftCountedUpwards) {
  // Trace: the deadline is 90 s after the first reading, so the first ask is 90. At 30.5 s, 59.5 s
  // are left, which rounds up to 60. At 90 s nothing is left, so the second timeout is returned as
  // is. That makes three readings: the start plus one per reply.
  push_timeouts(2, "waiting");
  // Start; the first "timeout" comes back after 30.5 s, the second after 90 s.
  ScriptedClock clock({milliseconds(0), milliseconds(30500), milliseconds(90000)});
  Result<WaitOutcome> r = wait_for_button(api_, "build", 90, clock.clock(), clock.pause());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::TimedOut, "waiting"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"90", "60"}));
  EXPECT_EQ(clock.readings(), 3);
}

TEST_F(WaitForButton, ServesLongTimeOutsInThreeHundredSecondRequests) {
  // 1000 s are served as 300, 300 and 300, then 1000 - 900 = 100. The reading at 1000 s ends the
  // wait after the fourth timeout.
  push_timeouts(4);
  ScriptedClock clock({seconds(0), seconds(300), seconds(600), seconds(900), seconds(1000)});
  Result<WaitOutcome> r = wait_for_button(api_, "build", 1000, clock.clock(), clock.pause());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::TimedOut, "running"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"300", "300", "300", "100"}));
}

TEST_F(WaitForButton, AnEarlyTimeoutNeverEndsTheWaitBeforeTheDeadline) {
  // The app gives up early each time; the clock shows 29.999 s still short of 30.
  push_timeouts(3);
  app_.push(data_reply(R"({"event":"pressed","button":"ok"})"));
  // Trace: the answer at 1 ms comes within a second, so a 999 ms pause follows. The next ask is
  // 29, not 30, so the pause counts as elapsed even though the scripted clock does not move with
  // it. At 2000 ms, 28 s are left. At 29999 ms, 1 ms is left and the ask rounds up to 1.
  ScriptedClock clock({milliseconds(0), milliseconds(1), milliseconds(2000), milliseconds(29999)});
  Result<WaitOutcome> r = wait_for_button(api_, "build", 30, clock.clock(), clock.pause());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::Pressed, "ok"}));
  // Only the answer that came within a second of its request is followed by a pause.
  EXPECT_EQ(asked(), (std::vector<std::string>{"30", "29", "28", "1"}));
  EXPECT_EQ(clock.pauses(), std::vector<milliseconds>{milliseconds(999)});
}

// An app that answers "timeout" at once is asked once a second, not as fast as it answers; a
// pause never reaches past the time-out.
TEST_F(WaitForButton, AnAppThatGivesUpAtOnceIsAskedOnceASecond) {
  // With no time-out and a stopped clock, every ask is 300. Each instant timeout is followed by a
  // full 1000 ms pause, giving four pauses for four timeouts, and the press ends the loop.
  push_timeouts(4);
  app_.push(data_reply(R"({"event":"pressed","button":"go"})"));
  ScriptedClock still({milliseconds(0)});
  Result<WaitOutcome> r =
      wait_for_button(api_, "build", std::nullopt, still.clock(), still.pause());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::Pressed, "go"}));
  EXPECT_EQ(asked(), std::vector<std::string>(5, "300"));
  EXPECT_EQ(still.pauses(), std::vector<milliseconds>(4, milliseconds(1000)));

  // Answered half a second before the deadline: the pause takes that half second and the wait
  // ends.
  push_timeouts(1);
  // The deadline is 1 s and the answer comes at 500 ms, so the pause is cut to the 500 ms left.
  // After it nothing remains, so only one request is added (6 in all).
  ScriptedClock near_end({milliseconds(0), milliseconds(500)});
  r = wait_for_button(api_, "build", 1, near_end.clock(), near_end.pause());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::TimedOut, "running"}));
  EXPECT_EQ(near_end.pauses(), std::vector<milliseconds>{milliseconds(500)});
  EXPECT_EQ(asked().size(), 6u);
}

TEST_F(WaitForButton, PressEndOrFailureStopsAtOnce) {
  struct Case {
    testing::ScriptedReply reply;
    bool ok;
    WaitOutcome outcome;
  };
  const Case cases[] = {
      {data_reply(R"({"event":"pressed","button":"retry"})"),
       true,
       {WaitOutcome::Kind::Pressed, "retry"}},
      {data_reply(R"({"event":"ended","state":"failed"})"),
       true,
       {WaitOutcome::Kind::Ended, "failed"}},
      {http_reply(404, R"({"ok":false,"error":"No such activity."})"), false, {}},
  };
  // Each case is one timeout and then the case's reply, so exactly two requests are made. A 404
  // ends the whole wait with its error instead of asking again.
  for (const Case& c : cases) {
    const std::size_t before = app_.requests().size();
    push_timeouts(1);
    app_.push(c.reply);
    ScriptedClock clock({seconds(0), seconds(1)});
    Result<WaitOutcome> r = wait_for_button(api_, "build", 100, clock.clock(), clock.pause());
    EXPECT_EQ(app_.requests().size(), before + 2);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.outcome);
    } else {
      EXPECT_EQ(r.message(), "Kavo could not find it: No such activity.");
    }
  }
}

TEST_F(WaitForButton, TheLargestTimeOutSaturatesInsteadOfWrapping) {
  push_timeouts(2);
  app_.push(data_reply(R"({"event":"ended","state":"success"})"));
  // Decades pass between readings; the deadline is still far away.
  ScriptedClock clock({seconds(0), seconds(1'000'000'000), seconds(2'000'000'000)});
  Result<WaitOutcome> r = wait_for_button(api_, "build", std::numeric_limits<std::uint64_t>::max(),
                                          clock.clock(), clock.pause());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::Ended, "success"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"300", "300", "300"}));
}

TEST_F(WaitForButton, NothingLeftMeansNoRequest) {
  ScriptedClock clock({seconds(0)});
  // Nothing is left at the start, so no request is sent and the result is TimedOut with an empty
  // state. wait_once, by contrast, turns 0 into a one-second ask.
  Result<WaitOutcome> r = wait_for_button(api_, "build", 0, clock.clock(), clock.pause());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::TimedOut, ""}));
  EXPECT_TRUE(app_.requests().empty());
}

TEST_F(WaitForButton, RealClockEndsWithTheAppsAnswerOnceTheDeadlinePassed) {
  // The answer arrives after the one-second deadline, so no second request is made.
  app_.push(http_reply(200, R"({"ok":true,"data":{"event":"timeout","state":"running"}})",
                       milliseconds(1100)));
  // This uses the default real clock and pause. The reply held back 1100 ms lands after the
  // 1-second deadline, so that timeout is returned without a second request.
  Result<WaitOutcome> r = wait_for_button(api_, "build", 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, (WaitOutcome{WaitOutcome::Kind::TimedOut, "running"}));
  EXPECT_EQ(asked(), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace kavo
