/*
 * Tests the argument rules and built-in tools of tools.h in three layers. First, text_argument and
 * whole_number_argument are checked on their own. Then call_tool runs against a FakeApi, which
 * records each request sent and returns a preset answer or failure, so the tests can check what is
 * sent, the refusals and the wording of results. The built-in tool list is also read back and
 * compared with kBuiltinTools, with the README, the man page and the formula, each read from the
 * source tree. Last, ToolsAgainstApp sends real HTTP through api_call_for to a ScriptedApp and
 * checks the raw request lines and bodies.
 */
#include "tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected_server.h"
#include "fake_api.h"
#include "fake_app.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "run_kavo.h"
#include "tool_args.h"

namespace kavo {
namespace {

using testing::FakeApi;
using testing::parse_args;
using testing::SentRequest;

using std::chrono::seconds;

// A text that fails to parse marks the test failed but returns a null Value, so the remaining
// cases still run.
json::Value parse_value(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The outcome of an argument rule, written as the value or "!" and the refusal.
template <typename T>
std::string describe(const Result<std::optional<T>>& result) {
  // A refusal shows as "!" plus the message, an absent value as "absent", and a value as "=" plus
  // its text. Whole numbers go through std::to_string, so 1000 reads "=1000".
  if (!result.ok()) return "!" + result.message();
  if (!*result) return "absent";
  if constexpr (std::is_same_v<T, std::string>) {
    return "=" + **result;
  } else {
    return "=" + std::to_string(**result);
  }
}

TEST(TextArgument, FollowsTheRule) {
  // 120 copies of U+00E9 are 120 characters but 240 bytes, so these cases pass only if the limit
  // counts characters.
  const std::string e_acute_120 = repeat("\u00e9", 120);
  const struct {
    std::string args;
    std::optional<std::size_t> max;
    bool required;
    std::string expected;
  } cases[] = {
      {R"({})", 120, true, "!title must be a non-empty string"},
      {R"({})", 120, false, "absent"},
      {R"({"title":null})", 120, true, "!title must be a non-empty string"},
      {R"({"title":null})", 120, false, "absent"},
      {R"({"Title":"x"})", 120, false, "absent"},
      {R"({"title":5})", 120, false, "!title must be a non-empty string"},
      {R"({"title":true})", 120, false, "!title must be a non-empty string"},
      {R"({"title":["x"]})", 120, false, "!title must be a non-empty string"},
      {R"({"title":{}})", 120, false, "!title must be a non-empty string"},
      {R"({"title":"   "})", 120, true, "!title must be a non-empty string"},
      {R"({"title":"   "})", 120, false, "absent"},
      {R"({"title":""})", 120, false, "absent"},
      // Unicode white space, not only ASCII, is trimmed; inner white space stays.
      {"{\"title\":\" \\u3000a \\u00a0b\\n\\u2028\"}", 120, true, "=a \u00a0b"},
      {"{\"title\":\"\\u3000\\u0085\"}", 120, true, "!title must be a non-empty string"},
      // Characters, not bytes, are counted, and only after trimming.
      {R"({"title":")" + e_acute_120 + R"("})", 120, true, "=" + e_acute_120},
      {R"({"title":"  )" + e_acute_120 + R"(  "})", 120, true, "=" + e_acute_120},
      {R"({"title":")" + e_acute_120 + R"(x"})", 120, true, "!title is longer than 120 characters"},
      {R"({"title":")" + std::string(10000, 'x') + R"("})", std::nullopt, true,
       "=" + std::string(10000, 'x')},
  };
  // Each case parses its JSON text into arguments and compares the rule's outcome, written by
  // describe, with the expected string.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(text_argument(parse_args(c.args), "title", c.max, c.required)), c.expected)
        << c.args;
  }
}

TEST(WholeNumberArgument, TakesOnlyPlainDigitsInRange) {
  // Every refusal below uses this one message, whether the value is out of range, fractional, in
  // exponent form, negative zero, too large for 64 bits or of another JSON type.
  const std::string kRefusal = "!durationMs must be a whole number from 1000 to 30000";
  const struct {
    std::string value;  // the member's JSON text, empty for absent
    std::string expected;
  } cases[] = {
      {"", "absent"},         {"null", "absent"},
      {"1000", "=1000"},      {"30000", "=30000"},
      {"5000", "=5000"},      {"999", kRefusal},
      {"30001", kRefusal},    {"0", kRefusal},
      {"-1", kRefusal},       {"-0", kRefusal},
      {"5000.0", kRefusal},   {"1e3", kRefusal},
      {"5E3", kRefusal},      {"18446744073709551616", kRefusal},
      {"\"5000\"", kRefusal}, {"true", kRefusal},
      {"[5000]", kRefusal},   {"{}", kRefusal},
  };
  for (const auto& c : cases) {
    // An empty value stands for a member left out, so the arguments are just {}.
    const std::string args = c.value.empty() ? "{}" : R"({"durationMs":)" + c.value + "}";
    EXPECT_EQ(describe(whole_number_argument(parse_args(args), "durationMs", 1000, 30000)),
              c.expected)
        << args;
  }
  // The same rule with other bounds names its own member and range in the refusal.
  EXPECT_EQ(describe(whole_number_argument(parse_args(R"({"limit":51})"), "limit", 1, 50)),
            "!limit must be a whole number from 1 to 50");
}

// The name and source put into each notify body come from here: "Zed Editor" and "mcp-zed".
const Source kSource{"mcp-zed", "Zed Editor", std::nullopt};

// The expected bodies are compact JSON with members in sorted key order and trimmed values.
// Unknown arguments such as "extra" are dropped.
TEST(BuiltinTools, SendOneRequestWithTheirBodyPermissionAndTimeOut) {
  const std::string long_line = repeat("\u00fc", 10000);
  const struct {
    std::string tool;
    std::string args;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    Permission permission;
  } cases[] = {
      {"notify", R"({"title":" Build done "})", "POST", "/v1/notify",
       R"({"name":"Zed Editor","source":"mcp-zed","title":"Build done"})", Permission::Messages},
      // A blank body is left out; durationMs is sent as an integer at both ends of its range.
      {"notify", R"({"title":"t","body":" \t ","durationMs":1000,"extra":1})", "POST", "/v1/notify",
       R"({"durationMs":1000,"name":"Zed Editor","source":"mcp-zed","title":"t"})",
       Permission::Messages},
      {"notify", R"({"title":"t","body":" b ","durationMs":30000})", "POST", "/v1/notify",
       R"({"body":"b","durationMs":30000,"name":"Zed Editor","source":"mcp-zed","title":"t"})",
       Permission::Messages},
      // The date is not matched against the schema's pattern; a blank project is left out.
      {"add_todo", R"({"title":"Ship it","date":" tomorrow ","project":"  "})", "POST", "/v1/todos",
       R"({"date":"tomorrow","title":"Ship it"})", Permission::Changes},
      {"add_todo", R"({"title":"a","date":"2025-01-02","project":"kavo"})", "POST", "/v1/todos",
       R"({"date":"2025-01-02","project":"kavo","title":"a"})", Permission::Changes},
      {"append_note", R"({"text":")" + long_line + R"( "})", "PUT", "/v1/note",
       R"({"append":")" + long_line + R"("})", Permission::Changes},
      // The app is always asked for 50 entries; limit and query stay here.
      {"read_clipboard", R"({})", "GET", "/v1/clipboard?limit=50", std::nullopt,
       Permission::ClipboardHistory},
      {"read_clipboard", R"({"limit":3,"query":"x"})", "GET", "/v1/clipboard?limit=50",
       std::nullopt, Permission::ClipboardHistory},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // A fresh FakeApi per case, so sent holds only this call's request.
    ToolResult result = call_tool(api.call(), c.tool, parse_args(c.args), kSource);
    EXPECT_NE(result.kind, ToolResult::Kind::InvalidCall) << c.args << ": " << result.text;
    ASSERT_EQ(api.sent.size(), 1u) << c.args;
    const SentRequest& sent = api.sent[0];
    EXPECT_EQ(sent.method, c.method) << c.args;
    EXPECT_EQ(sent.path, c.path) << c.args;
    EXPECT_EQ(sent.body, c.body) << c.args;
    EXPECT_EQ(sent.permission, c.permission) << c.args;
    // Every built-in tool here is expected to send its request with a 20-second read time-out.
    EXPECT_EQ(sent.read_timeout, seconds(20)) << c.args;
  }
}

// When several arguments are wrong, only the first in the tool's checking order is reported. For
// example, a blank title with durationMs 1 reports the title.
TEST(BuiltinTools, RefuseBadArgumentsInOrderWithoutSending) {
  const struct {
    std::string tool;
    std::string args;
    std::string message;
  } cases[] = {
      {"notify", R"({})", "title must be a non-empty string"},
      {"notify", R"({"title":"  ","durationMs":1})", "title must be a non-empty string"},
      {"notify", R"({"title":")" + std::string(121, 'x') + R"("})",
       "title is longer than 120 characters"},
      {"notify", R"({"title":"t","body":5,"durationMs":1})", "body must be a non-empty string"},
      {"notify", R"({"title":"t","body":")" + std::string(501, 'x') + R"("})",
       "body is longer than 500 characters"},
      {"notify", R"({"title":"t","durationMs":999})",
       "durationMs must be a whole number from 1000 to 30000"},
      {"notify", R"({"title":"t","durationMs":5000.0})",
       "durationMs must be a whole number from 1000 to 30000"},
      {"add_todo", R"({"date":5})", "title must be a non-empty string"},
      {"add_todo", R"({"title":")" + std::string(501, 'x') + R"("})",
       "title is longer than 500 characters"},
      {"add_todo", R"({"title":"t","date":5,"project":5})", "date must be a non-empty string"},
      {"add_todo", R"({"title":"t","project":")" + std::string(501, 'x') + R"("})",
       "project is longer than 500 characters"},
      {"append_note", R"({})", "text must be a non-empty string"},
      {"append_note", R"({"text":" "})", "text must be a non-empty string"},
      {"read_clipboard", R"({"limit":51,"query":42})", "limit must be a whole number from 1 to 50"},
      {"read_clipboard", R"({"limit":0})", "limit must be a whole number from 1 to 50"},
      {"read_clipboard", R"({"limit":"5"})", "limit must be a whole number from 1 to 50"},
      {"read_clipboard", R"({"query":42})", "query must be a non-empty string"},
      {"Notify", R"({"title":"t"})", "Unknown tool: Notify"},
      {"notify ", R"({"title":"t"})", "Unknown tool: notify "},
      {"", R"({})", "Unknown tool: "},
  };
  for (const auto& c : cases) {
    FakeApi api;
    EXPECT_EQ(call_tool(api.call(), c.tool, parse_args(c.args), kSource),
              ToolResult::invalid_call(c.message))
        << c.tool << " " << c.args;
    // A refused call must send nothing at all.
    EXPECT_TRUE(api.sent.empty()) << c.tool << " " << c.args;
  }
}

TEST(BuiltinTools, TurnTheAnswerIntoTheirText) {
  // Any answer other than a JSON object whose "shown" is the literal true gives this text. That
  // includes the string "true", a missing member, null and an array.
  const std::string kMuted =
      "Kavo received the message but did not show it: the source \"Zed Editor\" is muted in Kavo "
      "> Settings > Local API, or Do Not Disturb or game mode is on.";
  const struct {
    std::string tool;
    std::string args;
    std::string data;  // JSON text of the answer's data
    std::string text;
  } cases[] = {
      {"notify", R"({"title":"t"})", R"({"shown":true})", "Shown on the Kavo island."},
      {"notify", R"({"title":"t"})", R"({"shown":false})", kMuted},
      {"notify", R"({"title":"t"})", R"({"shown":"true"})", kMuted},
      {"notify", R"({"title":"t"})", R"({})", kMuted},
      {"notify", R"({"title":"t"})", R"(null)", kMuted},
      {"notify", R"({"title":"t"})", R"([true])", kMuted},
      {"add_todo", R"({"title":"t"})", R"({"title":"t","id":"x1","list":"today"})",
       R"(Added to Kavo's todos: {"id":"x1","list":"today","title":"t"})"},
      {"add_todo", R"({"title":"t"})", R"(null)", "Added to Kavo's todos: null"},
      {"add_todo", R"({"title":"t"})", R"("ok\n")", R"(Added to Kavo's todos: "ok\n")"},
      {"append_note", R"({"text":"t"})", R"({"anything":1})", "Appended to today's note in Kavo."},
      {"append_note", R"({"text":"t"})", R"(null)", "Appended to today's note in Kavo."},
  };
  for (const auto& c : cases) {
    FakeApi api;
    // The answer's data becomes what the FakeApi returns for the call.
    api.answer = parse_value(c.data);
    EXPECT_EQ(call_tool(api.call(), c.tool, parse_args(c.args), kSource),
              ToolResult::success(c.text))
        << c.tool << " " << c.data;
  }
}

// A failure from the request comes back as a failure with the same message and no added text.
TEST(BuiltinTools, PassAFailedRequestOnUnchanged) {
  const struct {
    std::string tool;
    std::string args;
  } cases[] = {
      {"notify", R"({"title":"t"})"},
      {"add_todo", R"({"title":"t"})"},
      {"append_note", R"({"text":"t"})"},
      {"read_clipboard", R"({})"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    api.answer = fail("Kavo is not running.");
    EXPECT_EQ(call_tool(api.call(), c.tool, parse_args(c.args), kSource),
              ToolResult::failure("Kavo is not running."))
        << c.tool;
  }
}

TEST(ReadClipboard, FiltersAndLimitsTheNewestEntries) {
  const std::string kNone = "No matching text in Kavo's clipboard history.";
  // Five entries in the app's newest-first order: a full one with an extra "app" member, two
  // partial ones, a bare string, and one whose text is a number.
  const std::string kItems =
      R"({"items":[)"
      R"({"id":"a","text":"say HELLO world","copiedAt":"t1","favorite":true,"truncated":false,"app":"x"},)"
      R"({"id":"b","text":"goodbye"},)"
      R"({"id":"c","text":"hello again","favorite":false},)"
      R"("not an entry",)"
      R"({"id":"d","text":7})"
      R"(]})";
  const struct {
    std::string args;
    std::string data;
    std::string text;
  } cases[] = {
      // Mixed case and spaces around the query; the first match only with limit 1; the entry
      // keeps exactly five members, with null for what the app left out.
      {R"({"query":"  HeLLo ","limit":1})", kItems,
       "[\n  {\n    \"copiedAt\": \"t1\",\n    \"favorite\": true,\n    \"id\": \"a\",\n"
       "    \"text\": \"say HELLO world\",\n    \"truncated\": false\n  }\n]"},
      {R"({"query":"hello"})", kItems,
       "[\n  {\n    \"copiedAt\": \"t1\",\n    \"favorite\": true,\n    \"id\": \"a\",\n"
       "    \"text\": \"say HELLO world\",\n    \"truncated\": false\n  },\n  {\n"
       "    \"copiedAt\": null,\n    \"favorite\": false,\n    \"id\": \"c\",\n"
       "    \"text\": \"hello again\",\n    \"truncated\": null\n  }\n]"},
      // Without a query every entry is kept, whatever it is, up to the limit.
      {R"({"limit":5})", R"({"items":[{"id":"b","text":"goodbye"},"x",{"text":7}]})",
       "[\n  {\n    \"copiedAt\": null,\n    \"favorite\": null,\n    \"id\": \"b\",\n"
       "    \"text\": \"goodbye\",\n    \"truncated\": null\n  },\n  {\n"
       "    \"copiedAt\": null,\n    \"favorite\": null,\n    \"id\": null,\n"
       "    \"text\": null,\n    \"truncated\": null\n  },\n  {\n"
       "    \"copiedAt\": null,\n    \"favorite\": null,\n    \"id\": null,\n"
       "    \"text\": 7,\n    \"truncated\": null\n  }\n]"},
      // Full lower case on both sides: the Kelvin sign lowers to k, capital E acute to e acute.
      {R"({"query":"\u00c9K"})", R"({"items":[{"id":1,"text":"\u00e9\u212a"}]})",
       "[\n  {\n    \"copiedAt\": null,\n    \"favorite\": null,\n    \"id\": 1,\n"
       "    \"text\": \"\u00e9\u212a\",\n    \"truncated\": null\n  }\n]"},
      {R"({"query":"7"})", kItems, kNone},
      {R"({"query":"nowhere"})", kItems, kNone},
      {R"({"query":"   "})", R"({"items":[]})", kNone},
      {R"({})", R"({"items":{}})", kNone},
      {R"({})", R"({})", kNone},
      {R"({})", R"(null)", kNone},
  };
  // Each result is pretty-printed JSON with two-space indents, or the no-match text when nothing
  // is kept.
  for (const auto& c : cases) {
    FakeApi api;
    api.answer = parse_value(c.data);
    EXPECT_EQ(call_tool(api.call(), "read_clipboard", parse_args(c.args), kSource),
              ToolResult::success(c.text))
        << c.args << " " << c.data;
  }
}

// Long entries that share long runs with the query: the match may sit at the very end, or a
// near-match may run almost to it. And Greek capitals lower with a final sigma at a word's end.
TEST(ReadClipboard, FindsTheQueryWhereverItStands) {
  // 20,000 characters of "abab…", so long texts share long runs with the queries below.
  std::string abab;
  for (int i = 0; i < 10000; ++i) abab += "ab";
  // The queries are sized to exercise partial matches. "end" matches only at its last character,
  // after 15,000 'A's that lower to 'a'. "none" never has the 'b'. "period" ends "…abc".
  const json::Array items = {
      json::Object{{"id", "end"}, {"text", std::string(20000, 'A') + "b"}},
      json::Object{{"id", "none"}, {"text", std::string(20000, 'a')}},
      json::Object{{"id", "start"}, {"text", std::string(5000, 'a') + "b" + abab}},
      json::Object{{"id", "period"}, {"text", abab + "c"}},
      json::Object{{"id", "greek"}, {"text", "\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399"}},
  };
  // The query abab.substr(1, 9000) + "c" reads "baba…ac", while "period" ends "…bc", so no entry
  // holds it. Likewise, 5000 'a's then 'b' is found in both "end" and "start".
  const struct {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {std::string(5000, 'a') + "b", {"end", "start"}},
      {std::string(5000, 'a') + "B" + abab, {"start"}},
      {abab.substr(0, 9000) + "c", {"period"}},
      {abab.substr(1, 9000) + "c", {}},
      {"\u03BF\u03B4\u03BF\u03C2", {"greek"}},
      {"\u03BF\u03C2 \u03BA", {"greek"}},
  };
  for (const auto& c : cases) {
    FakeApi api;
    api.answer = json::Value(json::Object{{"items", items}});
    // The arguments are written as compact JSON so that long queries pass through the same parsing
    // as real calls.
    const std::string args = json::write_compact(json::Value(json::Object{{"query", c.query}}));
    ToolResult result = call_tool(api.call(), "read_clipboard", parse_args(args), kSource);
    ASSERT_EQ(result.kind, ToolResult::Kind::Success) << c.query.substr(0, 40);
    std::vector<std::string> ids;
    // When nothing matches, the text is a sentence rather than JSON, so it counts as no ids.
    if (result.text != "No matching text in Kavo's clipboard history.") {
      const json::Value entries = parse_value(result.text);
      for (const json::Value& entry : entries.as_array()) ids.push_back(*entry.find_string("id"));
    }
    EXPECT_EQ(ids, c.ids) << c.query.substr(0, 40);
  }
}

TEST(ReadClipboard, ReturnsTwentyEntriesByDefaultAndAtMostTheLimit) {
  // Fifty entries with ids 0 to 49, in the order the app would give them.
  json::Array items;
  for (int i = 0; i < 50; ++i) {
    items.push_back(json::Object{{"id", i}, {"text", "entry " + std::to_string(i)}});
  }
  const struct {
    std::string args;
    std::size_t count;
    // With query "entry 4", entries 4 and 40 to 49 match, which makes 11, and the first is id 4. A
    // null limit acts like a missing one and keeps 20.
    int first_id;
  } cases[] = {{R"({})", 20, 0},
               {R"({"limit":null})", 20, 0},
               {R"({"limit":50})", 50, 0},
               {R"({"limit":1})", 1, 0},
               {R"({"query":"entry 4"})", 11, 4}};
  for (const auto& c : cases) {
    FakeApi api;
    api.answer = json::Value(json::Object{{"items", items}});
    ToolResult result = call_tool(api.call(), "read_clipboard", parse_args(c.args), kSource);
    ASSERT_EQ(result.kind, ToolResult::Kind::Success) << c.args;
    json::Value entries = parse_value(result.text);
    ASSERT_TRUE(entries.is_array()) << c.args;
    EXPECT_EQ(entries.as_array().size(), c.count) << c.args;
    EXPECT_EQ(*entries.as_array()[0].find("id"), json::Value(c.first_id)) << c.args;
  }
}

// Every number in a description must be an integer, never written with a fraction.
bool has_double(const json::Value& value) {
  // Walks arrays and objects depth first and returns true at the first double, at any depth.
  if (value.is_double()) return true;
  if (value.is_array()) {
    for (const json::Value& v : value.as_array()) {
      if (has_double(v)) return true;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, v] : value.as_object()) {
      if (has_double(v)) return true;
    }
  }
  return false;
}

// The built-in list exactly as tools/list sends it, read back.
json::Array listed_descriptions() {
  // The list text is wrapped in brackets so that it parses as one JSON array. A parse failure
  // fails the test and yields an empty array.
  Result<json::Value> list = json::parse("[" + builtin_tool_list_text() + "]");
  EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.message());
  return list.ok() ? list->as_array() : json::Array{};
}

// Where a failed count or name in the tool list points: each place that names the built-in tools.
constexpr const char* kWhereToolsAreNamed =
    "the built-in tools are kBuiltinTools in src/tools.h (in the order tools/list gives), and "
    "tests/support/builtin_tools.txt names them one a line in the same order (the host replays "
    "and the interop test read it too); a tool added or removed changes both, the list in the "
    "test of Formula/kavo.rb, the count in README.md and doc/kavo.1.in, and "
    "hosts/claude-desktop/manifest.json, made again by hosts/generate.py (HACKING.md, "
    "\"Adding a built-in tool\")";

// The count is checked three ways: the listed descriptions, kBuiltinTools and the names file must
// agree before the per-tool checks index them together.
TEST(BuiltinToolList, HasTheToolsInOrderEachUnderItsOwnName) {
  const std::vector<std::string>& names = testing::builtin_tool_names();
  const json::Array listed = listed_descriptions();
  ASSERT_EQ(listed.size(), names.size()) << kWhereToolsAreNamed;
  ASSERT_EQ(std::size(kBuiltinTools), names.size()) << kWhereToolsAreNamed;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const json::Value& description = listed[i];
    EXPECT_EQ(kBuiltinTools[i]->name, names[i]) << kWhereToolsAreNamed;
    ASSERT_TRUE(description.is_object()) << names[i];
    EXPECT_EQ(*description.find_string("name"), names[i]);
    EXPECT_NE(description.find_string("title"), nullptr) << names[i];
    EXPECT_NE(description.find_string("description"), nullptr) << names[i];
    EXPECT_FALSE(has_double(description)) << names[i];

    const json::Value* schema = description.find("inputSchema");
    ASSERT_NE(schema, nullptr) << names[i];
    EXPECT_EQ(*schema->find_string("type"), "object") << names[i];
    const json::Value* properties = schema->find("properties");
    ASSERT_TRUE(properties != nullptr && properties->is_object()) << names[i];
    // Every member named in "required" must also be described under "properties".
    if (const json::Value* required = schema->find("required")) {
      for (const json::Value& member : required->as_array()) {
        EXPECT_NE(properties->find(member.as_string()), nullptr)
            << names[i] << " requires " << member.as_string() << " but does not describe it";
      }
    }
  }
}

