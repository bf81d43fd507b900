/*
 * Parses JSON text into Value trees and writes them back out, either compact or pretty-printed
 * with two spaces per level. Reader holds the text, the shared position and the nesting depth.
 * ValueParser binds to the text and position by reference, so each grammar rule and Reader's
 * helpers (next_member, read_key, read_colon) advance the same cursor in turn. Parsing stops at
 * the first fault, which carries a phrase, a line number and a column. parse reads one value and
 * then accepts only whitespace after it. write_double picks a plain or exponent form from where
 * the decimal point falls.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text.h"

namespace kavo::json {

Value::Value(std::int64_t i) {
  // Non-negative inputs go into the unsigned alternative, so 5 is stored the same way whether it
  // arrives as int64 or uint64. Only negative values keep the signed alternative.
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

const Value* Value::find(std::string_view key) const {
  // Returns null both for a value that is not an object and for a missing key.
  if (!is_object()) return nullptr;
  const Object& object = as_object();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* member = find(key);
  // Also null when the member exists but is not a string, so a missing member and a mistyped one
  // look the same to the caller.
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The one-letter escapes of a string and the bytes they stand for.
constexpr std::string_view kEscapes = "\"\\/bfnrt";
// Lined up index by index with kEscapes: escape() finds the letter's index there and emits the
// byte at the same index here. For example, 'n' sits at index 5 in both and gives '\n'.
constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";

// -1 marks a non-hex character. hex4 checks for it only after reading all four characters.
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
  // Only texts over 1000 bytes are rewritten. Shorter ones go to strtod exactly as written.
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
      // Leading zeros only move the exponent. For 0.00123, the zeros after the point bring
      // exponent to -2 and digits to "123", giving 0.123e-2.
      if (digits.empty() && c == '0') {
        if (seen_point) --exponent;
        continue;
      }
      if (!seen_point) ++exponent;
      // Only the first 800 significant digits are kept. Any nonzero digit after them sets sticky,
      // and the appended '1' keeps the value just above the cut-off one, so strtod rounds in the
      // same direction.
      if (digits.size() < 800) {
        digits.push_back(c);
      } else if (c != '0') {
        sticky = true;
      }
    }
    // With no nonzero digit the value is zero whatever the exponent; the sign is the '-' that may
    // already be copied into buffer.
    if (digits.empty()) return buffer.empty() ? 0.0 : -0.0;
    if (sticky) digits.push_back('1');
    long long written = 0;
    // The digit loop can only stop early at the exponent mark, because the grammar has already
    // accepted this text.
    if (i < number.size()) {  // 'e' or 'E'
      ++i;
      bool negative = false;
      // cppcheck-suppress containerOutOfBounds ; the grammar puts digits after the exponent mark
      if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
      for (; i < number.size(); ++i) {
        // Once the written exponent reaches 100000000, further digits are dropped. Such a
        // magnitude already drives strtod to infinity or zero, and the cap keeps exponent +
        // written from overflowing.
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
    // Walks the string one Unicode scalar at a time rather than byte by byte, so the checks below
    // see code points.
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

// The grammar, one short method per rule; the first fault wins.
class ValueParser {
 public:
  // t_ and pos_ alias the Reader's text and position, so a move made here is seen by Reader's
  // helpers and the reverse. Each Reader entry point builds a new parser for one call.
  explicit ValueParser(Reader& r) : r_(r), t_(r.text_), pos_(r.pos_) {}

  Result<Value> value() {
    // The parser dispatches on the first non-space character. A '-' is consumed here so number()
    // knows the sign, while a leading digit stays in place for scan_number.
    auto c = r_.peek_after_space();
    if (!c) return r_.fault_at_next("EOF while parsing a value");
    switch (*c) {
      case 'n':
        return literal("ull", Value());
      case 't':
        return literal("rue", Value(true));
      case 'f':
        return literal("alse", Value(false));
      case '-':
        ++pos_;
        return number(false);
      case '"': {
        ++pos_;
        auto s = r_.read_string_body();
        if (!s) return s.failure();
        return Value(std::move(s).value());
      }
      case '[':
        return nested(&ValueParser::array);
      case '{':
        return nested(&ValueParser::object);
      default:
        if (is_digit(*c)) return number(true);
        return r_.fault_at_next("expected value");
    }
  }

  Result<Value> number(bool positive) {
    // For a negative number pos_ is already past the '-', so start steps back one to give
    // to_double the sign as well.
    std::size_t start = positive ? pos_ : pos_ - 1;
    auto scanned = scan_number();
    if (!scanned) return scanned.failure();
    if (!scanned->is_float) {
      std::uint64_t significand = scanned->significand;
      if (positive) return Value(significand);
      // A negative zero becomes the double -0.0, because no integer alternative can hold the sign.
      if (significand == 0) return Value(-0.0);
      // Magnitudes below 2^63 are negated as int64. Exactly 2^63 is INT64_MIN, which cannot be
      // reached by negating an int64. Anything larger, such as -9223372036854775809, becomes a
      // double.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (significand < kMinMagnitude) return Value(-static_cast<std::int64_t>(significand));
      if (significand == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
      return Value(-static_cast<double>(significand));
    }
    // This path covers fractions, exponents and integers past uint64, such as
    // 18446744073709551616. It re-reads the whole text, sign included.
    double d = to_double(t_.substr(start, pos_ - start));
    // Infinity means the magnitude overflowed. Underflow to zero is accepted as a value.
    if (std::isinf(d)) return r_.fault("number out of range");
    return Value(d);
  }

  Result<std::string> string_body() {
    std::string out;
    unsigned char seen = 0;  // every raw byte or-ed together: ASCII text needs no UTF-8 check
    for (;;) {
      // Each pass copies a run of plain bytes in bulk, then handles one quote, escape or fault.
      // pos_ ends just past the closing quote.
      std::size_t i = pos_;
      while (i < t_.size() && t_[i] != '"' && t_[i] != '\\' &&
             static_cast<unsigned char>(t_[i]) >= 0x20) {
        seen |= static_cast<unsigned char>(t_[i]);
        ++i;
      }
      out.append(t_.substr(pos_, i - pos_));
      // Running out of text inside a run means there is no closing quote. pos_ moves to the end so
      // the fault points there.
      if (i == t_.size()) {
        pos_ = i;
        return r_.fault("EOF while parsing a string");
      }
      pos_ = i + 1;
      if (t_[i] == '"') break;
      // The only other way a run stops is a raw byte below 0x20.
      if (t_[i] != '\\') {
        return r_.fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (auto s = escape(out); !s) return s.failure();
    }
    // Escapes only ever add whole characters, so the raw bytes decide.
    if (seen >= 0x80 && !text::is_valid_utf8(out)) return r_.fault("invalid unicode code point");
    return out;
  }

  Status skip() {
    // Iterative, so that an ignored member may nest without limit.
    std::string frames;  // '[' or '{' for each open container, innermost last
    for (;;) {
      auto c = r_.peek_after_space();
      if (!c) return r_.fault_at_next("EOF while parsing a value");
      bool opened = false;
      switch (*c) {
        case 'n':
          if (auto s = literal("ull", Value()); !s) return s.failure();
          break;
        case 't':
          if (auto s = literal("rue", Value()); !s) return s.failure();
          break;
        case 'f':
          if (auto s = literal("alse", Value()); !s) return s.failure();
          break;
        case '"':
          ++pos_;
          if (auto s = skip_string(); !s) return s;
          break;
        case '[':
        case '{':
          ++pos_;
          frames.push_back(*c);
          opened = true;
          break;
        default:
          if (*c == '-' || is_digit(*c)) {
            if (auto s = skip_number(); !s) return s;
            break;
          }
          return r_.fault_at_next("expected value");
      }
      // Right after an opening bracket a comma is refused, but the matching close is allowed,
      // which makes an empty container. After a value or a close, either a comma or a close may
      // follow. For "[,1]" the comma is refused, the loop breaks, and the next pass reports
      // "expected value".
      bool accept_comma = !opened;
      // A lone scalar at the top level is complete as soon as it is skipped.
      if (!opened && frames.empty()) return ok_status();
      // Close finished containers until a comma asks for the next value.
      for (;;) {
        char frame = frames.back();
        auto d = r_.peek_after_space();
        if (!d) {
          return r_.fault_at_next(frame == '[' ? "EOF while parsing a list"
                                               : "EOF while parsing an object");
        }
        if (*d == ',' && accept_comma) {
          ++pos_;
          break;
        }
        if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
          ++pos_;
          frames.pop_back();
          if (frames.empty()) return ok_status();
          accept_comma = true;
          continue;
        }
        if (accept_comma) {
          return r_.fault_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        break;
      }
      // Inside an object each member, the first included, begins with a string key and a colon,
      // consumed here before the outer loop skips the value.
      if (frames.back() == '{') {
        auto d = r_.peek_after_space();
        if (!d) return r_.fault_at_next("EOF while parsing an object");
        if (*d != '"') return r_.fault_at_next("key must be a string");
        ++pos_;
        if (auto s = skip_string(); !s) return s;
        auto e = r_.peek_after_space();
        if (!e) return r_.fault_at_next("EOF while parsing an object");
        if (*e != ':') return r_.fault_at_next("expected `:`");
        ++pos_;
      }
    }
  }

 private:
  Result<Value> literal(std::string_view rest, Value v) {
    // Steps over the letter value() already peeked, then matches the rest byte by byte. On a
    // mismatch pos_ is left just past the bad byte. skip() passes a Value it throws away.
    ++pos_;
    for (char expected : rest) {
      if (pos_ == t_.size()) return r_.fault("EOF while parsing a value");
      if (t_[pos_++] != expected) return r_.fault("expected ident");
    }
    return v;
  }

  Result<Value> nested(Result<Value> (ValueParser::*body)()) {
    // enter() refuses at the depth limit before the bracket is consumed. leave() runs whether or
    // not the body succeeded, so the count stays balanced.
    if (auto s = r_.enter(); !s) return s.failure();
    ++pos_;
    auto v = (this->*body)();
    r_.leave();
    return v;
  }

  Result<Value> array() {
    Array items;
    for (bool first = true;; first = false) {
      auto more = r_.next_member(']', first);
      if (!more) return more.failure();
      // next_member leaves the closing bracket in place, and it is consumed here.
      if (!*more) {
        ++pos_;
        return Value(std::move(items));
      }
      auto item = value();
      if (!item) return item;
      items.push_back(std::move(item).value());
    }
  }

  Result<Value> object() {
    Object members;
    for (bool first = true;; first = false) {
      auto more = r_.next_member('}', first);
      if (!more) return more.failure();
      if (!*more) {
        ++pos_;
        return Value(std::move(members));
      }
      auto key = r_.read_key();
      if (!key) return key.failure();
      if (auto colon = r_.read_colon(); !colon) return colon.failure();
      auto member = value();
      if (!member) return member;
      // A later duplicate replaces the earlier member.
      members.insert_or_assign(std::move(key).value(), std::move(member).value());
    }
  }

  Status escape(std::string& out) {
    // pos_ is just past the backslash on entry.
    if (pos_ == t_.size()) return r_.fault("EOF while parsing a string");
    char c = t_[pos_++];
    if (c == 'u') return unicode_escape(out);
    std::size_t i = kEscapes.find(c);
    if (i == std::string_view::npos) return r_.fault("invalid escape");
    out.push_back(kEscaped[i]);
    return ok_status();
  }

  Result<char32_t> hex4() {
    // With fewer than four characters left, pos_ moves to the end so the fault points at the end
    // of the text.
    if (t_.size() - pos_ < 4) {
      pos_ = t_.size();
      return r_.fault("EOF while parsing a string");
    }
    char32_t n = 0;
    bool valid = true;
    // All four characters are read before judging, so pos_ always moves past them. A bad digit
    // counts as 0 until the fault is returned.
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(t_[pos_ + static_cast<std::size_t>(k)]);
      valid = valid && h >= 0;
      n = n * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!valid) return r_.fault("invalid escape");
    return n;
  }

  Status unicode_escape(std::string& out) {
    auto first = hex4();
    if (!first) return first.failure();
    char32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF) return r_.fault("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      text::append_utf8(n, out);
      return ok_status();
    }
    for (char expected : {'\\', 'u'}) {
      if (pos_ == t_.size()) return r_.fault("EOF while parsing a string");
      if (t_[pos_++] != expected) return r_.fault("unexpected end of hex escape");
    }
    auto second = hex4();
    if (!second) return second.failure();
    char32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return r_.fault("lone leading surrogate in hex escape");
    text::append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
    return ok_status();
  }

  Status skip_string() {
    for (;;) {
      while (pos_ < t_.size() && t_[pos_] != '"' && t_[pos_] != '\\' &&
             static_cast<unsigned char>(t_[pos_]) >= 0x20) {
        ++pos_;
      }
      if (pos_ == t_.size()) return r_.fault("EOF while parsing a string");
      if (t_[pos_] == '"') {
        ++pos_;
        return ok_status();
      }
      if (t_[pos_] != '\\') {
        return r_.fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++pos_;
      if (pos_ == t_.size()) return r_.fault("EOF while parsing a string");
      char c = t_[pos_++];
      if (c == 'u') {
        if (auto h = hex4(); !h) return h.failure();
      } else if (kEscapes.find(c) == std::string_view::npos) {
        return r_.fault("invalid escape");
      }
    }
  }

  Status skip_number() {
    // The caller has already seen '-' or a digit at pos_. Unlike number(), this function consumes
    // the '-' itself.
    if (t_[pos_] == '-') ++pos_;
    auto scanned = scan_number();
    if (!scanned) return scanned.failure();
    return ok_status();
  }

  struct ScannedNumber {
    std::uint64_t significand = 0;
    bool is_float = false;  // a fraction, an exponent, or more than 64 bits
  };

  // Takes the digits, fraction and exponent of a number whose sign is already taken.
  Result<ScannedNumber> scan_number() {
    ScannedNumber n;
    if (pos_ == t_.size()) return r_.fault("EOF while parsing a value");
    char c = t_[pos_++];
    // A leading zero may not be followed by another digit, so "012" fails.
    if (c == '0') {
      if (pos_ < t_.size() && is_digit(t_[pos_])) return r_.fault_at_next("invalid number");
    } else if (c >= '1' && c <= '9') {
      n.significand = static_cast<std::uint64_t>(c - '0');
      for (; pos_ < t_.size() && is_digit(t_[pos_]); ++pos_) {
        auto digit = static_cast<std::uint64_t>(t_[pos_] - '0');
        // If significand * 10 + digit would pass the uint64 maximum, the number becomes a float.
        // 18446744073709551615 still fits; one more unit sets is_float.
        if (!n.is_float &&
            n.significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          n.is_float = true;
        }
        if (!n.is_float) n.significand = n.significand * 10 + digit;
      }
    } else {
      return r_.fault("invalid number");
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      std::size_t first = pos_;
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
      // A fraction needs at least one digit, so "1." fails.
      if (pos_ == first) {
        return r_.fault_at_next(pos_ < t_.size() ? "invalid number" : "EOF while parsing a value");
      }
      n.is_float = true;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (pos_ == t_.size()) return r_.fault("EOF while parsing a value");
      // The exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
      if (!is_digit(t_[pos_++])) return r_.fault("invalid number");
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
      n.is_float = true;
    }
    return n;
  }

  Reader& r_;
  std::string_view t_;
  std::size_t& pos_;
};

std::optional<char> Reader::peek_after_space() {
  // Skips only space, tab, newline and carriage return. pos_ is left on the returned character
  // without consuming it.
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

Result<Value> Reader::read_value() { return ValueParser(*this).value(); }
Status Reader::skip_value() { return ValueParser(*this).skip(); }
Result<std::string> Reader::read_string_body() { return ValueParser(*this).string_body(); }

Result<std::string> Reader::read_key() {
  if (peek_after_space() != '"') return fault_at_next("key must be a string");
  // Steps over the opening quote that peek_after_space found, because read_string_body starts just
  // inside the string.
  take();
  return read_string_body();
}

Status Reader::read_colon() {
  auto c = peek_after_space();
  if (!c) return fault_at_next("EOF while parsing an object");
  if (*c != ':') return fault_at_next("expected `:`");
  take();
  return ok_status();
}

Result<bool> Reader::next_member(char close, bool first) {
  // Returns false when the closing bracket is next, leaving it for the caller to consume, and true
  // when a member follows. After the first member a comma is required and consumed, and a close
  // right after it is the fault "trailing comma", as in [1,].
  const bool list = close == ']';
  auto c = peek_after_space();
  if (!c) return fault_at_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (*c == close) return false;
  if (!first) {
    if (*c != ',') return fault_at_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
    take();
    c = peek_after_space();
    if (!c) return fault_at_next("EOF while parsing a value");
    if (*c == close) return fault_at_next("trailing comma");
  }
  return true;
}

Status Reader::expect_end() {
  // Anything but whitespace after the top-level value is a fault.
  if (peek_after_space()) return fault_at_next("trailing characters");
  return ok_status();
}

Status Reader::enter() {
  // Each array or object counts one level. Deep nesting therefore gives a fault here instead of
  // ever deeper recursion in the parser.
  if (depth_ >= kMaxDepth) return fault_at_next("recursion limit exceeded");
  ++depth_;
  return ok_status();
}

namespace {

Failure fault_at(std::string_view text, std::size_t index, std::string_view phrase) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string message(phrase);
  message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  return fail(std::move(message));
}

}  // namespace

// Used after the offending byte has been consumed, so pos_ is already one past it and the column
// comes out 1-based.
Failure Reader::fault(std::string_view phrase) const { return fault_at(text_, pos_, phrase); }

Failure Reader::fault_at_next(std::string_view phrase) const {
  // Used while the offending character is still at pos_. Adding one gives its 1-based column,
  // capped at the end of the text.
  return fault_at(text_, std::min(pos_ + 1, text_.size()), phrase);
}

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  // A fault in the value is returned before any check for trailing text.
  if (!value) return value;
  if (auto end = reader.expect_end(); !end) return end.failure();
  return value;
}

std::string describe_unexpected(const Value& v) {
  // Phrases a value for a type-mismatch message: scalars with their text, strings quoted by
  // append_quoted, and containers by kind only.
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

// ---- Writers ----

void write_double(double d, std::string& out) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // signbit also catches -0.0, which is written as "-0.0".
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  // The '+' is removed first because from_chars does not accept it; a '-' is parsed as part of the
  // number.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // point is the number of digits before the decimal point. 123.45 has digits "12345", exponent 2
  // and point 3, giving "123.45". Whole numbers up to 16 digits get ".0", as 1e15 becomes
  // "1000000000000000.0", while 1e16 becomes "1e16".
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

namespace {

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void write_scalar(const Value& v, std::string& out) {
  // Containers write nothing here; callers handle them before reaching this function.
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      break;
    case Value::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Type::kInt:
      out += std::to_string(v.as_int());
      break;
    case Value::Type::kUint:
      out += std::to_string(v.as_uint());
      break;
    case Value::Type::kDouble:
      write_double(v.as_double(), out);
      break;
    case Value::Type::kString:
      write_string(v.as_string(), out);
      break;
    default:
      break;
  }
}

void write_pretty(const Value& v, int indent, std::string& out) {
  // Each level indents two spaces, and keys are followed by ": ". Empty containers stay "[]" and
  // "{}" on one line.
  auto newline = [&out](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(indent + 1);
      write_pretty(items[i], indent + 1, out);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.is_object()) {
    const Object& members = v.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    // Members come out in the Object's iteration order.
    for (const auto& [key, member] : members) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      write_string(key, out);
      out += ": ";
      write_pretty(member, indent + 1, out);
    }
    newline(indent);
    out.push_back('}');
  } else {
    write_scalar(v, out);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) {
  // No whitespace is written anywhere. The recursion depth follows the nesting of the value.
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(item, out);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(key, out);
      out.push_back(':');
      write_compact(member, out);
    }
    out.push_back('}');
  } else {
    write_scalar(v, out);
  }
}

std::string write_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}

}  // namespace kavo::json
