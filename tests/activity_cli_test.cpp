/*
 * Tests `kavo activity` at three levels: the parsing helpers for progress and buttons, the
 * argument parser, and the built binary run against fake apps. The parser tables go through
 * describe(), which turns a parsed command into one line, so each case can be stated as a word
 * list and its expected text. In the end-to-end tests the replies are queued on a ScriptedApp
 * before kavo runs, and the requests are expected in that same order. Later tests drive the live
 * waiting line on a terminal, stop kavo with signals during a wait, and run the README's build
 * script under /bin/sh against a StandinApp.
 */
#include "activity_cli.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "run_kavo.h"
#include "standin.h"

namespace kavo {
namespace {

using testing::http_reply;
using testing::RunResult;
using testing::ScriptedApp;
using testing::TempDir;
using Words = std::vector<std::string>;

// Splits at '\n' with getline, so a final newline adds no empty last line, and an empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ActivityUsage, HasItsTwentyFourLinesWithAlignedOptionDescriptions) {
  const std::string usage = kActivityUsage;
  const std::vector<std::string> lines = lines_of(usage);
  ASSERT_EQ(lines.size(), 24u);
  // There is no trailing newline because the caller adds one, as the parse-failure test expects
  // usage followed by "\n".
  EXPECT_NE(usage.back(), '\n');
  // Alignment is counted in characters, so a tab would shift the descriptions by a different
  // amount on each terminal.
  EXPECT_EQ(usage.find('\t'), std::string::npos);
  EXPECT_EQ(lines[0],
            "kavo activity: put ongoing work on the Kavo island with progress and buttons");
  EXPECT_EQ(lines[3],
            "  kavo activity start <id> --title <text> [fields] [--wait-button [--timeout "
            "<seconds>]]");
  EXPECT_EQ(lines[9], "Fields:");
  // Indices 10 to 18 are the nine option lines.
  for (std::size_t i = 10; i <= 18; ++i) {
    // Option word, padding, then the description from the 27th character on.
    ASSERT_GT(lines[i].size(), 27u) << lines[i];
    EXPECT_EQ(lines[i].substr(0, 4), "  --") << lines[i];
    // Index 25 must be a space and index 26 must not be, so every description starts in the same
    // column and no option word runs into it.
    EXPECT_EQ(lines[i][25], ' ') << lines[i];
    EXPECT_NE(lines[i][26], ' ') << lines[i];
  }
  EXPECT_EQ(lines[11], "  --body <text>           Shown on hover; \"\" clears it");
  for (std::size_t i : {1u, 8u, 19u}) EXPECT_EQ(lines[i], "") << i;
  // The usage ends with the exit statuses, and "4 on --timeout" matches the status the time-out
  // tests expect.
  EXPECT_EQ(lines[22], "activity ended, 4 on --timeout. Turn on \"Allow live activities\" in");
  EXPECT_EQ(lines[23], "Kavo > Settings > Local API first.");
}

// Accepts a fraction or a percentage, with whitespace around the number and before the '%'. A
// percentage is divided by 100, so "2.5E+1%" is 25% and gives 0.25. An underflowing "1e-999"
// counts as 0 and is accepted, and so is "-0".
TEST(ActivityProgress, ReadsFractionsAndPercentages) {
  struct Case {
    const char* typed;
    double value;
  };
  const Case cases[] = {
      {"0.6", 0.6},      {"60%", 0.6},      {" 60 % ", 0.6}, {"\t60\xe2\x80\x83%\n", 0.6},
      {"100%", 1.0},     {"1", 1.0},        {"0", 0.0},      {"0%", 0.0},
      {"1e-1", 0.1},     {"+.5", 0.5},      {"1.", 1.0},     {"50.%", 0.5},
      {"2.5E+1%", 0.25}, {"0000.25", 0.25}, {"1e-999", 0.0}, {"-0", 0.0},
  };
  for (const Case& c : cases) {
    Result<double> r = parse_progress(c.typed);
    ASSERT_TRUE(r.ok()) << c.typed << ": " << r.message();
    // The comparison is exact, so "60%" must yield the very same double as the literal 0.6, not a
    // value a rounding step away.
    EXPECT_EQ(*r, c.value) << c.typed;
  }
}

// A number that reads but falls outside 0..1 gets the range message. That includes "60" without
// '%' (sixty as a fraction), the overflowing "1e999", infinities and NaN. The text is quoted
// exactly as typed, spaces included, as with " 2 ".
TEST(ActivityProgress, QuotesTheTextAsTypedInBothMessages) {
  const char* out_of_range[] = {"150%", "1.01", "-0.5", "inf",   "-Infinity",
                                "NaN",  "nan%", "60",   "1e999", " 2 "};
  for (const char* typed : out_of_range) {
    Result<double> r = parse_progress(typed);
    ASSERT_FALSE(r.ok()) << typed;
    EXPECT_EQ(r.message(),
              "progress \"" + std::string(typed) + "\" must be from 0 to 1 (or 0% to 100%)");
  }
  // Forms a general number reader would take (hex, locale commas, words) are not numbers here.
  const char* not_numbers[] = {"abc", "",    "%",   "60%%", "0,6",    "0x0.8p0", ".",
                               "e5",  "1e",  "1e+", "+-1",  "--1",    "infin",   "0.5 0.1",
                               "% 5", "5%5", "1_0", "\xff", "0.5\xff"};
  for (const char* typed : not_numbers) {
    Result<double> r = parse_progress(typed);
    ASSERT_FALSE(r.ok()) << typed;
    EXPECT_EQ(r.message(),
              "progress \"" + std::string(typed) + "\" is not a number like 0.6 or 60%");
  }
}

// Splits at the first '=' only, so "a=b=c" has the label "b=c", and trims both sides. With no '='
// the word gets the "must look like" message. An '=' with a side that is empty after trimming gets
// the "needs both" message.
TEST(ActivityButton, SplitsAtTheFirstEqualsSignAndTrims) {
  struct Case {
    const char* word;
    const char* result;  // [id][label], or the message
  };
  const Case cases[] = {
      {"retry=Retry", "[retry][Retry]"},
      {"  retry  =  Try again ", "[retry][Try again]"},
      {"a=b=c", "[a][b=c]"},
      {"Not Checked=\xe2\x80\x83x", "[Not Checked][x]"},
      {"retry", "button \"retry\" must look like id=Label, e.g. retry=Retry"},
      {"", "button \"\" must look like id=Label, e.g. retry=Retry"},
      {"=Retry", "button \"=Retry\" needs both an id and a label"},
      {"retry=", "button \"retry=\" needs both an id and a label"},
      {" \t= x", "button \" \t= x\" needs both an id and a label"},
      {"x=\xc2\xa0", "button \"x=\xc2\xa0\" needs both an id and a label"},
  };
  for (const Case& c : cases) {
    Result<Button> r = parse_button(c.word);
    // Turns a success and a failure into one string each, so one column of the table can hold
    // either.
    EXPECT_EQ(r.ok() ? "[" + r->id + "][" + r->label + "]" : r.message(), c.result) << c.word;
  }
}

// A parsed command in one line, so that the table below can state it.
std::string describe(const ActivityCommand& c) {
  // The kind is used as an index, so these names must stay in the same order as
  // ActivityCommand::Kind.
  static const char* const kKinds[] = {"Put", "Remove", "Wait", "List"};
  std::string s = kKinds[static_cast<int>(c.kind)];
  if (!c.id.empty()) s += " " + c.id;
  // Only a Put carries fields. In the expected texts the keys appear in alphabetical order.
  if (c.kind == ActivityCommand::Kind::Put) s += " " + json::write_compact(json::Value(c.fields));
  if (c.wait == ActivityCommand::WaitMode::UntilPressed) s += " until-pressed";
  if (c.timeout_seconds) s += " timeout=" + std::to_string(*c.timeout_seconds);
  if (c.config_path) s += " config=" + *c.config_path;
  return s;
}

// Returns describe() of the parsed command, or "error: " and the message, which is the form the
// tables use.
std::string parse(const Words& words) {
  Result<ActivityCommand> r = parse_activity_args(words);
  return r.ok() ? describe(*r) : "error: " + r.message();
}

struct ParseCase {
  Words words;
  std::string expected;  // describe() of the command, or "error: " and the message
};

// Each word is wrapped in brackets in the failure message, so empty words and words with spaces
// stay visible.
void check_table(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    std::string joined;
    for (const std::string& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(parse(c.words), c.expected) << joined;
  }
}

// start adds "source":"cli" unless --source is given. end without --failed adds state success and
// progress 1. With --failed it adds no progress, and --failed overrides --state. Every end clears
// the buttons unless some are given. A blank --body, --icon or --name becomes null, which clears
// the field, while an empty --title or --source stays "". The table tells end's progress (written
// 1) apart from a typed progress (written 1.0). A timeout may have a leading '+' or leading zeros
// and may go up to the largest 64-bit unsigned value.
TEST(ActivityParse, BuildsTheFieldsOfEachSubcommand) {
  check_table({
      {{"start", "build", "--title", "Build", "--progress", "60%", "--button", "retry=Retry"},
       R"(Put build {"buttons":[{"id":"retry","label":"Retry"}],"progress":0.6,"source":"cli","title":"Build"})"},
      {{"start", "b", "--title", "B", "--source", "ci", "--name", "CI", "--icon", "build",
        "--state", "waiting", "--body", "hover"},
       R"(Put b {"body":"hover","icon":"build","name":"CI","source":"ci","state":"waiting","title":"B"})"},
      {{"start", "b", "--title", "B", "--button", "ok=OK", "--wait-button", "--timeout", "+30"},
       R"(Put b {"buttons":[{"id":"ok","label":"OK"}],"source":"cli","title":"B"} until-pressed timeout=30)"},
      {{"start", "b", "--wait-button", "--button", "ok=OK", "--title", "B"},
       R"(Put b {"buttons":[{"id":"ok","label":"OK"}],"source":"cli","title":"B"} until-pressed)"},
      {{"end", "build"}, R"(Put build {"buttons":[],"progress":1,"state":"success"})"},
      {{"end", "build", "--failed"}, R"(Put build {"buttons":[],"state":"failed"})"},
      {{"end", "build", "--progress", "0.5"},
       R"(Put build {"buttons":[],"progress":0.5,"state":"success"})"},
      {{"end", "build", "--state", "running", "--failed"},
       R"(Put build {"buttons":[],"state":"failed"})"},
      {{"end", "build", "--state", "failed", "--title", "Broke", "--button", "r=Retry"},
       R"(Put build {"buttons":[{"id":"r","label":"Retry"}],"state":"failed","title":"Broke"})"},
      {{"update", "build"}, "Put build {}"},
      {{"update", "build", "--body", ""}, R"(Put build {"body":null})"},
      {{"update", "build", "--title", ""}, R"(Put build {"title":""})"},
      {{"update", "build", "--icon", " ", "--name", "\xe3\x80\x80", "--source", ""},
       R"(Put build {"icon":null,"name":null,"source":""})"},
      {{"update", "build", "--progress", "  1 "}, R"(Put build {"progress":1.0})"},
      {{"end", "build", "--remove", "--config", "p"}, "Remove build config=p"},
      {{"wait", "build"}, "Wait build"},
      {{"wait", "build", "--timeout", "030"}, "Wait build timeout=30"},
      {{"wait", "build", "--timeout", "18446744073709551615"},
       "Wait build timeout=18446744073709551615"},
      {{"list"}, "List"},
      {{"list", "--config", "/tmp/x.json"}, "List config=/tmp/x.json"},
      {{"list", "--config", ""}, "List config="},
  });
}

// The word after an option is always its value, even "--body". A repeated option keeps the last
// value. Buttons add up, and --no-buttons drops the ones given before it.
TEST(ActivityParse, ValuesAreTakenWhateverTheyLookLikeAndLaterOnesWin) {
  check_table({
      {{"update", "b", "--title", "--body"}, R"(Put b {"title":"--body"})"},
      {{"update", "b", "--title", "A", "--title", "B"}, R"(Put b {"title":"B"})"},
      {{"update", "b", "--body", "x", "--body", " "}, R"(Put b {"body":null})"},
      {{"list", "--config", "a", "--config", "b"}, "List config=b"},
      {{"wait", "b", "--timeout", "5", "--timeout", "7"}, "Wait b timeout=7"},
      {{"update", "b", "--button", "a=A", "--button", "b=B"},
       R"(Put b {"buttons":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})"},
      {{"update", "b", "--button", "a=A", "--no-buttons", "--button", "b=B"},
       R"(Put b {"buttons":[{"id":"b","label":"B"}]})"},
      {{"update", "b", "--no-buttons"}, R"(Put b {"buttons":[]})"},
      // The id comes first whatever it looks like: "--title" passes the id rule.
      {{"start", "--title", "Build"}, "error: unknown option Build for activity start"},
  });
}

// Ids must be 1 to 64 characters from the set named in the message, so 65 'x' fails. ".." passes
// that rule but gets its own message because it would change the request path. "--title=x" is not
// split at '='. State names are case-sensitive.
TEST(ActivityParse, ReportsTheFirstProblemWithItsMessage) {
  // Shared tail of the id message, which quotes the id as typed.
  const std::string id_tail = "\" must be 1-64 letters, digits, '-', '_' or '.'";
  check_table({
      {{}, "error: which activity command? start, update, end, wait or list"},
      {{"stop"}, "error: unknown activity command stop"},
      {{"Start", "b"}, "error: unknown activity command Start"},
      {{"start"}, "error: activity start needs an id"},
      {{"wait"}, "error: activity wait needs an id"},
      {{"end", "bad id"}, "error: activity id \"bad id" + id_tail},
      {{"update", std::string(65, 'x')}, "error: activity id \"" + std::string(65, 'x') + id_tail},
      {{"end", "..", "--remove"},
       "error: activity id \"..\" would change the request path; use another id"},
      {{"start", "b", "--title"}, "error: --title needs a value"},
      {{"list", "--config"}, "error: --config needs a value"},
      {{"start", "b", "--help"}, "error: unknown option --help for activity start"},
      {{"list", "extra"}, "error: unknown option extra for activity list"},
      {{"update", "b", "-t", "x"}, "error: unknown option -t for activity update"},
      {{"update", "b", "--title=x"}, "error: unknown option --title=x for activity update"},
      {{"update", "b", "--state", "Running"},
       "error: state must be one of running, waiting, success, failed"},
      {{"update", "b", "--progress", "0,6"},
       "error: progress \"0,6\" is not a number like 0.6 or 60%"},
      {{"update", "b", "--progress", " 150% "},
       "error: progress \" 150% \" must be from 0 to 1 (or 0% to 100%)"},
      {{"update", "b", "--button", "retry"},
       "error: button \"retry\" must look like id=Label, e.g. retry=Retry"},
      {{"update", "b", "--button", " =Retry"},
       "error: button \" =Retry\" needs both an id and a label"},
      // Left to right: whichever problem comes first wins.
      {{"update", "b", "--progress", "x", "--bogus"},
       "error: progress \"x\" is not a number like 0.6 or 60%"},
      {{"update", "b", "--bogus", "--progress", "x"},
       "error: unknown option --bogus for activity update"},
      // Problems with a word come before what the subcommand accepts.
      {{"list", "--title", "x", "--bogus"}, "error: unknown option --bogus for activity list"},
      {{"update", "b", "--title", "\xff"}, "error: --title needs valid UTF-8 text"},
  });
}

// Only a positive whole number with an optional leading '+' is allowed: no sign but '+', no
// spaces, units, fraction or exponent. It must fit in 64 bits unsigned, so 18446744073709551615 is
// accepted and 18446744073709551616 is refused.
TEST(ActivityParse, TimeOutMustBeAWholeNumberOfSeconds) {
  for (const char* value : {"0", "+0", "-5", "5s", "1.5", "", "+", "++5", " 5", "1e3",
                            "18446744073709551616", "99999999999999999999"}) {
    EXPECT_EQ(parse({"wait", "b", "--timeout", value}),
              "error: --timeout \"" + std::string(value) + "\" must be a whole number of seconds");
  }
}

// With --remove, end takes no other option. start takes --timeout only with --wait-button. update
// takes neither --remove nor --failed. The last two cases fix the order of the checks: these
// acceptance checks run before the checks for what a subcommand needs.
TEST(ActivityParse, RefusesOptionsThatDoNotGoWithTheSubcommand) {
  check_table({
      {{"list", "--title", "x"}, "error: options does not go with activity list"},
      {{"list", "--no-buttons"}, "error: options does not go with activity list"},
      {{"list", "--timeout", "5"}, "error: options does not go with activity list"},
      {{"list", "--failed"}, "error: options does not go with activity list"},
      {{"wait", "build", "--title", "x"}, "error: this option does not go with activity wait"},
      {{"wait", "build", "--wait-button", "--timeout", "3"},
       "error: this option does not go with activity wait"},
      {{"wait", "build", "--remove"}, "error: this option does not go with activity wait"},
      {{"end", "build", "--remove", "--failed"},
       "error: --remove with other options does not go with activity end"},
      {{"end", "build", "--remove", "--no-buttons"},
       "error: --remove with other options does not go with activity end"},
      {{"end", "build", "--remove", "--timeout", "5"},
       "error: --remove with other options does not go with activity end"},
      {{"end", "build", "--timeout", "5"},
       "error: --wait-button or --timeout does not go with activity end"},
      {{"end", "build", "--wait-button"},
       "error: --wait-button or --timeout does not go with activity end"},
      {{"start", "build", "--title", "B", "--timeout", "5"},
       "error: --timeout without --wait-button does not go with activity start"},
      {{"update", "build", "--failed"},
       "error: --remove or --failed does not go with activity update"},
      // Both checks fail: the first in order wins.
      {{"start", "build", "--title", "B", "--remove", "--timeout", "5"},
       "error: --remove or --failed does not go with activity start"},
      // What the subcommand accepts is checked before what it needs.
      {{"start", "build", "--failed"},
       "error: --remove or --failed does not go with activity start"},
  });
}

// A --title of only spaces counts as missing. Buttons cleared by a later --no-buttons do not count
// for --wait-button. On update, --wait-button points the user to `kavo activity wait`.
TEST(ActivityParse, ChecksWhatEachSubcommandNeeds) {
  check_table({
      {{"end", "build", "--state", "running"},
       "error: activity end takes --failed or --state success|failed"},
      {{"end", "build", "--state", "waiting"},
       "error: activity end takes --failed or --state success|failed"},
      {{"start", "build"}, "error: activity start needs --title"},
      {{"start", "build", "--title", "  "}, "error: activity start needs --title"},
      {{"start", "build", "--title", "B", "--wait-button"},
       "error: --wait-button needs at least one --button id=Label"},
      {{"start", "build", "--title", "B", "--button", "x=X", "--no-buttons", "--wait-button"},
       "error: --wait-button needs at least one --button id=Label"},
      {{"start", "build", "--wait-button"}, "error: activity start needs --title"},
      {{"update", "build", "--wait-button"},
       "error: --wait-button goes with activity start; use kavo activity wait"},
      {{"update", "build", "--wait-button", "--timeout", "5"},
       "error: --wait-button goes with activity start; use kavo activity wait"},
  });
}

// End to end: the built kavo against a scripted app.
class ActivityCommandLine : public ::testing::Test {
 protected:
  // Declared before settings_, like dir_, so that both are built when settings_ is initialised
  // from them.
  ScriptedApp app_;
  TempDir dir_;
  std::string settings_ = app_.write_settings(dir_.path());