// The README and the man page say how many built-in tools there are, as a word, wherever they
// count them ("seven built-in tools", "kavo's seven tools"), and describe each one: a row of the
// README's tool table, an entry under the man page's MCP TOOLS.
TEST(BuiltinToolList, IsCountedAndDescribedInTheReadmeAndTheManPage) {
  // The count is written as a word, so the words go up to twelve and the tool count indexes them.
  // The ASSERT_LT guards that index.
  const std::vector<std::string> words = {"no",   "one",    "two",   "three", "four",
                                          "five", "six",    "seven", "eight", "nine",
                                          "ten",  "eleven", "twelve"};
  ASSERT_LT(std::size(kBuiltinTools), words.size()) << "a number word is missing here";
  const std::string expected = words[std::size(kBuiltinTools)];
  // Two parent_path calls go from this file's folder up to the source tree's root.
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  const struct {
    const char* file;
    const char* after;         // the words that follow the count, as the file spells them
    const char* entry_before;  // what stands around a tool's name where the file describes it
    const char* entry_after;
  } documents[] = {{"README.md", " built-in tools", "\n| `", "` |"},
                   {"doc/kavo.1.in", " built\\-in tools", "\n.TP\n.B ", "\n"}};
  for (const auto& document : documents) {
    std::ifstream in(root / document.file);
    ASSERT_TRUE(in) << document.file;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The counting phrase must appear at least once, so a reworded document cannot pass by having
    // nothing to check.
    ASSERT_NE(text.find(document.after), std::string::npos)
        << document.file << " no longer says" << document.after;
    // Each place where a phrase stands is checked, using the word just before it. Words that are
    // not number words, such as "built-in" before " tools", are skipped.
    for (const char* counted : {document.after, " tools"}) {
      for (std::size_t at = text.find(counted); at != std::string::npos;
           at = text.find(counted, at + 1)) {
        // When there is no space or newline before the word, find_last_of gives npos, and adding
        // one wraps to 0, the start of the text.
        const std::size_t word_start = text.find_last_of(" \n", at - 1) + 1;
        const std::string word = text.substr(word_start, at - word_start);
        if (std::find(words.begin(), words.end(), word) == words.end()) continue;
        // The line number in the message is one more than the count of newlines before the match.
        EXPECT_EQ(word, expected) << document.file << ":"
                                  << std::count(text.begin(), text.begin() + at, '\n') + 1
                                  << " counts the built-in tools wrong; " << kWhereToolsAreNamed;
      }
    }
    for (const BuiltinTool* tool : kBuiltinTools) {
      const std::string entry =
          document.entry_before + std::string(tool->name) + document.entry_after;
      EXPECT_NE(text.find(entry), std::string::npos)
          << document.file << " does not describe " << tool->name << " (no \"" << entry << "\")";
    }
  }
}

