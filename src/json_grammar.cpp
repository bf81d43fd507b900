#include "json_grammar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text.h"

namespace kavo::json {

namespace {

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

}  // namespace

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

}  // namespace kavo::json
