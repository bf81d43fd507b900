#include "json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "json_writer.h"
#include "text.h"

namespace kavo::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of plain string text, one by one: a quote, a backslash, a control
// character, and any byte of a character beyond ASCII (which the run's end checks as UTF-8).
constexpr std::array<bool, 256> plain_run_ends() {
  std::array<bool, 256> ends{};
  for (std::size_t c = 0; c < ends.size(); ++c) {
    ends[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
  return ends;
}
constexpr std::array<bool, 256> kEndsPlainRun = plain_run_ends();

// The one-letter escapes of a string and the bytes they stand for.
constexpr std::string_view kEscapes = "\"\\/bfnrt";
constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts number text that the grammar already accepted. Very long texts are cut to 800
// significant digits plus a sticky digit, which rounds the same and keeps the work linear.
double to_double(std::string_view number) {
  constexpr std::size_t kLongNumber = 1000;
  std::string buffer;
  if (number.size() <= kLongNumber) {
    buffer.assign(number);
  } else {
    std::size_t i = 0;
    if (number[i] == '-') buffer.push_back(number[i++]);
    std::string digits;
    long long exponent = 0;  // value = 0.digits * 10^exponent, before the written exponent
    bool sticky = false;
    bool seen_point = false;
    for (; i < number.size() && (is_digit(number[i]) || number[i] == '.'); ++i) {
      char c = number[i];
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (digits.empty() && c == '0') {
        if (seen_point) --exponent;
        continue;
      }
      if (!seen_point) ++exponent;
      if (digits.size() < 800) {
        digits.push_back(c);
      } else if (c != '0') {
        sticky = true;
      }
    }
    if (digits.empty()) return buffer.empty() ? 0.0 : -0.0;
    if (sticky) digits.push_back('1');
    long long written = 0;
    if (i < number.size()) {  // 'e' or 'E'
      ++i;
      bool negative = false;
      // cppcheck-suppress containerOutOfBounds ; the grammar puts digits after the exponent mark
      if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
      for (; i < number.size(); ++i) {
        if (written < 100000000) written = written * 10 + (number[i] - '0');
      }
      if (negative) written = -written;
    }
    buffer += "0." + digits + "e" + std::to_string(exponent + written);
  }
  // The program never changes the C locale, so strtod reads "." as the decimal point.
  return std::strtod(buffer.c_str(), nullptr);
}

// Rust-style debug quoting, used where a record fault shows a string value.
void append_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = text::next_scalar(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
            (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF) {
          char hex[16];
          auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += "}";
        } else {
          text::append_utf8(c, out);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

namespace {

// The fault phrases, each written once; a fault reads "<phrase> at line L column C".
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// What follows the comma between two items: a strict reader names a bracket there a trailing
// comma; skipping leaves it to the item's own rule ("expected value", "key must be a string").
enum class Commas { kStrict, kLenient };

// How much of a string is checked: all of it, or only its grammar (skipping).
enum class Strings { kChecked, kGrammarOnly };

constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

// The MCP server composes one of these for every line it cannot read, so the line feeds are
// found with find and the message is made in one allocation.
Failure fault_at(std::string_view text, std::size_t index, std::string_view phrase) {
  const std::string_view before = text.substr(0, index);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t lf = before.find('\n'); lf != std::string_view::npos;
       lf = before.find('\n', line_start)) {
    ++line;
    line_start = lf + 1;
  }
  char line_digits[24];
  char column_digits[24];
  const std::string_view line_text(
      line_digits, std::to_chars(line_digits, line_digits + 24, line).ptr - line_digits);
  const std::string_view column_text(
      column_digits,
      std::to_chars(column_digits, column_digits + 24, index - line_start).ptr - column_digits);
  constexpr std::string_view kAtLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  std::string message;
  message.reserve(phrase.size() + kAtLine.size() + line_text.size() + kColumn.size() +
                  column_text.size());
  message.append(phrase).append(kAtLine).append(line_text).append(kColumn).append(column_text);
  return fail(std::move(message));
}

}  // namespace

// The grammar: a position in the text, one short method per rule; the first fault wins. Only
// this file sees it: the rest of the program reads through parse, read_text and Cursor.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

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
  int depth_ = 0;
};

Result<bool> Reader::next_item(char close, bool first, Commas commas) {
  const bool list = close == ']';
  auto c = peek_after_space();
  if (!c) return fault_at_next(list ? kEofList : kEofObject);
  if (*c == close) {
    take();
    return false;
  }
  if (first) return true;
  if (*c != ',') return fault_at_next(list ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
  take();
  if (commas == Commas::kLenient) return true;
  c = peek_after_space();
  if (!c) return fault_at_next(kEofValue);
  if (*c == close) return fault_at_next(kTrailingComma);
  return true;
}

Status Reader::end_of_record() {
  auto c = peek_after_space();
  if (!c) return fault_at_next(kEofList);
  if (*c == ']') {
    take();
    return ok_status();
  }
  if (*c == ',') {
    take();
    return fault_at_next(peek_after_space() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fault_at_next(kTrailingCharacters);
}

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
  if (depth_ >= kMaxDepth) return fault_at_next(kRecursionLimit);
  ++depth_;
  take();
  auto inner = body();
  --depth_;
  return inner;
}

Result<Value> Reader::read_value() {
  auto c = peek_after_space();
  if (!c) return fault_at_next(kEofValue);
  switch (*c) {
    case 'n':
      if (Status s = literal("null"); !s) return s.failure();
      return Value();
    case 't':
      if (Status s = literal("true"); !s) return s.failure();
      return Value(true);
    case 'f':
      if (Status s = literal("false"); !s) return s.failure();
      return Value(false);
    case '"': {
      take();
      std::string s;
      if (Status body = string_body(&s, Strings::kChecked); !body) return body.failure();
      return Value(std::move(s));
    }
    case '[':
      return nested([this] { return read_array(); });
    case '{':
      return nested([this] { return read_object(); });
    default:
      if (*c == '-' || is_digit(*c)) return read_number();
      return fault_at_next(kExpectedValue);
  }
}

Status Reader::read_string(std::string& out) {
  if (peek_after_space() != '"') return fault_at_next(kExpectedValue);
  take();
  out.clear();
  return string_body(&out, Strings::kChecked);
}

Status Reader::check_value() {
  auto c = peek_after_space();
  if (!c) return fault_at_next(kEofValue);
  switch (*c) {
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      take();
      return string_body(nullptr, Strings::kChecked);
    case '[':
      return nested(
          [this] { return each_item(']', [this](std::size_t) { return check_value(); }); });
    case '{':
      return nested([this] {
        return each_member([this](const std::string&) {
          if (Status colon = read_colon(); !colon) return colon;
          return check_value();
        });
      });
    default:
      if (*c == '-' || is_digit(*c)) return check_number();
      return fault_at_next(kExpectedValue);
  }
}

// Iterative, so that an ignored member may nest without limit: the open containers are a stack
// of closing brackets, and between items the same step as every other loop is taken.
Status Reader::skip_value() {
  std::string closes;  // innermost last
  for (;;) {
    auto c = peek_after_space();
    if (!c) return fault_at_next(kEofValue);
    bool first = *c == '[' || *c == '{';
    if (first) {
      take();
      closes.push_back(*c == '[' ? ']' : '}');
    } else if (Status s = skip_scalar(*c); !s) {
      return s;
    }
    // Close the containers that end here, up to one where another item follows.
    for (;; first = false) {
      if (closes.empty()) return ok_status();
      Result<bool> more = next_item(closes.back(), first, Commas::kLenient);
      if (!more) return more.failure();
      if (*more) break;
      closes.pop_back();
    }
    if (closes.back() == '}') {
      if (Status key = read_key(nullptr, Strings::kGrammarOnly); !key) return key;
      if (Status colon = read_colon(); !colon) return colon;
    }
  }
}

// A value that opens no container, its first byte peeked.
Status Reader::skip_scalar(char first) {
  switch (first) {
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      take();
      return string_body(nullptr, Strings::kGrammarOnly);
    default:
      if (first != '-' && !is_digit(first)) return fault_at_next(kExpectedValue);
      if (first == '-') take();
      if (auto number = scan_number(); !number) return number.failure();
      return ok_status();
  }
}

Status Reader::read_key(std::string* out, Strings strings) {
  auto c = peek_after_space();
  if (!c) return fault_at_next(kEofObject);
  if (*c != '"') return fault_at_next(kKeyMustBeAString);
  take();
  return string_body(out, strings);
}

Status Reader::read_colon() {
  auto c = peek_after_space();
  if (!c) return fault_at_next(kEofObject);
  if (*c != ':') return fault_at_next(kExpectedColon);
  take();
  return ok_status();
}

Status Reader::expect_end() {
  if (peek_after_space()) return fault_at_next(kTrailingCharacters);
  return ok_status();
}

// The first byte of word has been peeked.
Status Reader::literal(std::string_view word) {
  take();
  for (char expected : word.substr(1)) {
    if (pos_ == text_.size()) return fault(kEofValue);
    if (text_[pos_++] != expected) return fault(kExpectedIdent);
  }
  return ok_status();
}

Result<Value> Reader::read_array() {
  Array items;
  Status read = each_item(']', [&](std::size_t) -> Status {
    Result<Value> item = read_value();
    if (!item) return item.failure();
    items.push_back(std::move(item).value());
    return ok_status();
  });
  if (!read) return read.failure();
  return Value(std::move(items));
}

Result<Value> Reader::read_object() {
  Object members;
  Status read = each_member([&](std::string& key) -> Status {
    if (Status colon = read_colon(); !colon) return colon;
    Result<Value> member = read_value();
    if (!member) return member.failure();
    // A later duplicate replaces the earlier member.
    members.insert_or_assign(std::move(key), std::move(member).value());
    return ok_status();
  });
  if (!read) return read.failure();
  return Value(std::move(members));
}

// The first byte (a digit or '-') has been peeked.
Result<Value> Reader::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) take();
  auto scanned = scan_number();
  if (!scanned) return scanned.failure();
  if (!scanned->is_float) {
    std::uint64_t significand = scanned->significand;
    if (!negative) return Value(significand);
    if (significand == 0) return Value(-0.0);
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (significand < kMinMagnitude) return Value(-static_cast<std::int64_t>(significand));
    if (significand == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
    return Value(-static_cast<double>(significand));
  }
  double d = to_double(text_.substr(start, pos_ - start));
  if (std::isinf(d)) return fault(kNumberOutOfRange);
  return Value(d);
}

Status Reader::check_number() {
  const std::size_t start = pos_;
  if (text_[pos_] == '-') take();
  auto scanned = scan_number();
  if (!scanned) return scanned.failure();
  if (scanned->may_overflow && std::isinf(to_double(text_.substr(start, pos_ - start)))) {
    return fault(kNumberOutOfRange);
  }
  return ok_status();
}

// Takes the digits, fraction and exponent of a number whose sign is already taken.
Result<Reader::ScannedNumber> Reader::scan_number() {
  ScannedNumber n;
  std::string_view t = text_;
  if (pos_ == t.size()) return fault(kEofValue);
  const std::size_t first_digit = pos_;
  char c = t[pos_++];
  if (c == '0') {
    if (pos_ < t.size() && is_digit(t[pos_])) return fault_at_next(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    n.significand = static_cast<std::uint64_t>(c - '0');
    for (; pos_ < t.size() && is_digit(t[pos_]); ++pos_) {
      auto digit = static_cast<std::uint64_t>(t[pos_] - '0');
      if (!n.is_float && n.significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        n.is_float = true;
      }
      if (!n.is_float) n.significand = n.significand * 10 + digit;
    }
  } else {
    return fault(kInvalidNumber);
  }
  // The value is below 10^(integer digits + exponent): only past about 10^308 can it be out of
  // range, so only then does checking need the conversion.
  std::size_t magnitude = c == '0' ? 0 : pos_ - first_digit;
  if (pos_ < t.size() && t[pos_] == '.') {
    ++pos_;
    std::size_t first = pos_;
    while (pos_ < t.size() && is_digit(t[pos_])) ++pos_;
    if (pos_ == first) {
      return fault_at_next(pos_ < t.size() ? kInvalidNumber : kEofValue);
    }
    n.is_float = true;
  }
  if (pos_ < t.size() && (t[pos_] == 'e' || t[pos_] == 'E')) {
    ++pos_;
    bool negative = false;
    if (pos_ < t.size() && (t[pos_] == '+' || t[pos_] == '-')) negative = t[pos_++] == '-';
    if (pos_ == t.size()) return fault(kEofValue);
    if (!is_digit(t[pos_])) {
      ++pos_;
      return fault(kInvalidNumber);
    }
    std::size_t exponent = 0;
    for (; pos_ < t.size() && is_digit(t[pos_]); ++pos_) {
      if (exponent < 100000) exponent = exponent * 10 + static_cast<std::size_t>(t[pos_] - '0');
    }
    if (!negative) magnitude += exponent;
    n.is_float = true;
  }
  n.may_overflow = magnitude > 300;
  return n;
}

Status Reader::string_body(std::string* out, Strings strings) {
  const std::size_t start = pos_;
  bool beyond_ascii = false;  // ASCII text needs no UTF-8 check
  for (;;) {
    std::size_t i = pos_;
    for (;;) {
      while (i < text_.size() && !kEndsPlainRun[static_cast<unsigned char>(text_[i])]) ++i;
      if (i == text_.size() || static_cast<unsigned char>(text_[i]) < 0x80) break;
      beyond_ascii = true;
      ++i;
    }
    if (out != nullptr) out->append(text_.substr(pos_, i - pos_));
    if (i == text_.size()) {
      pos_ = i;
      return fault(kEofString);
    }
    if (text_[i] != '"' && text_[i] != '\\') {
      // Skipping has always placed this fault before the control character, reading on it.
      pos_ = strings == Strings::kChecked ? i + 1 : i;
      return fault(kControlCharacter);
    }
    pos_ = i + 1;
    if (text_[i] == '"') break;
    if (Status s = escape(out, strings); !s) return s;
  }
  if (strings == Strings::kChecked && beyond_ascii) {
    // Escapes only ever add whole characters, so the raw bytes decide: the text between the
    // quotes is valid UTF-8 exactly when the string read from it is.
    std::string_view raw = text_.substr(start, pos_ - 1 - start);
    if (!text::is_valid_utf8(out != nullptr ? std::string_view(*out) : raw)) {
      return fault(kInvalidCodePoint);
    }
  }
  return ok_status();
}

// After a backslash.
Status Reader::escape(std::string* out, Strings strings) {
  if (pos_ == text_.size()) return fault(kEofString);
  char c = text_[pos_++];
  if (c == 'u') return unicode_escape(out, strings);
  std::size_t i = kEscapes.find(c);
  if (i == std::string_view::npos) return fault(kInvalidEscape);
  if (out != nullptr) out->push_back(kEscaped[i]);
  return ok_status();
}

Result<char32_t> Reader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fault(kEofString);
  }
  char32_t n = 0;
  bool valid = true;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    valid = valid && h >= 0;
    n = n * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!valid) return fault(kInvalidEscape);
  return n;
}

// After "\u". Skipping takes the four digits and leaves pairing to whoever reads the string.
Status Reader::unicode_escape(std::string* out, Strings strings) {
  auto first = hex4();
  if (!first) return first.failure();
  if (strings == Strings::kGrammarOnly) return ok_status();
  char32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return fault(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    if (out != nullptr) text::append_utf8(n, *out);
    return ok_status();
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return fault(kEofString);
    if (text_[pos_++] != expected) return fault(kUnexpectedEndOfHexEscape);
  }
  auto second = hex4();
  if (!second) return second.failure();
  char32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fault(kLoneSurrogate);
  if (out != nullptr) text::append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, *out);
  return ok_status();
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.expect_end(); !end) return end.failure();
  return value;
}

