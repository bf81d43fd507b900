/*
 * Tests the JSON reader and writer against fixed inputs and expected outputs. Most read tests
 * parse text and either write it back in compact form or compare the exact failure message,
 * including its line and column. Other tests probe the nesting limit and skipping. Further tests
 * cover deep copies, very long numbers, compact and pretty output, member-by-member object writing
 * and value descriptions. Three ways of finding a double's shortest digits are compared over many
 * thousands of doubles. The public conformance corpus in the test data directory must also parse
 * or fail as its file names say.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
#include "platform.h"

namespace kavo::json {
namespace {

// Parses then writes compactly. On a failed parse it records a non-fatal failure naming the input
// and message, and returns an empty string, so the caller's comparison fails too instead of
// dereferencing a failed result.
std::string reparse_compact(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.message());
  return v.ok() ? write_compact(*v) : "";
}

// Integers within uint64 or int64 keep their digits; one past either end becomes a double, e.g.
// 18446744073709551616 (2^64) writes as 1.8446744073709552e19. Whole doubles keep ".0", and the
// plain form holds from 1e-5 up to 1e15 while 1e16 and 1e-6 switch to the exponent. Keys come out
// sorted by bytes ("B" before "a", "é" last), a repeated key keeps its last value, "\/" is written
// as "/", and 0x7F stays raw.
TEST(JsonRead, ValuesRoundTripInCompactForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.50", "1.5"},
      {"0.6", "0.6"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"1e22", "1e22"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1234.5", "1234.5"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {R"("\u00e9\u20ac\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"([1, [], {}, [2, 3]])", "[1,[],{},[2,3]]"},
      {R"({"b": 1, "a": 2, "B": 3, "é": 4})", "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
  };
  // Streams the input into the failure message so a broken case can be found among the rest.
  for (const auto& c : cases) EXPECT_EQ(reparse_compact(c.in), c.out) << c.in;
}

// A non-negative integer reads as uint and a negative one as int. Any fraction or exponent makes a
// double, and so does "-0", which keeps its sign bit only as a double.
TEST(JsonRead, IntegersAndDoublesStayApart) {
  EXPECT_TRUE(parse("5")->is_uint());
  EXPECT_TRUE(parse("-5")->is_int());
  EXPECT_TRUE(parse("5.0")->is_double());
  EXPECT_TRUE(parse("5e0")->is_double());
  EXPECT_TRUE(parse("-0")->is_double());
  EXPECT_TRUE(std::signbit(parse("-0")->as_double()));
  EXPECT_TRUE(parse("18446744073709551616")->is_double());
  // Equality spans the two integer kinds but never an integer and a double of the same amount.
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_NE(Value(5), Value(5.0));
}

TEST(JsonRead, FaultsNameThePhraseAndPosition) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"[1\n", "EOF while parsing a list at line 2 column 0"},
  };
  // ASSERT_FALSE returns from the whole test, so a case that parses hides every later case's
  // check.
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.message(), c.message) << c.in;
  }
}

// 127 nested arrays parse; the 128th "[" fails at column 128.
TEST(JsonRead, NestingStopsAfter127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.message(), "recursion limit exceeded at line 1 column 128");
  // A hundred thousand brackets end at the limit, not on the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).ok());
  // Each `{"a":` is 5 characters, so the 128th "{" starts at column 127 × 5 + 1 = 636, where the
  // limit is reported.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).message(), "recursion limit exceeded at line 1 column 636");
}

// Skipping goes through read_text with a callback on the Cursor. It walks 1000 levels and accepts
// 1e999, which a full parse rejects.
TEST(JsonRead, SkipValueHasNoNestingLimitAndNoRangeCheck) {
  auto skip = [](std::string_view text) {
    return read_text(text, [](Cursor& value) { return value.skip(); });
  };
  const std::string deep = std::string(1000, '[') + "1e999" + std::string(1000, ']');
  EXPECT_TRUE(skip(deep).ok());
  // 1000 brackets, 5 number characters and 1000 brackets make 2005 characters; the space is column
  // 2006 and "x" is column 2007.
  EXPECT_EQ(skip(deep + " x").message(), "trailing characters at line 1 column 2007");
  EXPECT_EQ(skip("[1 2]").message(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(skip(R"({"a":[1,{"b":)").message(), "EOF while parsing a value at line 1 column 13");
  // After a comma, skipping names what it finds by the item it expected there.
  EXPECT_EQ(skip("[1,]").message(), "expected value at line 1 column 4");
  // Inside an object a comma is followed by a key, so skipping reports the "}" as a bad key where
  // a full parse says "trailing comma".
  EXPECT_EQ(skip(R"({"a":1,})").message(), "key must be a string at line 1 column 8");
  EXPECT_EQ(skip(R"({"a":1,)").message(), "EOF while parsing an object at line 1 column 7");
}

// Changing the copy's array and long string must leave the original writing back to the exact
// input text.
TEST(JsonValue, CopiesAreDeepAndAValueMayTakeOverItsOwnMember) {
  const std::string text =
      R"({"a":[1,"x",{"b":null}],"s":"a string too long to sit inside the string object"})";
  const Value original = parse(text).value();
  Value copy = original;
  copy.as_object()["a"].as_array().push_back(2);
  copy.as_object()["s"].as_string() += "!";
  EXPECT_EQ(write_compact(original), text);
  EXPECT_NE(copy, original);

  // Self copy-assignment and self move-assignment through a reference must both leave the object
  // whole.
  Value& same = copy;
  copy = same;
  copy = std::move(same);
  EXPECT_TRUE(copy.is_object());
  // The member lives inside the value it replaces.
  copy = std::move(*copy.find("a"));
  EXPECT_EQ(write_compact(copy), R"([1,"x",{"b":null},2])");
  // Copy-assigns from an element owned by the array being replaced.
  copy = copy.as_array()[2];
  EXPECT_EQ(write_compact(copy), R"({"b":null})");
}

// 1 followed by 5000 zeros, times 1e-5000, must come out as exactly 1.0, which needs every digit
// taken into account.
TEST(JsonRead, VeryLongNumbersRoundCorrectly) {
  std::string digits = "1" + std::string(5000, '0');
  EXPECT_EQ(parse(digits + "e-5000")->as_double(), 1.0);
  // 2^53 + 1 followed by many digits must round up past the halfway point.
  EXPECT_EQ(parse("9007199254740993" + std::string(2000, '0') + "1e-2001")->as_double(),
            9007199254740994.0);
  // The value is 5e-3001, far below the smallest subnormal, so it rounds to zero without failing.
  EXPECT_EQ(parse("0." + std::string(3000, '0') + "5")->as_double(), 0.0);
  // 1 followed by 400 zeros is 1e400, beyond the double range, so the parse fails.
  EXPECT_FALSE(parse("1" + std::string(400, '0')).ok());
}

TEST(JsonWrite, CompactEscapesOnlyWhatJsonRequires) {
  Object o;
  o["text"] = "quote\" back\\ slash/ tab\t nl\n bell\x07 del\x7f \xC3\xA9";
  o["n"] = Value(-3);
  o["u"] = Value(std::uint64_t{18446744073709551615u});
  o["d"] = Value(0.1 + 0.2);
  EXPECT_EQ(write_compact(Value(o)),
            "{\"d\":0.30000000000000004,\"n\":-3,\"text\":\"quote\\\" back\\\\ slash/ tab\\t "
            "nl\\n bell\\u0007 del\x7f \xC3\xA9\",\"u\":18446744073709551615}");
}

// Where the C++ library gives no shortest digits (macOS before 13.3), the writer finds them with
// 128-bit integers, or with printf and strtod when those cannot decide; here, where the library
// gives them, each must agree with it on every double.
TEST(JsonWrite, ShortestDigitsWithoutTheLibraryAgreeWithIt) {
#if !KAVO_PLATFORM_HAS_DOUBLE_TO_CHARS
  // GTEST_SKIP returns from the test, so nothing below runs on such platforms.
  GTEST_SKIP() << "this platform's C++ library gives no shortest digits to compare with";
#endif
  std::vector<double> values = {
      // Around the points where the plain form gives way to the exponent form.
      1e-5, 9.999999999999999e-6, 1.0000000000000001e-5, 1e16, 9999999999999998.0,
      1.0000000000000002e16, 1e15, 0.1, 0.3, 2.5, 5e-324, DBL_MIN, DBL_MAX,
      // The largest subnormal and a few more.
      std::nextafter(DBL_MIN, 0.0), 3 * 5e-324, 1e-310, 2.2250738585072e-308};
  // Each power of two and its neighbours: the interval that reads back to a power of two is
  // twice as wide above it as below, where the nearest decimal of a length may miss it.
  for (int e = -1074; e <= 1023; ++e) {
    // std::ldexp(1.0, e) over -1074..1023 covers the smallest subnormal up to the largest power of
    // two below DBL_MAX.
    const double power = std::ldexp(1.0, e);
    values.insert(values.end(), {power, std::nextafter(power, 0.0),
                                 std::nextafter(power, std::numeric_limits<double>::infinity())});
  }
  // Where the interval's bounds, or the midpoint between two candidates, are whole numbers of
  // units: quarters around 2^52 (a tie between two 17-digit decimals) and integers up to 2^72.
  for (int e = -2; e <= 20; ++e) {
    for (std::uint64_t k = 0; k < 300; ++k) {
      // 2^52 + k·7919 is an integer with 53 significant bits, and k at most 299 keeps it below
      // 2^53. Scaling by 2^e makes its last unit 2^e: quarters at e = -2 and whole numbers near
      // 2^72 at e = 20. The step of 7919 spreads k over the low bits.
      values.push_back(std::ldexp(static_cast<double>((std::uint64_t{1} << 52) + k * 7919), e));
    }
  }
  // A fixed seed gives the same random doubles on every run.
  std::mt19937_64 random(27);
  for (int i = 0; i < 20000; ++i) {
    // Reinterprets 64 random bits as a double and drops the sign. NaN, infinity and zero are
    // filtered out on the next line.
    const double d = std::fabs(std::bit_cast<double>(random()));
    if (std::isfinite(d) && d != 0) values.push_back(d);
  }
  // Adds 0.001 through 1.999 in steps of a thousandth.
  for (int i = 1; i < 2000; ++i) values.push_back(i / 1000.0);

  // Formats digits and decimal exponent as one string, so a mismatch shows both sides readably.
  const auto digits = [](const ShortestDigits& s) {
    return std::string(s.digits, static_cast<std::size_t>(s.length)) + "e" +
           std::to_string(s.exponent);
  };
  // Counts doubles the scaling method returned no answer for.
  std::size_t undecided = 0;
  for (double d : values) {
    if (d == 0) continue;  // below the smallest subnormal
    // The library's digits serve as the reference for both other methods.
    const std::string library = digits(shortest_digits(d));
    char hex[32];
    // The hexadecimal form names the failing double exactly, unlike any decimal rendering.
    std::snprintf(hex, sizeof hex, "%a", d);
    // The rounding method must agree on every double; ASSERT stops at the first disagreement.
    ASSERT_EQ(digits(shortest_digits_by_rounding(d)), library) << hex;
    // The scaling method may return nullopt; those doubles are counted rather than compared.
    const std::optional<ShortestDigits> scaled = shortest_digits_by_scaling(d);
    if (!scaled) {
      ++undecided;
      continue;
    }
    ASSERT_EQ(digits(*scaled), library) << hex;
  }
  // The slow path is for the rare double whose bounds are too close to call.
  EXPECT_LT(undecided, values.size() / 100) << "of " << values.size();
}

// A body written member by member is the compact form of the same object, byte for byte.
TEST(JsonWrite, ObjectWriterWritesTheCompactForm) {
  // The tab and bell check that member strings are escaped as in the compact writer.
  const std::string text = "quote\" back\\ tab\t bell\x07 \xC3\xA9";
  const Value nested(Object{{"b", Value(Array{Value(1), Value(nullptr)})}, {"a", Value(-0.5)}});
  std::string written = "kept ";
  // The writer appends to the existing string, so the "kept " prefix must survive in front of the
  // object.
  ObjectWriter members(written);
  // Members are given in the sorted key order the compact writer uses ("" < "max" < "nested" <
  // "text" < "zero"), which is why the bytes can match.
  members.string("", "");
  members.number("max", std::uint64_t{18446744073709551615u});
  // The nested object is built with "b" before "a", so writing it must sort its keys as the
  // compact form does.
  members.value("nested", nested);
  members.string("text", text);
  members.number("zero", 0);
  members.end();
  const Object same{{"", ""},
                    {"max", Value(std::uint64_t{18446744073709551615u})},
                    {"nested", nested},
                    {"text", text},
                    {"zero", Value(0)}};
  EXPECT_EQ(written, "kept " + write_compact(Value(same)));

  std::string empty;
  // An ObjectWriter ended with no members writes "{}".
  ObjectWriter(empty).end();
  EXPECT_EQ(empty, "{}");
}

// Keys are sorted and followed by ": ". Empty containers stay on one line as "{}" or "[]", and the
// result has no trailing newline.
TEST(JsonWrite, PrettyFormIndentsTwoSpacesPerLevel) {
  auto v = parse(R"({"b":[1,{"c":null,"d":[]}],"a":{},"e":"x"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null,\n"
            "      \"d\": []\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
  // Scalars and empty arrays print exactly as in the compact form.
  EXPECT_EQ(write_pretty(Value()), "null");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
  EXPECT_EQ(write_pretty(Value(1.5)), "1.5");
}

// Integers of either sign read as "integer" and strings are shown quoted with JSON escapes. Arrays
// are described as "sequence" and objects as "map".
TEST(JsonWrite, DescribesUnexpectedValues) {
  EXPECT_EQ(describe_unexpected(Value()), "null");
  EXPECT_EQ(describe_unexpected(Value(true)), "boolean `true`");
  EXPECT_EQ(describe_unexpected(Value(70000)), "integer `70000`");
  EXPECT_EQ(describe_unexpected(Value(-1)), "integer `-1`");
  EXPECT_EQ(describe_unexpected(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_unexpected(Value("8\"0\n")), "string \"8\\\"0\\n\"");
  EXPECT_EQ(describe_unexpected(Value(Array{})), "sequence");
  EXPECT_EQ(describe_unexpected(Value(Object{})), "map");
}

// The public JSON parsing conformance suite: y_ must parse, n_ must not, i_ either way; none may
// crash or hang.
TEST(JsonRead, ConformanceSuite) {
  // KAVO_TESTDATA_DIR is supplied at build time and holds the corpus directory.
  std::filesystem::path dir = std::filesystem::path(KAVO_TESTDATA_DIR) / "jsontestsuite";
  // The corpus is part of the repository: without it this test must fail, not pass unseen.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Only .json files are parsed and counted; anything else in the directory is skipped.
    if (entry.path().extension() != ".json") continue;
    // Reads in binary so carriage returns and invalid UTF-8 reach the parser byte for byte.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    auto v = parse(content.str());
    ++files;
    // Files starting with "i" are parsed but not judged: they only must not crash or hang.
    if (name[0] == 'y') {
      EXPECT_TRUE(v.ok()) << name << ": " << (v.ok() ? "" : v.message());
    } else if (name[0] == 'n') {
      EXPECT_FALSE(v.ok()) << name;
    }
  }
  // More than 300 files must have been read, so a nearly empty corpus directory still fails.
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace kavo::json
