// The JSON grammar that json_reader.cpp reads through: the fault phrases and Reader. Private to
// the reader: only json_reader.cpp and json_grammar.cpp include this file, and the rest of the
// program reads through parse, read_text and Cursor (json_reader.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.h"
#include "result.h"

namespace kavo::json {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The fault phrases, each written once; a fault reads "<phrase> at line L column C".
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// What follows the comma between two items: a strict reader names a bracket there a trailing
// comma; skipping leaves it to the item's own rule ("expected value", "key must be a string").
enum class Commas { kStrict, kLenient };

// How much of a string is checked: all of it, or only its grammar (skipping).
enum class Strings { kChecked, kGrammarOnly };

inline constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

// "<phrase> at line L column C", for the byte at index of text.
Failure fault_at(std::string_view text, std::size_t index, std::string_view phrase);

// The grammar: a position in the text, one short method per rule; the first fault wins.
class Reader {
 public:
  // max_depth: the deepest nesting of arrays and objects it reads; the outer value is level 1.
  Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  // Skips space, tab, CR and LF, then returns the next byte without taking it (nullopt at the end).
  std::optional<char> peek_after_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return std::nullopt;
  }
  // Takes the byte that the last peek returned.
  void take() { ++pos_; }

  // One whole value at the current position, nesting counted from the current depth.
  Result<Value> read_value();
  // A string at the current position, its text into out; fails unless a string stands here.
  Status read_string(std::string& out);
  Status check_value();
  Status skip_value();
  Status read_colon();

  // The loop over the items of an array (close ']') or object (close '}') whose opening bracket
  // was taken, up to and with its closing bracket: on_item(std::size_t index) reads one item and
  // returns a Status. After most items only the closing bracket may follow (a record read from
  // an array).
  template <typename OnItem>
  Status each_item(char close, OnItem&& on_item, std::size_t most = kAnyNumber);
  // each_item over an object: on_key(std::string& key) is called after each key, before its
  // colon, and takes the colon and the value.
  template <typename OnKey>
  Status each_member(OnKey&& on_key);
  // Takes the opening bracket one level down, runs body, and comes back up.
  template <typename Body>
  auto nested(Body body) -> decltype(body());

  // Fails with "trailing characters" unless only white space is left.
  Status expect_end();
  // A fault placed at the last byte taken ("... at line L column C").
  Failure fault(std::string_view phrase) const { return fault_at(text_, pos_, phrase); }
  // A fault placed at the next byte (the one a peek returned), or at the last byte at the end.
  Failure fault_at_next(std::string_view phrase) const {
    return fault_at(text_, std::min(pos_ + 1, text_.size()), phrase);
  }

 private:
  struct ScannedNumber {
    std::uint64_t significand = 0;
    bool is_float = false;      // a fraction, an exponent, or more than 64 bits
    bool may_overflow = false;  // large enough that only converting it can tell
  };

  // The step between items that every loop over an array or object takes: takes the comma
  // before every item but the first and tells whether an item follows; at the closing bracket
  // it takes it and yields false.
  Result<bool> next_item(char close, bool first, Commas commas);
  // After the last item of a record read from an array: its closing bracket.
  Status end_of_record();
  // A member's key up to its closing quote; its text goes to out unless out is null.
  Status read_key(std::string* out, Strings strings);
  Status skip_scalar(char first);
  Status literal(std::string_view word);
  Result<Value> read_number();
  Status check_number();
  Result<ScannedNumber> scan_number();
  // The rest of a string whose opening quote was taken; its text goes to out unless out is null.
  Status string_body(std::string* out, Strings strings);
  Status escape(std::string* out, Strings strings);
  Status unicode_escape(std::string* out, Strings strings);
  Result<char32_t> hex4();
  Result<Value> read_array();
  Result<Value> read_object();

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
  int depth_ = 0;
};

template <typename OnItem>
Status Reader::each_item(char close, OnItem&& on_item, std::size_t most) {
  for (std::size_t index = 0;; ++index) {
    if (index == most) return end_of_record();
    Result<bool> more = next_item(close, index == 0, Commas::kStrict);
    if (!more) return more.failure();
    if (!*more) return ok_status();
    if (Status item = on_item(index); !item) return item;
  }
}

template <typename OnKey>
Status Reader::each_member(OnKey&& on_key) {
  std::string key;
  return each_item('}', [&](std::size_t) -> Status {
    key.clear();
    if (Status s = read_key(&key, Strings::kChecked); !s) return s;
    return on_key(key);
  });
}

template <typename Body>
auto Reader::nested(Body body) -> decltype(body()) {
  if (depth_ >= max_depth_) return fault_at_next(kRecursionLimit);
  ++depth_;
  take();
  auto inner = body();
  --depth_;
  return inner;
}

}  // namespace kavo::json