// The formula's test compares an installed kavo's tool list with names written out in
// Formula/kavo.rb: checked here, so that a tool added or removed cannot first fail in a release.
TEST(BuiltinToolList, IsListedRightInTheFormulasTest) {
  std::vector<std::string> names;
  for (const BuiltinTool* tool : kBuiltinTools) names.emplace_back(tool->name);
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "Formula/kavo.rb";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Only the first line holding "%w[" followed later by "], tools" is compared. The words between
  // them are split on white space.
  constexpr std::string_view kList = "%w[";
  constexpr std::string_view kEnd = "], tools";
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t start = line.find(kList);
    const std::size_t end = line.rfind(kEnd);
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    std::istringstream words(line.substr(start + kList.size(), end - start - kList.size()));
    const std::vector<std::string> listed{std::istream_iterator<std::string>(words), {}};
    EXPECT_EQ(listed, names) << "Formula/kavo.rb:" << number << " lists the built-in tools wrong; "
                             << kWhereToolsAreNamed;
    // Further lines are not read once the list has been compared.
    return;
  }
  FAIL() << "Formula/kavo.rb has no line \"assert_equal %w[…], tools\" in its test";
}

// Each limit a description announces is the limit the tool keeps: the bound itself is taken,
// one past it is refused before anything is sent.
TEST(BuiltinToolList, AnnouncesTheLimitsTheToolsKeep) {
  const struct {
    const char* tool;
    const char* base;  // the other arguments a call needs
  } tools[] = {
      {"notify", R"("title":"t")"},
      {"add_todo", R"("title":"t")"},
      {"read_clipboard", ""},
      {"activity", R"("action":"wait","id":"build")"},
      {"ask_user", R"("question":"q")"},
      {"change_clipboard", R"("id":"e1","action":"pin")"},
  };
  // The other arguments with this one set (replacing its value there, if any).
  auto args_with = [](const std::string& base, const std::string& name, const std::string& value) {
    // The base arguments are parsed and the one under test is set over any value they already
    // have.
    json::Object args = parse_args("{" + base + "}");
    args[name] = parse_value(value);
    return args;
  };
  int checked = 0;
  for (const json::Value& description : listed_descriptions()) {
    const std::string& tool = *description.find_string("name");
    const auto known = std::find_if(std::begin(tools), std::end(tools),
                                    [&](const auto& t) { return tool == t.tool; });
    if (known == std::end(tools)) continue;
    const json::Value& properties = *description.find("inputSchema")->find("properties");
    for (const auto& [name, property] : properties.as_object()) {
      std::vector<std::pair<std::string, bool>> values;  // argument text, taken
      // For an integer with a maximum, both bounds are taken and one past each is refused. For
      // example, limit 1..50 tries 1, 0, 50 and 51, which is four checks.
      if (const json::Value* maximum = property.find("maximum");
          maximum != nullptr && property.find_string("type") != nullptr &&
          *property.find_string("type") == "integer") {
        const std::uint64_t lowest = property.find("minimum")->as_uint();
        values = {{std::to_string(lowest), true},
                  {std::to_string(lowest - 1), false},
                  {std::to_string(maximum->as_uint()), true},
                  {std::to_string(maximum->as_uint() + 1), false}};
      } else if (const json::Value* longest = property.find("maxLength");
                 longest != nullptr && tool != "activity") {
        // The activity tool hands its texts to the app to judge.
        const std::size_t n = longest->as_uint();
        // For a text with maxLength n, n copies of U+00E9 are taken and n + 1 are refused, so that
        // the limit is shown to count characters.
        values = {{"\"" + repeat("\u00e9", n) + "\"", true},
                  {"\"" + repeat("\u00e9", n + 1) + "\"", false}};
        if (tool == "change_clipboard") {  // ids are ASCII and counted in bytes
          values = {{"\"" + std::string(n, 'a') + "\"", true},
                    {"\"" + std::string(n + 1, 'a') + "\"", false}};
        }
      }
      for (const auto& [value, taken] : values) {
        FakeApi api;
        ToolResult result =
            call_tool(api.call(), tool, args_with(known->base, name, value), kSource);
        // A taken value must not be an invalid call and must send exactly one request. A refused
        // one must send none.
        EXPECT_EQ(result.kind != ToolResult::Kind::InvalidCall, taken)
            << tool << " " << name << "=" << value.substr(0, 40) << ": " << result.text;
        EXPECT_EQ(api.sent.size(), taken ? 1u : 0u) << tool << " " << name;
        // Each value tried adds one, so the total below checks that no property lost or gained a
        // limit.
        ++checked;
      }
    }
  }
  // notify: title, body, durationMs; add_todo: title; read_clipboard: limit; activity:
  // timeoutSeconds; ask_user: question, detail, timeoutSeconds; change_clipboard: id.
  EXPECT_EQ(checked, 2 + 2 + 4 + 2 + 4 + 4 + 2 + 2 + 4 + 2);
}

