// The JSON value, a strict reader with positioned fault descriptions, and the compact and pretty
// writers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kavo::json {

class Value;
using Array = std::vector<Value>;
// Ordered by key bytes compared as unsigned, so every object is written in ascending key order.
using Object = std::map<std::string, Value, std::less<>>;

// Sixteen bytes: the type and either the scalar itself or the one owned string, array or
// object. A reply of two million numbers then takes 32 MB rather than the 112 MB a value with
// all of its alternatives inline would.
class Value {
 public:
  enum class Type : std::uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::kBool) { u_.b = b; }
  // Non-negative integers are held as Uint, negative ones as Int, as the reader does.
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(std::uint64_t u) : type_(Type::kUint) { u_.u = u; }
  Value(double d) : type_(Type::kDouble) { u_.d = d; }
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : type_(other.type_), u_(other.u_) { other.type_ = Type::kNull; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  Type type() const { return type_; }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_int() const { return type() == Type::kInt; }
  bool is_uint() const { return type() == Type::kUint; }
  bool is_double() const { return type() == Type::kDouble; }
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // REQUIRES: the matching is_...() holds.
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_double() const { return u_.d; }
  // The owned string, array or object is part of this value: only a value that may change
  // hands it out for changing.
  const std::string& as_string() const { return *u_.s; }
  std::string& as_string() { return *u_.s; }  // NOLINT(readability-make-member-function-const)
  const Array& as_array() const { return *u_.a; }
  Array& as_array() { return *u_.a; }  // NOLINT(readability-make-member-function-const)
  const Object& as_object() const { return *u_.o; }
  Object& as_object() { return *u_.o; }  // NOLINT(readability-make-member-function-const)

  // The member named key, or nullptr when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member named key if it is a string, else nullptr.
  const std::string* find_string(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void release() noexcept;

  Type type_ = Type::kNull;
  union Payload {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::string* s;
    Array* a;
    Object* o;
  } u_{};
};

// Deepest nesting of arrays and objects the reader accepts; the outer value is level 1.
inline constexpr int kMaxDepth = 127;

// Reads exactly one JSON value with nothing but space, tab, CR and LF around it. A fault reads
// like "expected value at line 1 column 3".
Result<Value> parse(std::string_view text);

// Compact form: no white space outside strings, members in key order.
std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);
// Pretty form: two spaces per level, one member or element per line, no final line feed.
std::string write_pretty(const Value& value);
// A string as a JSON string literal, escaped as the compact form escapes it.
void write_string(std::string_view s, std::string& out);
// A double in the shortest form that reads back the same ("1.5", "100.0", "1e16", "1.5e-7").
void write_double(double d, std::string& out);

// How a record fault names an unexpected value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "80" (quoted and escaped), sequence, map.
std::string describe_unexpected(const Value& value);

// The one JSON parser: a cursor over JSON text with the grammar's steps. The value reader,
// the settings record and the MCP message reader are all built from these steps, so a text is
// refused with the same phrase at the same place whichever of them reads it. Faults carry the
// reader's phrases and the line and column of the byte where they were found.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips space, tab, CR and LF, then returns the next byte without taking it (nullopt at the end).
  std::optional<char> peek_after_space();
  // Takes the byte that the last peek returned.
  void take() { ++pos_; }
  // Reads one whole value at the current position (nesting counted from the current depth).
  Result<Value> read_value();
  // Checks one whole value exactly as read_value would, without building it.
  Status check_value();
  // Skips one whole value without building it: no nesting limit, numbers not range-checked,
  // strings not checked for UTF-8 or surrogate pairs.
  Status skip_value();
  // Reads a string whose opening quote has been taken.
  Result<std::string> read_string_body();
  // Takes the colon after a member's key.
  Status read_colon();

  // The members of an object whose opening brace was taken, up to and with its closing brace.
  // on_key(std::string key) is called after each key, before its colon: it takes the colon and
  // the value, and returns a Status (a failure ends the loop with that failure).
  template <typename OnKey>
  Status each_member(OnKey&& on_key);
  // The elements of an array whose opening bracket was taken, up to and with its closing
  // bracket. on_element() reads one element and returns a Status.
  template <typename OnElement>
  Status each_element(OnElement&& on_element);

  // Between the members of an array (close ']') or object (close '}') whose opening bracket was
  // taken: takes the comma before every member but the first, and tells whether a member
  // follows. At the closing bracket it yields false and leaves the bracket to be taken.
  Result<bool> next_member(char close, bool first);
  // Fails with "trailing characters" unless only white space is left.
  Status expect_end();

  // A fault placed at the last byte taken ("... at line L column C").
  Failure fault(std::string_view phrase) const;
  // A fault placed at the next byte (the one a peek returned), or at the last byte at the end.
  Failure fault_at_next(std::string_view phrase) const;

  // Nesting bookkeeping for record readers that open an array or object themselves; enter fails
  // with "recursion limit exceeded" (placed at the next byte) past kMaxDepth.
  Status enter();
  void leave() { --depth_; }

 private:
  struct ScannedNumber {
    std::uint64_t significand = 0;
    bool is_float = false;      // a fraction, an exponent, or more than 64 bits
    bool may_overflow = false;  // large enough that only converting it can tell
  };
  // How much of a string is checked: all of it, or only its grammar (skipping).
  enum class Strings { kChecked, kGrammarOnly };

  Result<std::string> read_key();
  // The loop under each_member and each_element: on_item() reads one member or element.
  template <typename OnItem>
  Status each_item(char close, OnItem&& on_item);
  template <typename Body>
  auto nested(Body body) -> decltype(body());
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

template <typename OnItem>
Status Reader::each_item(char close, OnItem&& on_item) {
  for (bool first = true;; first = false) {
    Result<bool> more = next_member(close, first);
    if (!more) return more.failure();
    if (!*more) {
      take();
      return ok_status();
    }
    if (Status item = on_item(); !item) return item;
  }
}

template <typename OnKey>
Status Reader::each_member(OnKey&& on_key) {
  return each_item('}', [&]() -> Status {
    Result<std::string> key = read_key();
    if (!key) return key.failure();
    return on_key(std::move(key).value());
  });
}

template <typename OnElement>
Status Reader::each_element(OnElement&& on_element) {
  return each_item(']', on_element);
}

}  // namespace kavo::json
