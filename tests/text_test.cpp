#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::text {
namespace {

using namespace std::string_view_literals;

// U+FFFD as UTF-8, for building expected lossy output.
#define REPL "\xEF\xBF\xBD"

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

TEST(WhiteSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                              0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                              0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                              0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : members) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Neighbours of the ranges, and characters often mistaken for white space (zero-width space,
  // Mongolian vowel separator, byte-order mark, word joiner, NUL).
  const char32_t near_misses[] = {0x00,   0x08,   0x0E,   0x1F,    0x21,   0x84,   0x86,
                                  0x9F,   0xA1,   0x167F, 0x1681,  0x180E, 0x1FFF, 0x200B,
                                  0x200C, 0x2027, 0x202A, 0x202E,  0x2030, 0x205E, 0x2060,
                                  0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  for (char32_t c : near_misses) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input, trimmed, start_trimmed, end_trimmed;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\u3000", "", "", ""},
      {"\u00E9", "\u00E9", "\u00E9", "\u00E9"},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b", "a b  ", "  a b"},
      // Multi-byte white space at each end; inner white space stays.
      {"\u3000\u00A0a\u2028b\u2029\u0085", "a\u2028b", "a\u2028b\u2029\u0085",
       "\u3000\u00A0a\u2028b"},
      // Multi-byte non-white characters at the ends must survive whole.
      {"\u2003\u00E9\u2003", "\u00E9", "\u00E9\u2003", "\u2003\u00E9"},
      {" \U0001F600 ", "\U0001F600", "\U0001F600 ", " \U0001F600"},
      // Zero-width space and byte-order mark are not white space.
      {"\u200B x \uFEFF", "\u200B x \uFEFF", "\u200B x \uFEFF", "\u200B x \uFEFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << hex(c.input);
    EXPECT_EQ(trim_start(c.input), c.start_trimmed) << hex(c.input);
    EXPECT_EQ(trim_end(c.input), c.end_trimmed) << hex(c.input);
  }
}

TEST(Blank, EmptyOrOnlyWhiteSpace) {
  struct Case {
    std::string_view input;
    bool blank;
  };
  const Case cases[] = {
      {"", true},         {" ", true},       {"\t\n\v\f\r", true}, {"\u3000\u00A0\u0085", true},
      {"\u200B", false},  {"\u180E", false}, {"\uFEFF", false},    {" a ", false},
      {"\u2000.", false}, {"\0"sv, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.input), c.blank) << hex(c.input);
}

TEST(Scalars, CountAndPrefix) {
  struct Case {
    std::string_view input;
    std::size_t count;
  };
  const Case counts[] = {
      {"", 0},        {"abc", 3},        {"\u00E9", 1},
      {"\u20AC", 1},  {"\U0001F600", 1}, {"a\u00E9\u20AC\U0001F600", 4},
      {"e\u0301", 2},  // a combining mark is a scalar value of its own
      {"a\0b"sv, 3},
  };
  for (const Case& c : counts) EXPECT_EQ(count_scalars(c.input), c.count) << hex(c.input);

  struct Prefix {
    std::string_view input;
    std::size_t n;
    std::string_view expected;
  };
  const Prefix prefixes[] = {
      {"a\u00E9\u20AC\U0001F600", 0, ""},
      {"a\u00E9\u20AC\U0001F600", 2, "a\u00E9"},
      {"a\u00E9\u20AC\U0001F600", 3, "a\u00E9\u20AC"},
      {"a\u00E9\u20AC\U0001F600", 4, "a\u00E9\u20AC\U0001F600"},
      {"a\u00E9\u20AC\U0001F600", 99, "a\u00E9\u20AC\U0001F600"},
      {"\U0001F600\U0001F600", 1, "\U0001F600"},
      {"", 5, ""},
  };
  for (const Prefix& p : prefixes) {
    EXPECT_EQ(first_scalars(p.input, p.n), p.expected) << hex(p.input) << " n=" << p.n;
  }
}

// Every scalar value survives encode, check, count and decode; every surrogate code point is
// refused by the checker when encoded the way UTF-8 would encode it.
TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    append_utf8(c, encoded);
    ASSERT_TRUE(is_valid_utf8(encoded)) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(count_scalars(encoded), 1u);
    std::size_t i = 0;
    ASSERT_EQ(next_scalar(encoded, i), c);
    ASSERT_EQ(i, encoded.size());
  }
  for (std::uint32_t c = 0xD800; c <= 0xDFFF; ++c) {
    const char surrogate[] = {static_cast<char>(0xE0 | (c >> 12)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
    ASSERT_FALSE(is_valid_utf8(std::string_view(surrogate, 3))) << std::hex << c;
  }
}

TEST(Utf8, AppendNeverWritesInvalidUtf8) {
  std::string out;
  append_utf8(0xD800, out);
  append_utf8(0x110000, out);
  EXPECT_EQ(out, REPL REPL);
}

// Each case pairs the bytes with their lossy decoding; the bytes are valid exactly when the
// decoding leaves them unchanged.
struct Utf8Case {
  std::string_view bytes;
  std::string_view lossy;
};

const Utf8Case kUtf8Cases[] = {
    // Valid, including the edges of each length and of the excluded ranges.
    {"", ""},
    {"plain ascii text, longer than eight bytes", "plain ascii text, longer than eight bytes"},
    {"a\0b"sv, "a\0b"sv},
    {"\x7F", "\x7F"},
    {"\xC2\x80", "\xC2\x80"},                  // U+0080
    {"\xDF\xBF", "\xDF\xBF"},                  // U+07FF
    {"\xE0\xA0\x80", "\xE0\xA0\x80"},          // U+0800
    {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF
    {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000
    {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF
    {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},  // U+10000
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF

    // Overlong forms.
    {"\xC0\x80", REPL REPL},
    {"\xC1\xBF", REPL REPL},
    {"\xE0\x80\xAF", REPL REPL REPL},
    {"\xE0\x9F\xBF", REPL REPL REPL},
    {"\xF0\x8F\xBF\xBF", REPL REPL REPL REPL},
    {"\xF0\x80\x80", REPL REPL REPL},

    // Surrogates, alone and as a pair.
    {"\xED\xA0\x80", REPL REPL REPL},
    {"\xED\xBF\xBF", REPL REPL REPL},
    {"\xED\xA0\xBD\xED\xB8\x80", REPL REPL REPL REPL REPL REPL},

    // Above U+10FFFF, and lead bytes that never occur.
    {"\xF4\x90\x80\x80", REPL REPL REPL REPL},
    {"\xF5\x80\x80\x80", REPL REPL REPL REPL},
    {"\xF8\x88\x80\x80\x80", REPL REPL REPL REPL REPL},
    {"\xFE", REPL},
    {"\xFF", REPL},

    // Truncated sequences: the valid prefix is one maximal subpart.
    {"\xC3", REPL},
    {"\xE2\x82", REPL},
    {"\xF0\x9F\x98", REPL},
    {"a\xF0\x9F\x98"
     "b",
     "a" REPL "b"},
    {"\xC3"
     "A",
     REPL "A"},
    {"\xE2\x82\xF0\x9F\x98\x80", REPL "\xF0\x9F\x98\x80"},
    {"\xF0\x9F\x98\xF0\x9F\x98", REPL REPL},

    // Lone continuation bytes.
    {"\x80", REPL},
    {"\x80\xBF\x80", REPL REPL REPL},
    {"a\x80"
     "b",
     "a" REPL "b"},
    {"\xC3\xA9\xA9", "\xC3\xA9" REPL},

    // A mixed sample with its maximal-subpart decoding.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" REPL REPL REPL "b" REPL "c" REPL REPL "d"},

    // A fault just past a run of ASCII that is checked eight bytes at a time.
    {"abcdefgh\x80", "abcdefgh" REPL},
    {"abcdefghijklmnop\xFFqrstuvwxyz", "abcdefghijklmnop" REPL "qrstuvwxyz"},
};

TEST(Utf8, StrictValidation) {
  for (const Utf8Case& c : kUtf8Cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy) << hex(c.bytes);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  for (const Utf8Case& c : kUtf8Cases) {
    const std::string decoded = decode_lossy(c.bytes);
    EXPECT_EQ(hex(decoded), hex(c.lossy)) << hex(c.bytes);
    EXPECT_TRUE(is_valid_utf8(decoded)) << hex(c.bytes);
  }
}

TEST(Lower, PerCharacterFullLowerCase) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"A", "a"},
      {"Hello, WORLD 123!", "hello, world 123!"},
      {"\u0130", "i\u0307"},  // dotted capital I expands to two
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u212A", "k"},  // Kelvin sign
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"\u1E9E", "\u00DF"},          // capital sharp s
      {"\u023A", "\u2C65"},          // the lower case is longer in UTF-8
      {"\U00010400", "\U00010428"},  // outside the basic plane
      {"\u0416", "\u0436"},
      {"already lower \u00DF\u03C3", "already lower \u00DF\u03C3"},
      {"0-9 _!? \u65E5\u672C \U0001F600 \u2160", "0-9 _!? \u65E5\u672C \U0001F600 \u2170"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(to_lower(c.input)), hex(c.expected)) << hex(c.input);
}

TEST(Lower, CapitalSigmaEndingAWordTakesTheFinalForm) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399",
       "\u03BF\u03B4\u03BF\u03C2 \u03BA\u03B1\u03B9"},
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},  // inside a word
      {"\u03A3", "\u03C3"},                          // nothing cased before it
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {" \u03A3.", " \u03C3."},
      {"\u03A3\u03A3", "\u03C3\u03C2"},  // the first is followed by a cased letter
      // Case-ignorable characters (marks, apostrophes, points) are looked through both ways.
      {"\u0391\u0301\u03A3", "\u03B1\u0301\u03C2"},
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},
      {"\u0391'\u03A3", "\u03B1'\u03C2"},
      {"\u0391\u03A3.\u0391", "\u03B1\u03C3.\u03B1"},
      {"\u0391\u03A3'", "\u03B1\u03C2'"},
      // Any cased letter counts, ASCII or not; a digit or space is no part of the word.
      {"A\u03A3", "a\u03C2"},
      {"\u03A3A", "\u03C3a"},
      {"\u0391\u03A31", "\u03B1\u03C21"},
      {"1\u03A3", "1\u03C3"},
      {"\u0391 \u03A3", "\u03B1 \u03C3"},
      {"\u0391\u03A3 \u0391", "\u03B1\u03C2 \u03B1"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(to_lower(c.input)), hex(c.expected)) << hex(c.input);
}