// The whole road through call_api to a scripted app: the raw request and the answer's text.
class ToolsAgainstApp : public ::testing::Test {
 protected:
  ToolResult call(std::string_view name, const std::string& args) {
    // Builds a real API call from the settings file written for the scripted app, so the request
    // goes over HTTP.
    return call_tool(api_call_for(settings_), name, parse_args(args), kSource);
  }
  // The request line is everything before the first CRLF. at() throws when fewer requests arrived.
  std::string request_line(std::size_t i) {
    std::string raw = app_.requests().at(i);
    return raw.substr(0, raw.find("\r\n"));
  }

  // Members are initialized in declaration order, so settings_ must stay after app_ and dir_,
  // whose values it uses.
  testing::ScriptedApp app_;
  testing::TempDir dir_;
  std::string settings_ = app_.write_settings(dir_.path());
};

TEST_F(ToolsAgainstApp, SendTheRequestsAndReadTheAnswers) {
  // Each push queues the reply for the next request, so the request indices below follow the order
  // of the calls.
  app_.push(testing::http_reply(200, R"({"ok":true,"data":{"shown":true}})"));
  EXPECT_EQ(call("notify", R"({"title":"Build \"main\" done","body":"in 3 min"})"),
            ToolResult::success("Shown on the Kavo island."));
  EXPECT_EQ(request_line(0), "POST /v1/notify HTTP/1.1");
  EXPECT_EQ(
      app_.body(0),
      R"({"body":"in 3 min","name":"Zed Editor","source":"mcp-zed","title":"Build \"main\" done"})");

  app_.push(testing::http_reply(200, R"({"ok":true,"data":{"title":"t","id":7}})"));
  EXPECT_EQ(call("add_todo", R"({"title":"t","date":"tomorrow"})"),
            ToolResult::success(R"(Added to Kavo's todos: {"id":7,"title":"t"})"));
  EXPECT_EQ(request_line(1), "POST /v1/todos HTTP/1.1");
  EXPECT_EQ(app_.body(1), R"({"date":"tomorrow","title":"t"})");

  app_.push(testing::http_reply(200, R"({"ok":true})"));
  EXPECT_EQ(call("append_note", R"({"text":"a\tb"})"),
            ToolResult::success("Appended to today's note in Kavo."));
  EXPECT_EQ(request_line(2), "PUT /v1/note HTTP/1.1");
  EXPECT_EQ(app_.body(2), R"({"append":"a\tb"})");

  app_.push(testing::http_reply(
      200,
      R"({"ok":true,"data":{"items":[{"id":"e1","text":"x","copiedAt":1,"favorite":false,"truncated":false}]}})"));
  EXPECT_EQ(call("read_clipboard", R"({"limit":1})"),
            ToolResult::success("[\n  {\n    \"copiedAt\": 1,\n    \"favorite\": false,\n"
                                "    \"id\": \"e1\",\n    \"text\": \"x\",\n"
                                "    \"truncated\": false\n  }\n]"));
  EXPECT_EQ(request_line(3), "GET /v1/clipboard?limit=50 HTTP/1.1");
  // The clipboard read is a GET and carries no body.
  EXPECT_EQ(app_.body(3), "");
}