// ---- Cursor ----

Status Cursor::to_value() {
  if (!after_key_) return ok_status();
  after_key_ = false;
  return reader_.read_colon();
}

Result<Cursor::Kind> Cursor::kind() {
  if (Status colon = to_value(); !colon) return colon.failure();
  auto c = reader_.peek_after_space();
  if (!c) return reader_.fault_at_next(kEofValue);
  switch (*c) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return *c == '-' || is_digit(*c) ? Kind::kNumber : Kind::kInvalid;
  }
}

Result<Value> Cursor::read() {
  if (Status colon = to_value(); !colon) return colon.failure();
  return reader_.read_value();
}

Status Cursor::read_string(std::string& out) {
  if (Status colon = to_value(); !colon) return colon;
  return reader_.read_string(out);
}

Status Cursor::check() {
  if (Status colon = to_value(); !colon) return colon;
  return reader_.check_value();
}

Status Cursor::skip() {
  if (Status colon = to_value(); !colon) return colon;
  return reader_.skip_value();
}

Status Cursor::each_member(void* on_member, OnMemberFn call) {
  if (Status colon = to_value(); !colon) return colon;
  if (reader_.peek_after_space() != '{') return reader_.fault_at_next(kExpectedValue);
  return reader_.nested([&] {
    return reader_.each_member([&](const std::string& key) {
      Cursor value(reader_, '}', true);
      return call(on_member, key, value);
    });
  });
}