  // Runs the built kavo with "activity" in front and the fixture's settings file as --config. The
  // environment holds only HOME and PATH.
  RunResult kavo(Words args) {
    args.insert(args.begin(), "activity");
    args.push_back("--config");
    args.push_back(settings_);
    testing::RunOptions options;
    options.env = {{"HOME", dir_.path()}, {"PATH", "/usr/bin:/bin"}};
    return testing::run_kavo(args, options);
  }
  // The HTTP request line of the i-th request, such as "PUT /v1/activities/build HTTP/1.1". at()
  // throws if fewer requests came.
  std::string request_line(std::size_t i) const {
    const std::string raw = app_.requests().at(i);
    return raw.substr(0, raw.find("\r\n"));
  }
};

// A 200 reply in the app's envelope: "ok" set to true and the given JSON as "data".
testing::ScriptedReply data_reply(const std::string& data) {
  return http_reply(200, R"({"ok":true,"data":)" + data + "}");
}

// A successful start writes nothing to either stream. The body is the same JSON the parser builds.
TEST_F(ActivityCommandLine, StartSendsTheFieldsAndPrintsNothing) {
  app_.push(data_reply(R"({"created":true,"activity":{"state":"running"}})"));
  RunResult r =
      kavo({"start", "build", "--title", "Build", "--progress", "60%", "--button", "retry=Retry"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(app_.requests().size(), 1u);
  EXPECT_EQ(request_line(0), "PUT /v1/activities/build HTTP/1.1");
  EXPECT_EQ(
      app_.body(0),
      R"({"buttons":[{"id":"retry","label":"Retry"}],"progress":0.6,"source":"cli","title":"Build"})");
}

// The four replies are taken in order by the four runs. list prints the data as indented JSON with
// two spaces per level and a final newline, and an empty list prints "[]".
TEST_F(ActivityCommandLine, EndRemoveAndListMakeTheirRequests) {
  app_.push(data_reply("{}"));
  app_.push(data_reply(R"({"removed":true})"));
  app_.push(data_reply("[]"));
  app_.push(data_reply(R"([{"id":"build","state":"running"}])"));
  EXPECT_EQ(kavo({"end", "build", "--failed"}).status, 0);
  EXPECT_EQ(kavo({"end", "build", "--remove"}).status, 0);
  RunResult empty = kavo({"list"});
  RunResult one = kavo({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(one.out, "[\n  {\n    \"id\": \"build\",\n    \"state\": \"running\"\n  }\n]\n");
  ASSERT_EQ(app_.requests().size(), 4u);
  EXPECT_EQ(request_line(0), "PUT /v1/activities/build HTTP/1.1");
  EXPECT_EQ(app_.body(0), R"({"buttons":[],"state":"failed"})");
  EXPECT_EQ(request_line(1), "DELETE /v1/activities/build HTTP/1.1");
  EXPECT_EQ(request_line(2), "GET /v1/activities HTTP/1.1");
}

// A parse failure prints "kavo activity: ", the message, a blank line and the usage to stderr. It
// exits with 2 and sends no request.
TEST_F(ActivityCommandLine, ParseFailureShowsMessageAndUsageWithStatusTwo) {
  RunResult r = kavo({"start", "build", "--title", "B", "--timeout", "5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kavo activity: --timeout without --wait-button does not go with activity "
            "start\n\n" +
                std::string(kActivityUsage) + "\n");
  EXPECT_TRUE(app_.requests().empty());
}

// A press exits with 0 and prints the button id on stdout. An end before any press exits with 3,
// naming the state when there is one. Any other event exits with 1 and echoes the data. Without
// --timeout the request asks for 300 seconds.
TEST_F(ActivityCommandLine, WaitOutcomesBecomeExitStatuses) {
  struct Case {
    std::string data;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {R"({"event":"pressed","button":"retry"})", 0, "retry\n", ""},
      {R"({"event":"ended","state":"failed"})", 3, "",
       "The activity ended (failed) before a button was pressed.\n"},
      {R"({"event":"ended"})", 3, "", "The activity ended before a button was pressed.\n"},
      {R"({"event":"later"})", 1, "",
       "Kavo answered the wait with something unexpected: {\"event\":\"later\"}\n"},
  };
  for (const Case& c : cases) {
    app_.push(data_reply(c.data));
    RunResult r = kavo({"wait", "build"});
    EXPECT_EQ(r.status, c.status) << c.data;
    EXPECT_EQ(r.out, c.out) << c.data;
    EXPECT_EQ(r.err, c.err) << c.data;
  }
  EXPECT_EQ(request_line(0), "GET /v1/activities/build/wait?timeout=300 HTTP/1.1");
}

TEST_F(ActivityCommandLine, TimeOutEndsWithStatusFourOnceTheDeadlinePassed) {
  // The app answers "timeout" only after the one-second deadline, so kavo asks once.
  app_.push(http_reply(200, R"({"ok":true,"data":{"event":"timeout","state":"running"}})",
                       std::chrono::milliseconds(1100)));
  // The one-second limit is passed on as timeout=1 in the query.
  RunResult r = kavo({"wait", "build", "--timeout", "1"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No button was pressed in time.\n");
  ASSERT_EQ(app_.requests().size(), 1u);
  EXPECT_EQ(request_line(0), "GET /v1/activities/build/wait?timeout=1 HTTP/1.1");
}

// With --wait-button, start sends the PUT first and the wait request only after a successful
// reply.
TEST_F(ActivityCommandLine, StartWaitButtonWaitsOnlyAfterTheAppAccepted) {
  app_.push(data_reply(R"({"created":true})"));
  app_.push(data_reply(R"({"event":"pressed","button":"ok"})"));
  RunResult pressed =
      kavo({"start", "build", "--title", "B", "--button", "ok=OK", "--wait-button"});
  EXPECT_EQ(pressed.status, 0) << pressed.err;
  EXPECT_EQ(pressed.out, "ok\n");
  ASSERT_EQ(app_.requests().size(), 2u);
  EXPECT_EQ(request_line(1), "GET /v1/activities/build/wait?timeout=300 HTTP/1.1");

  // A 403 becomes status 1. The app's error text is printed with a hint on where to allow live
  // activities.
  app_.push(http_reply(403, R"({"ok":false,"error":"Live activities are switched off."})"));
  RunResult refused =
      kavo({"start", "build", "--title", "B", "--button", "ok=OK", "--wait-button"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Kavo refused: Live activities are switched off. Turn on \"Allow live activities\" in "
            "Kavo > Settings > Local API.\n");
  // Two requests from the first run plus the one PUT of the second.
  EXPECT_EQ(app_.requests().size(), 3u);  // no wait after the refusal
}

// No settings file exists at the given path. kavo exits with 1 and its error names the path it
// looked for.
TEST_F(ActivityCommandLine, AppNotRunningIsStatusOne) {
  TempDir other;
  const std::string missing = other.path() + "/none.json";
  testing::RunOptions options;
  options.env = {{"HOME", other.path()}};
  RunResult r = testing::run_kavo({"activity", "list", "--config", missing}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
}

// What kavo wrote on a terminal, cut at each return-and-erase: the lines it drew in order, and
// what stood after the last erase.
struct TerminalOutput {
  std::vector<std::string> drawn;
  std::string after;
};

// Cuts stderr at each "\r\x1b[K" (carriage return, then erase to end of line). For example,
// "\r\x1b[KA\r\x1b[KB\r\x1b[Kdone\n" gives the pieces "", "A", "B" and "done\n", so drawn is {A,
// B} and after is "done\n". Each drawing is both preceded and followed by an erase.
TerminalOutput split_terminal(const std::string& err) {
  constexpr std::string_view kClear = "\r\x1b[K";
  TerminalOutput t;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = err.find(kClear, start)) != std::string::npos;) {
    pieces.push_back(err.substr(start, at - start));
    start = at + kClear.size();
  }
  pieces.push_back(err.substr(start));
  // Output that does not begin with an erase has no drawings, and all of it counts as what came
  // after.
  if (pieces.size() < 2 || !pieces.front().empty()) return TerminalOutput{{}, err};
  t.drawn.assign(pieces.begin() + 1, pieces.end() - 1);
  t.after = pieces.back();
  return t;
}

// Each case uses its own ScriptedApp and gives stderr a terminal of the given width. The line
// shows the elapsed seconds and, with --timeout, the time left in minutes and seconds. At 30
// columns the line is cut to 29 characters, "Waiting for a button on the K". With TERM=dumb
// nothing is drawn.
TEST_F(ActivityCommandLine, WaitShowsALiveLineOnATerminalAndErasesItFirst) {
  struct Case {
    std::string name;
    Words args;
    std::vector<testing::ScriptedReply> replies;
    unsigned short columns;
    std::string term;
    int status;
    std::string out;
    // The line at 0 s; each later drawing is the one for the next second.
    std::vector<std::string> lines;
    std::size_t least_drawings;
    std::string after;
  };
  const auto pressed = [](std::chrono::milliseconds after) {
    return http_reply(200, R"({"ok":true,"data":{"event":"pressed","button":"ok"}})", after);
  };
  const std::vector<Case> cases = {
      {"wait with a time-out",
       {"wait", "build", "--timeout", "90"},
       {pressed(std::chrono::milliseconds(2200))},
       120,
       "xterm",
       0,
       "ok\n",
       {"Waiting for a button on the Kavo island (0 s, 1 min 30 s left)",
        "Waiting for a button on the Kavo island (1 s, 1 min 29 s left)",
        "Waiting for a button on the Kavo island (2 s, 1 min 28 s left)"},
       3,
       ""},
      {"start --wait-button, after the app accepted",
       {"start", "build", "--title", "B", "--button", "ok=OK", "--wait-button"},
       {data_reply(R"({"created":true})"), pressed(std::chrono::milliseconds(1200))},
       120,
       "xterm-256color",
       0,
       "ok\n",
       {"Waiting for a button on the Kavo island (0 s)",
        "Waiting for a button on the Kavo island (1 s)"},
       2,
       ""},
      {"time-out message on a clean line",
       {"wait", "build", "--timeout", "1"},
       {http_reply(200, R"({"ok":true,"data":{"event":"timeout","state":"running"}})",
                   std::chrono::milliseconds(1100))},
       120,
       "xterm",
       4,
       "",
       {"Waiting for a button on the Kavo island (0 s, 1 s left)",
        "Waiting for a button on the Kavo island (1 s, 0 s left)"},
       1,
       "No button was pressed in time.\n"},
      {"cut to the terminal's width",
       {"wait", "build", "--timeout", "3600"},
       {pressed(std::chrono::milliseconds(1200))},
       30,
       "xterm",
       0,
       "ok\n",
       {"Waiting for a button on the K", "Waiting for a button on the K"},
       2,
       ""},
      {"a dumb terminal gets none",
       {"wait", "build", "--timeout", "1"},
       {http_reply(200, R"({"ok":true,"data":{"event":"timeout","state":"running"}})",
                   std::chrono::milliseconds(1100))},
       120,
       "dumb",
       4,
       "",
       {},
       0,
       "No button was pressed in time.\n"},
  };
  for (const Case& c : cases) {
    ScriptedApp app;
    for (const testing::ScriptedReply& reply : c.replies) app.push(reply);
    Words args = c.args;
    args.insert(args.begin(), "activity");
    args.push_back("--config");
    args.push_back(app.write_settings(dir_.path()));
    testing::RunOptions options;
    options.env = {{"HOME", dir_.path()}, {"PATH", "/usr/bin:/bin"}, {"TERM", c.term}};
    // Makes stderr a terminal with this many columns.
    options.stderr_terminal = c.columns;
    RunResult r = testing::run_kavo(args, options);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    const TerminalOutput t = split_terminal(r.err);
    EXPECT_EQ(t.after, c.after) << c.name;
    // With no drawings expected, stderr must be exactly the closing text, with no escape sequences
    // at all.
    if (c.least_drawings == 0) {
      EXPECT_EQ(r.err, c.after) << c.name;
      continue;
    }
    // The wait ends when the app answers, so on a slow machine one more second may be drawn.
    EXPECT_GE(t.drawn.size(), c.least_drawings) << c.name << ": " << r.err;
    EXPECT_LE(t.drawn.size(), c.least_drawings + 1) << c.name << ": " << r.err;
    // Only the drawings present in both lists are compared, so the one extra drawing allowed above
    // is not checked.
    for (std::size_t i = 0; i < t.drawn.size() && i < c.lines.size(); ++i) {
      EXPECT_EQ(t.drawn[i], c.lines[i]) << c.name << " at " << i << " s";
    }
  }
}

TEST_F(ActivityCommandLine, StopSignalDuringAWaitErasesTheLiveLineThenEndsKavo) {
  // When the terminal holds kavo's output (Ctrl-S, or a terminal that reads nothing), the
  // drawing or the erase blocks; the signal still ends kavo, within a grace of 2 s. This test's
  // own limit of 10 s kills a kavo that would not end, which then shows as SIGKILL.
  enum class Held {
    kNever,
    kFromTheStart,    // the first drawing, on the main thread, blocks
    kWhileWaiting,    // the erase or the next drawing blocks
    kThenTakenAgain,  // held while the signal comes, taken again at once: the erase gets out
  };
  struct Case {
    int sig;
    bool terminal;
    Held held;
  };
  // Without a terminal there is no line and no handler: the signal's own action, nothing written.
  std::vector<Case> cases = {{SIGINT, false, Held::kNever}};
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (Held held :
         {Held::kNever, Held::kFromTheStart, Held::kWhileWaiting, Held::kThenTakenAgain})
      cases.push_back({sig, true, held});
  }
  // Set when held-from-the-start cases are passed over, so that the test can report a skip after
  // running all the others.
  bool left_out = false;
  for (const Case& c : cases) {
    // A signal sent before the handlers are in place ends kavo the same way, so the case would
    // pass without showing anything.
    if (c.held == Held::kFromTheStart && testing::kSignalHandlersUnseen) {
      left_out = true;
      continue;
    }
    // Indexed by the Held value, so these must stay in the enum's order.
    const char* const held_names[] = {"", ", output held from the start",
                                      ", output held while waiting", ", output held then taken"};
    const std::string name = std::string(strsignal(c.sig)) + (c.terminal ? "" : ", no terminal") +
                             held_names[static_cast<int>(c.held)];
    ScriptedApp app;
    // The reply comes 30 s late, well past the 10 s run limit, so kavo is still waiting whenever
    // the signal arrives.
    app.push(http_reply(200, R"({"ok":true,"data":{"event":"pressed","button":"ok"}})",
                        std::chrono::seconds(30)));
    testing::RunOptions options;
    options.env = {{"HOME", dir_.path()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
    if (c.terminal) options.stderr_terminal = 120;
    // Holding the output from the start is set at launch, before kavo draws anything.
    options.terminal_output_held = c.held == Held::kFromTheStart;
    options.timeout = std::chrono::seconds(10);
    testing::KavoSession kavo(
        {"activity", "wait", "build", "--config", app.write_settings(dir_.path())}, options);
    if (c.held == Held::kFromTheStart) {
      ASSERT_TRUE(kavo.wait_until_caught(c.sig)) << name;
    } else {
      if (c.terminal) {
        ASSERT_TRUE(kavo.wait_for_error("Waiting for a button on the Kavo island (0 s)")) << name;
      }
      // The request goes out after the line is drawn, so kavo is waiting now.
      for (int i = 0; i < 2000 && app.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(app.requests().size(), 1u) << name;
    }
    if (c.held == Held::kWhileWaiting || c.held == Held::kThenTakenAgain) {
      ASSERT_TRUE(kavo.hold_terminal_output(true)) << name;
    }
    kavo.signal(c.sig);
    if (c.held == Held::kThenTakenAgain) {
      ASSERT_TRUE(kavo.hold_terminal_output(false)) << name;
    }
    const RunResult r = kavo.finish();
    // kavo must end by the signal itself, not with an exit status. A run that has to be killed at
    // the limit shows SIGKILL here.
    EXPECT_EQ(r.signal, c.sig) << name << ": status " << r.status;
    EXPECT_EQ(r.out, "") << name;
    // With no terminal, or with output held from the start, the expected stderr is empty.
    if (!c.terminal || c.held == Held::kFromTheStart) {
      EXPECT_EQ(r.err, "") << name;
      continue;
    }
    const TerminalOutput t = split_terminal(r.err);
    if (c.held == Held::kWhileWaiting) {
      // Whatever the terminal took before it held the output; the erase never got there.
      EXPECT_EQ(r.err.rfind("\r\x1b[KWaiting for a button on the Kavo island (0 s)", 0), 0u)
          << name << ": " << r.err;
      continue;
    }
    // An empty tail means the erase was the last thing written, so the terminal is left on a clean
    // line.
    EXPECT_EQ(t.after, "") << name << ": the line stays on the screen: " << r.err;
    ASSERT_FALSE(t.drawn.empty()) << name << ": " << r.err;
    EXPECT_EQ(t.drawn.front(), "Waiting for a button on the Kavo island (0 s)") << name;
  }
  if (left_out) {
    GTEST_SKIP() << "the cases with the output held from the start did not run: "
                 << testing::kSignalHandlersUnseen;
  }
}

// The build script of the README's section for script writers, run by /bin/sh against the
// stand-in app.
class ExampleBuildScript : public ::testing::Test {
 protected:
  TempDir dir_;
  // dir_ is declared first, so its path exists when these two are initialised.
  std::string script_ = dir_.path() + "/build.sh";
  std::string bin_ = dir_.path() + "/bin";

  // Copies the script that starts with "#!/bin/sh" right after a "```sh" line in the README one
  // directory above this file's directory. The copy runs up to the closing fence, which is left
  // out. The shebang line is written first by the do-while. A bin directory holding a kavo symlink
  // then goes first on PATH, so the script finds the built binary.
  void SetUp() override {
    const auto doc = std::filesystem::path(__FILE__).parent_path().parent_path() / "README.md";
    std::ifstream in(doc);
    ASSERT_TRUE(in) << doc;
    std::string line, previous;
    while (std::getline(in, line) && !(previous == "```sh" && line == "#!/bin/sh")) {
      previous = line;
    }
    ASSERT_EQ(line, "#!/bin/sh") << "no build script in " << doc;
    std::ofstream out(script_);
    do {
      out << line << "\n";
    } while (std::getline(in, line) && line != "```");
    out.close();
    ASSERT_TRUE(out);
    std::filesystem::create_directory(bin_);
    std::filesystem::create_symlink(testing::kavo_binary(), bin_ + "/kavo");
  }

  // Runs /bin/sh with the script and the steps as arguments. KAVO_HOME is the directory of the
  // app's settings. RETRY_WAIT is passed to the script and defaults to "900".
  RunResult build(const testing::StandinApp& app, std::vector<std::string> steps,
                  const std::string& retry_wait = "900") {
    steps.insert(steps.begin(), script_);
    testing::RunOptions options;
    options.binary = "/bin/sh";
    options.cwd = dir_.path();
    options.env = {{"PATH", bin_ + ":/usr/bin:/bin"},
                   {"HOME", dir_.path()},
                   {"KAVO_HOME", std::filesystem::path(app.settings_path()).parent_path()},
                   {"RETRY_WAIT", retry_wait}};
    return testing::run_kavo(steps, options);
  }

  // Gives the compact JSON of one field of activity "build-main", or a marker text when the
  // activity or the field is missing.
  static std::string field(const testing::StandinApp& app, const char* key) {
    std::optional<json::Value> activity = app.activity("build-main");
    if (!activity) return "(no activity)";
    const json::Value* value = activity->find(key);
    return value != nullptr ? json::write_compact(*value) : "(none)";
  }
};

// Two passing steps end the activity as success with progress 1 and a body counting the steps.
TEST_F(ExampleBuildScript, EndsAsSuccessWhenEveryStepPasses) {
  TempDir app_dir;
  testing::StandinApp app(app_dir.path());
  RunResult r = build(app, {"true", "echo step two"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "step two\n");
  EXPECT_EQ(field(app, "state"), "\"success\"");
  EXPECT_EQ(field(app, "progress"), "1");
  EXPECT_EQ(field(app, "body"), "\"All 2 steps passed\"");
}

TEST_F(ExampleBuildScript, RetryPressedRunsTheStepsAgain) {
  TempDir app_dir;
  testing::StandinOptions options;
  options.press_after = std::chrono::milliseconds(50);
  testing::StandinApp app(app_dir.path(), options);
  // The second step fails once, then passes.
  RunResult r = build(app, {"true", "test -e fixed || { touch fixed; false; }"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(app, "state"), "\"success\"");
  std::size_t waits = 0;
  for (const testing::HttpRequest& request : app.requests()) {
    if (request.target == "/v1/activities/build-main/wait?timeout=300") ++waits;
  }
  // Exactly one wait means one retry, asked for with a 300 second time-out.
  EXPECT_EQ(waits, 1u);
}

TEST_F(ExampleBuildScript, NoPressInTimeEndsAsFailure) {
  TempDir app_dir;
  testing::StandinApp app(app_dir.path());
  // With RETRY_WAIT at 1 and no press, the build fails at "false" and "echo never" never runs.
  RunResult r = build(app, {"true", "false", "echo never"}, "1");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(field(app, "state"), "\"failed\"");
  EXPECT_EQ(field(app, "body"), "\"Failed: false\"");
  // The failed activity keeps no buttons.
  EXPECT_EQ(field(app, "buttons"), "[]");
}

TEST_F(ExampleBuildScript, BuildStillRunsWithoutTheApp) {
  TempDir app_dir;
  {
    testing::StandinApp gone(app_dir.path());  // leaves a local-api.json with a port now closed
  }
  testing::RunOptions options;
  options.binary = "/bin/sh";
  options.cwd = dir_.path();
  // No HOME is set here, only KAVO_HOME for the settings.
  options.env = {
      {"PATH", bin_ + ":/usr/bin:/bin"}, {"KAVO_HOME", app_dir.path()}, {"RETRY_WAIT", "1"}};
  // The steps still run and the exit status follows them.
  RunResult ok = testing::run_kavo({script_, "echo built"}, options);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "built\n");
  RunResult failed = testing::run_kavo({script_, "false"}, options);
  EXPECT_EQ(failed.status, 1);
  // The failure run reports that Kavo could not be reached, and still exits with 1.
  EXPECT_NE(failed.err.find("Could not reach Kavo"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace kavo