TEST_F(ToolsAgainstApp, NameTheSwitchWhenTheAppRefuses) {
  const struct {
    std::string tool;
    std::string args;
    std::string hint;
  } cases[] = {
      {"notify", R"({"title":"t"})", " Turn on \"Allow messages\" in Kavo > Settings > Local API."},
      {"add_todo", R"({"title":"t"})",
       " Turn on \"Allow changes to todos, notes and agent status\" in Kavo > Settings > Local "
       "API."},
      {"append_note", R"({"text":"t"})",
       " Turn on \"Allow changes to todos, notes and agent status\" in Kavo > Settings > Local "
       "API."},
      {"read_clipboard", R"({})",
       " Turn on \"Allow the local API to read history\" in Kavo > Settings > Clipboard."},
  };
  for (const auto& c : cases) {
    // A 403 gives "Kavo refused: " plus the app's error plus a hint naming the setting that grants
    // the tool's permission.
    app_.push(testing::http_reply(403, R"({"ok":false,"error":"Not allowed."})"));
    ToolResult result = call(c.tool, c.args);
    EXPECT_EQ(result.kind, ToolResult::Kind::Failure) << c.tool;
    EXPECT_EQ(result.text, "Kavo refused: Not allowed." + c.hint) << c.tool;
  }
}

