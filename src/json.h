// The JSON value, a strict reader with positioned fault descriptions, and the compact and pretty
// writers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // Released after the move, since other may live inside this value.
      Value old(std::move(*this));
      type_ = other.type_;
      u_ = other.u_;
      other.type_ = Type::kNull;
    }
    return *this;
  }
  // A scalar owns nothing: only a string, an array or an object is let go, out of line.
  ~Value() {
    if (type_ >= Type::kString) release();
  }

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

// Writes one object in the compact form straight into out, member by member, with no tree of
// values in between: a request body of a few known members costs one string. The members must
// come in ascending key order, as the compact form writes them.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void string(std::string_view key, std::string_view text);
  void number(std::string_view key, std::uint64_t number);
  void value(std::string_view key, const Value& value);
  // Closes the object; nothing more may be written through this writer.
  void end() { out_.push_back('}'); }

 private:
  void key(std::string_view key);

  std::string& out_;
  std::string_view last_key_;
  bool first_ = true;
};

// How a record fault names an unexpected value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "80" (quoted and escaped), sequence, map.
std::string describe_unexpected(const Value& value);

class Reader;  // the grammar, private to json.cpp

// A JSON value that a reader has reached in the text and not yet taken: the whole text, a member
// of an object or an element of an array. Record readers (the settings file, the MCP message)
// look at what kind of value stands there and then take it once, by read, check, skip, members
// or elements; the first fault ends the reading. Faults read as parse's do ("expected value at
// line 1 column 3"), so a text is refused with the same phrase at the same place whichever
// reader reads it.
class Cursor {
 public:
  // What a value's first byte announces; kInvalid when no value starts with it.
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  // Looks at the value without taking it; fails at the end of the text.
  Result<Kind> kind();
  // Takes the value, built.
  Result<Value> read();
  // Takes a string into out, built as read would build it, without a value around it; fails
  // unless a string stands here.
  Status read_string(std::string& out);
  // Takes the value, checked exactly as read would, without building it.
  Status check();
  // Takes the value without building it: no nesting limit, numbers not range-checked, strings
  // not checked for UTF-8 or surrogate pairs.
  Status skip();
  // Takes an object: on_member(std::string_view key, Cursor& value) -> Status for each member in
  // turn, which must take the value or fail. Fails unless an object stands here.
  template <typename OnMember>
  Status members(OnMember&& on_member);
  // Takes an array read as a record of at most size elements: on_element(std::size_t index,
  // Cursor& element) -> Status for each element there is, which must take it or fail; after
  // size elements only the closing bracket may follow. Fails unless an array stands here.
  template <typename OnElement>
  Status elements(std::size_t size, OnElement&& on_element);

  // A fault placed after the last byte taken: before a value only looked at, after a value
  // taken, after the closing bracket once members or elements returned.
  Failure fault(std::string_view phrase) const;
  // A fault about the record this member belongs to, found before its value was taken (a
  // duplicate field): placed after the record's closing bracket when that comes next.
  Failure record_fault(std::string_view phrase);

 private:
  template <typename OnValue>
  friend Status read_text(std::string_view text, OnValue&& on_value);
  using OnValueFn = Status (*)(void* on_value, Cursor& value);
  using OnMemberFn = Status (*)(void* on_member, std::string_view key, Cursor& value);
  using OnElementFn = Status (*)(void* on_element, std::size_t index, Cursor& element);

  Cursor(Reader& reader, char close, bool after_key)
      : reader_(reader), close_(close), after_key_(after_key) {}
  static Status read_whole_text(std::string_view text, void* on_value, OnValueFn call);
  // Takes the colon between a member's key and its value, once.
  Status to_value();
  Status each_member(void* on_member, OnMemberFn call);
  Status each_element(std::size_t size, void* on_element, OnElementFn call);

  Reader& reader_;
  char close_;      // the closing bracket of the record around this value; 0 for the whole text
  bool after_key_;  // a member whose colon is still to be taken
};

template <typename OnMember>
Status Cursor::members(OnMember&& on_member) {
  return each_member(&on_member, [](void* f, std::string_view key, Cursor& value) -> Status {
    return (*static_cast<std::remove_reference_t<OnMember>*>(f))(key, value);
  });
}

template <typename OnElement>
Status Cursor::elements(std::size_t size, OnElement&& on_element) {
  return each_element(size, &on_element, [](void* f, std::size_t index, Cursor& element) -> Status {
    return (*static_cast<std::remove_reference_t<OnElement>*>(f))(index, element);
  });
}

// Reads text holding exactly one JSON value with nothing but space, tab, CR and LF around it:
// on_value(Cursor& value) -> Status must take the value or fail.
template <typename OnValue>
Status read_text(std::string_view text, OnValue&& on_value) {
  return Cursor::read_whole_text(text, &on_value, [](void* f, Cursor& value) -> Status {
    return (*static_cast<std::remove_reference_t<OnValue>*>(f))(value);
  });
}

}  // namespace kavo::json
