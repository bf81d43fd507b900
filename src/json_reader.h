// The strict JSON reader with positioned fault descriptions: a whole value at once (parse), or
// a record's members and elements one at a time (read_text and Cursor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json_value.h"
#include "result.h"

namespace kavo::json {

// Deepest nesting of arrays and objects the reader accepts; the outer value is level 1.
inline constexpr int kMaxDepth = 127;

// Reads exactly one JSON value with nothing but space, tab, CR and LF around it. A fault reads
// like "expected value at line 1 column 3".
Result<Value> parse(std::string_view text);

// How a record fault names an unexpected value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "80" (quoted and escaped), sequence, map.
std::string describe_unexpected(const Value& value);

class Reader;  // the grammar (json_grammar.h), private to the reader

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