TEST(Finder, FindsExactlyWhatAPlainSearchFinds) {
  struct Case {
    std::string_view haystack, needle;
    bool found;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"xxabc", "abc", true},
      {"abxabc", "abc", true},
      {"aabaabaaab", "aabaaab", true},  // the match starts inside a longer partial one
      {"aabaabaab", "aabaaab", false},
      {"abababc", "ababc", true},
      {"ababab", "ababc", false},
      {"\u00e9t\u00e9", "t\u00e9", true},
      {std::string_view("a\0b", 3), std::string_view("\0b", 2), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Finder(c.needle).found_in(c.haystack), c.found) << c.haystack << " / " << c.needle;
  }

  // Every needle of up to six letters from a two-letter alphabet, in texts that share long runs
  // with them: the answers must agree with std::string_view::find.
  std::uint32_t state = 12345;
  auto next_bit = [&state] {
    state = state * 1103515245 + 12345;
    return (state >> 16) & 1;
  };
  for (int t = 0; t < 200; ++t) {
    std::string haystack;
    const int length = 1 + t % 40;
    for (int i = 0; i < length; ++i) haystack += next_bit() != 0 ? 'a' : 'b';
    for (int n = 1; n <= 6; ++n) {
      for (unsigned bits = 0; bits < (1u << n); ++bits) {
        std::string needle;
        for (int i = 0; i < n; ++i) needle += (bits >> i & 1) != 0 ? 'a' : 'b';
        EXPECT_EQ(Finder(needle).found_in(haystack),
                  std::string_view(haystack).find(needle) != std::string_view::npos)
            << haystack << " / " << needle;
      }
    }
  }
}

TEST(DurationWords, NamesTheHoursMinutesAndSecondsThatAreNotZero) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 s"},
      {59, "59 s"},
      {60, "1 min"},
      {65, "1 min 5 s"},
      {3600, "1 h"},
      {3605, "1 h 5 s"},
      {7265, "2 h 1 min 5 s"},
      {18446744073709551615u, "5124095576030431 h 15 s"},
  };
  for (const auto& [seconds, words] : cases) EXPECT_EQ(duration_words(seconds), words) << seconds;
}

}  // namespace
}  // namespace kavo::text