TEST_F(ToolsAgainstApp, RoutesByExactName) {
  // Built-in names are taken before the plugin test; any name with "__" is a plugin tool.
  const struct {
    std::string name;
    std::string args;
    std::string request_line;  // empty: nothing is sent
  } cases[] = {
      {"a__b", R"({})", "POST /v1/mcp/tools/call HTTP/1.1"},
      {"__", R"({})", "POST /v1/mcp/tools/call HTTP/1.1"},
      {"change_clipboard", R"({"id":"e1","action":"pin"})", "POST /v1/clipboard/e1 HTTP/1.1"},
      {"ask_user", R"({"question":"Go?"})", "POST /v1/ask HTTP/1.1"},
      {"activity", R"({"action":"remove","id":"build"})", "DELETE /v1/activities/build HTTP/1.1"},
      {"notify", R"({"title":"t"})", "POST /v1/notify HTTP/1.1"},
      {"read_clipboard", R"({})", "GET /v1/clipboard?limit=50 HTTP/1.1"},
      {"Notify", R"({"title":"t"})", ""},
      {"a_b", R"({})", ""},
  };
  for (const auto& c : cases) {
    // The request count before the call tells which index this call's request has, and whether an
    // unknown name sent anything.
    const std::size_t before = app_.requests().size();
    ToolResult result = call(c.name, c.args);
    if (c.request_line.empty()) {
      // An unknown name is an invalid call that names it exactly as given, and sends nothing.
      EXPECT_EQ(result, ToolResult::invalid_call("Unknown tool: " + c.name));
      EXPECT_EQ(app_.requests().size(), before) << c.name;
    } else {
      ASSERT_EQ(app_.requests().size(), before + 1) << c.name << ": " << result.text;
      EXPECT_EQ(request_line(before), c.request_line) << c.name;
    }
  }
}

}  // namespace
}  // namespace kavo
