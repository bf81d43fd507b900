/*
 * Implements parse, the Cursor methods and describe_unexpected on top of the Reader grammar. Every
 * Cursor method first calls to_value, which takes a member's pending colon, and then hands the
 * rest to the one Reader it shares, so position and nesting depth carry from cursor to cursor.
 * members and elements enter the bracket through Reader::nested and make a fresh Cursor for each
 * item, bound to that same Reader. parse and read_text both end with expect_end, so a text holding
 * more than one value is refused the same way by either.
 */
#include "json_reader.h"

#include <charconv>
#include <string>

#include "json_grammar.h"
#include "json_writer.h"
#include "text.h"

namespace kavo::json {

namespace {

// A string value as a record fault shows it: in double quotes; the quote, the backslash, line
// feed, carriage return, tab and NUL as \" \\ \n \r \t \0; other control characters and the
// invisible format characters (soft hyphen, zero-width and direction marks, the byte order mark)
// as \u{hex}, so a reader can see them; everything else as it stands.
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
          // A 32-bit value needs at most eight hex digits, so sixteen bytes always hold it.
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

Result<Value> parse(std::string_view text) {
  Reader reader(text, kMaxDepth);
  auto value = reader.read_value();
  // A fault inside the value comes back before the end is checked. For "1 2" the value reads, and
  // expect_end then refuses the 2 as trailing characters.
  if (!value) return value;
  if (auto end = reader.expect_end(); !end) return end.failure();
  return value;
}

// ---- Cursor ----

Status Cursor::to_value() {
  if (!after_key_) return ok_status();
  // The flag is cleared before the colon is read, so later calls on this cursor never try to take
  // a second colon.
  after_key_ = false;
  return reader_.read_colon();
}

Result<Cursor::Kind> Cursor::kind() {
  if (Status colon = to_value(); !colon) return colon.failure();
  auto c = reader_.peek_after_space();
  // At the end of the text, fault_at_next places the fault at the last byte.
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
      // Only the first byte is judged, so "nul" still reports kNull; the later read or check is
      // what refuses it.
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
  // An empty optional never equals '{', so the end of the text also gives "expected value".
  if (reader_.peek_after_space() != '{') return reader_.fault_at_next(kExpectedValue);
  return reader_.nested([&] {
    return reader_.each_member([&](const std::string& key) {
      // The cursor is made with after_key set, so its first call takes the colon before the value.
      Cursor value(reader_, '}', true);
      return call(on_member, key, value);
    });
  });
}

Status Cursor::each_element(std::size_t size, void* on_element, OnElementFn call) {
  if (Status colon = to_value(); !colon) return colon;
  if (reader_.peek_after_space() != '[') return reader_.fault_at_next(kExpectedValue);
  return reader_.nested([&] {
    // size is passed as most. Once size elements have been read, end_of_record allows only the
    // closing ']'.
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
  // For the whole text close_ is 0, so nothing is taken. Otherwise, taking a ']' or '}' that comes
  // next places the fault after the record's closing bracket.
  if (close_ != 0 && reader_.peek_after_space() == close_) reader_.take();
  return reader_.fault(phrase);
}

Status Cursor::read_whole_text(std::string_view text, void* on_value, OnValueFn call) {
  Reader reader(text, kMaxDepth);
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
  // The switch returns for each enumerated type; any other type value falls through to the empty
  // string.
  return out;
}

}  // namespace kavo::json