Status Cursor::each_element(std::size_t size, void* on_element, OnElementFn call) {
  if (Status colon = to_value(); !colon) return colon;
  if (reader_.peek_after_space() != '[') return reader_.fault_at_next(kExpectedValue);
  return reader_.nested([&] {
    return reader_.each_item(
        ']',
        [&](std::size_t index) {
          Cursor element(reader_, ']', false);
          return call(on_element, index, element);
        },
        size);
  });
}

Failure Cursor::fault(std::string_view phrase) const { return reader_.fault(phrase); }

Failure Cursor::record_fault(std::string_view phrase) {
  if (close_ != 0 && reader_.peek_after_space() == close_) reader_.take();
  return reader_.fault(phrase);
}

Status Cursor::read_whole_text(std::string_view text, void* on_value, OnValueFn call) {
  Reader reader(text);
  Cursor value(reader, 0, false);
  if (Status taken = call(on_value, value); !taken) return taken;
  return reader.expect_end();
}

std::string describe_unexpected(const Value& v) {
  std::string out;
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::kInt:
      return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Type::kUint:
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Type::kDouble:
      out = "floating point `";
      write_double(v.as_double(), out);
      return out + "`";
    case Value::Type::kString:
      out = "string ";
      append_quoted(v.as_string(), out);
      return out;
    case Value::Type::kArray:
      return "sequence";
    case Value::Type::kObject:
      return "map";
  }
  return out;
}

}  // namespace kavo::json
